#include "robot-libs/log/formatter.h"

#include <cstdio>

namespace rlog {

std::string_view LevelWord(Level level) {
  switch (level) {
    case PanicLevel: return "PANIC";
    case FatalLevel: return "FATAL";
    case ErrorLevel: return "ERROR";
    case WarnLevel: return "WARN";
    case InfoLevel: return "INFO";
    case DebugLevel: return "DEBUG";
    case TraceLevel: return "TRACE";
  }
  return "UNKNOWN";
}

std::string TimeStamp(const timespec& t) {
  tm local{};
  localtime_r(&t.tv_sec, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(stamp, n);
  if (t.tv_nsec != 0) {
    char frac[16];
    int len = snprintf(frac, sizeof frac, ".%09ld", static_cast<long>(t.tv_nsec));
    while (len > 1 && frac[len - 1] == '0') --len;
    out.append(frac, static_cast<size_t>(len));
  }
  return out;
}

std::string CustomFormatter::Format(const Entry& entry) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string time = TimeStamp(now);
  // std::atomic's signed arithmetic wraps; compute the value after the
  // increment the same way (2147483647 is followed by -2147483648).
  int32_t previous = counter_.fetch_add(1, std::memory_order_relaxed);
  int32_t line = static_cast<int32_t>(static_cast<uint32_t>(previous) + 1u);
  auto file = entry.fields.find("CODE_FILE");
  auto codeLine = entry.fields.find("CODE_LINE");
  if (file != entry.fields.end() && codeLine != entry.fields.end()) {
    return common::Sprintf("%s %d [%s] %s %v:%v\n", time, line, LevelWord(entry.level), entry.message,
                           file->second, codeLine->second);
  }
  return common::Sprintf("%s %d [%s] %s\n", time, line, LevelWord(entry.level), entry.message);
}

}  // namespace rlog
