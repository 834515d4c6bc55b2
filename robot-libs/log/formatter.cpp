#include "robot-libs/log/formatter.h"

#include <ctime>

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

std::string CustomFormatter::Format(const Entry& entry) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string time(stamp, n);
  if (now.tv_nsec != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09ld", now.tv_nsec);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    time += f;
  }
  // Wraps from 2147483647 to -2147483648 like a 32-bit counter.
  int32_t line = static_cast<int32_t>(
      static_cast<uint32_t>(counter_.fetch_add(1, std::memory_order_relaxed)) + 1u);
  auto file = entry.fields.find("CODE_FILE");
  auto codeLine = entry.fields.find("CODE_LINE");
  if (file != entry.fields.end() && codeLine != entry.fields.end()) {
    return common::Sprintf("%s %d [%s] %s %v:%v\n", time, line, LevelWord(entry.level), entry.message,
                           file->second, codeLine->second);
  }
  return common::Sprintf("%s %d [%s] %s\n", time, line, LevelWord(entry.level), entry.message);
}

}  // namespace rlog
