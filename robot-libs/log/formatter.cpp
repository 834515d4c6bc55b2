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

namespace {

// The length of the character at `i` when it is one that the line escapes:
// a C0 control or DEL (1 byte), a C1 control in UTF-8 (2), U+2028 or U+2029
// (3); 0 for any other byte.
size_t escapedAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = at(i);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) return 2;
  if (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) return 3;
  return 0;
}

// Whether a backslash followed by the text at `i` would read as an escape.
bool readsAsEscape(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  char c = s[i];
  return c == '\\' || c == 'n' || c == 'r' || c == 't' || c == 'x' || escapedAt(s, i) > 0;
}

}  // namespace

std::string EscapeMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    char c = message[i];
    if (c == '\\') {
      out += readsAsEscape(message, i + 1) ? "\\\\" : "\\";
      ++i;
      continue;
    }
    size_t n = escapedAt(message, i);
    if (n == 0) {
      out += c;
      ++i;
      continue;
    }
    for (size_t end = i + n; i < end; ++i) {
      unsigned char b = static_cast<unsigned char>(message[i]);
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
    }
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
  std::string message = EscapeMessage(entry.message);
  if (file != entry.fields.end() && codeLine != entry.fields.end()) {
    return common::Sprintf("%s %d [%s] %s %v:%v\n", time, line, LevelWord(entry.level), message, file->second,
                           codeLine->second);
  }
  return common::Sprintf("%s %d [%s] %s\n", time, line, LevelWord(entry.level), message);
}

}  // namespace rlog
