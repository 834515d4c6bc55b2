// Test helper: an environment variable set for a while. Changing the
// environment is not thread-safe: use it only while no other thread reads
// the environment.
#pragma once

#include <string>

namespace common::testing {

// Sets an environment variable for the life of the object, then restores
// it (or removes it when it was unset).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace common::testing
