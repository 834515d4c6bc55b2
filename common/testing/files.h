// Test helpers for files: a temp dir of the test's own and reading a file
// whole. For tests only; a `TempDir` belongs to one test at a time.
#pragma once

#include <string>
#include <string_view>

namespace common::testing {

// A fresh directory under the system's temp dir, removed with its content
// on destruction. Throws when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vendrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the dir.
  std::string operator/(std::string_view name) const;
  // Writes `content` to `name` (parents created) and returns its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace common::testing
