// The line layout of line mode:
//   "2026-12-14 09:30:01.12 7 [INFO] message file.cpp:42\n"
// local time (a point and the nanoseconds without trailing zeros only when
// not on a whole second), running line number, level word, message and the
// call site, which is shown only when both CODE_FILE and CODE_LINE are present.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "robot-libs/log/leveled.h"

namespace rlog {

class CustomFormatter : public Formatter {
 public:
  // `counter` is the number of lines already formatted; the next line
  // carries `counter` + 1 (wrapping from 2147483647 to -2147483648).
  explicit CustomFormatter(int32_t counter = 0) : counter_(counter) {}

  // One line for `entry`, stamped with the current local time. Never fails.
  std::string Format(const Entry& entry) override;

 private:
  std::atomic<int32_t> counter_;
};

// "PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "UNKNOWN" outside 0..6.
std::string_view LevelWord(Level level);

// "YYYY-MM-DD HH:MM:SS" in local time, then "." and the nanoseconds with
// trailing zeros removed when `t` is not on a whole second.
std::string TimeStamp(const timespec& t);

}  // namespace rlog
