// The line layout of line mode:
//   "2026-12-14 09:30:01.12 7 [INFO] message file.cpp:42\n"
// local time (a point and the nanoseconds without trailing zeros only when
// not on a whole second), running line number, level word, message and the
// call site, which is shown only when both CODE_FILE and CODE_LINE are present.
//
// One entry is always one line: line breaks and other control characters in
// the message are escaped (see `EscapeMessage`), so a text from outside
// cannot forge a further entry. Everything else of the message, UTF-8
// included, is written as it is.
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

// The message as the line shows it. Escaped: "\n", "\r" and "\t"; every
// other byte below 0x20 and DEL as "\xNN" (upper-case hex); the UTF-8 bytes
// of the C1 controls U+0080..U+009F and of the separators U+2028 and U+2029
// as "\xNN" each. A backslash is doubled only where the text after it would
// otherwise read as one of these escapes (a backslash, 'n', 'r', 't', 'x' or
// an escaped character), so paths and patterns usually stay as written and
// the original is still recovered exactly: "\\" is a backslash, any other
// lone backslash stands for itself. Everything else is unchanged.
std::string EscapeMessage(std::string_view message);

}  // namespace rlog
