// The line layout of line mode:
//   "2026-12-14 09:30:01.12 7 [INFO] message file.cpp:42\n"
// local time (fraction only when not on a whole second, trailing zeros
// removed), running line number, level word, message, call site (only when
// both CODE_FILE and CODE_LINE are present).
#pragma once

#include <atomic>
#include <cstdint>

#include "robot-libs/log/log.h"

namespace rlog {

class CustomFormatter : public Formatter {
 public:
  std::string Format(const Entry& entry) override;

 private:
  std::atomic<int32_t> counter_{0};
};

// "PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "UNKNOWN" outside 0..6.
std::string_view LevelWord(Level level);

}  // namespace rlog
