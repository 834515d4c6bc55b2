// Test helper: records every entry of the process logger, so a test can
// assert on the lines it expects. One recorder per process, hooked on first
// use and kept to the end; thread-safe. Entries are recorded whether or not
// the logger's output shows them.
//
//   rlog::testing::LogCapture& log = rlog::testing::LogCapture::get();
//   log.clear();
//   ...
//   EXPECT_TRUE(log.waitFor("ffmpeg exit", 1, rlog::InfoLevel)) << log.all();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "robot-libs/log/log.h"

namespace rlog::testing {

class LogCapture : public Hook {
 public:
  static LogCapture& get();

  std::vector<Level> Levels() const override;
  common::Error Fire(const Entry& e) override;

  void clear();
  // Entries whose message contains `part` (at `level`, when given).
  int count(const std::string& part, int level = -1);
  // Waits until `count(part, level) >= n`; false after `limit`.
  bool waitFor(const std::string& part, int n = 1, int level = -1,
               std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every entry so far as "LEVEL message", LEVEL as the line layout writes
  // it ("ERROR", "INFO", ...).
  std::vector<std::string> lines();
  // The same, one line each, for failure messages.
  std::string all();

 private:
  int countLocked(const std::string& part, int level) const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Level, std::string>> entries_;
};

}  // namespace rlog::testing
