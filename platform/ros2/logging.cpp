/*
 * Keeps a process-wide default severity and a table of per-logger severities, and filters and
 * prints diagnostics against them. The default is atomic and the table is guarded by a mutex. Log
 * asks LoggerSeverity, which prefers the logger's own level and otherwise returns the default.
 */
#include "platform/ros2/logging.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace ros2::logging {
namespace {
std::atomic<Severity> defaultSeverity{Severity::Info};
std::mutex mu;
std::map<std::string, Severity>& loggers() {
  static std::map<std::string, Severity> m;
  return m;
}
}  // namespace

std::optional<Severity> ParseSeverity(std::string_view name) {
  std::string s(name);
  // The unsigned char parameter keeps toupper defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  if (s == "UNSET") return Severity::Unset;
  if (s == "DEBUG") return Severity::Debug;
  if (s == "INFO") return Severity::Info;
  if (s == "WARN" || s == "WARNING") return Severity::Warn;
  if (s == "ERROR") return Severity::Error;
  if (s == "FATAL") return Severity::Fatal;
  return std::nullopt;
}

void SetDefaultSeverity(Severity s) { defaultSeverity.store(s); }
Severity DefaultSeverity() { return defaultSeverity.load(); }

void SetLoggerSeverity(const std::string& logger, Severity s) {
  std::lock_guard<std::mutex> g(mu);
  loggers()[logger] = s;
}

Severity LoggerSeverity(const std::string& logger) {
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = loggers().find(logger);
    // An entry set to Unset counts as absent, so that logger follows the default again. The lock
    // is released first because the default is atomic.
    if (it != loggers().end() && it->second != Severity::Unset) return it->second;
  }
  return DefaultSeverity();
}

void Log(Severity s, const std::string& logger, std::string_view message) {
  // Compares enum values. With level Info (20), a Debug (10) message is dropped and a Warn (30)
  // message is printed.
  if (s < LoggerSeverity(logger)) return;
  const char* word = "INFO";
  switch (s) {
    case Severity::Debug: word = "DEBUG"; break;
    case Severity::Warn: word = "WARN"; break;
    case Severity::Error: word = "ERROR"; break;
    case Severity::Fatal: word = "FATAL"; break;
    default: break;
  }
  std::fprintf(stderr, "[%s] [%s]: %.*s\n", word, logger.c_str(), static_cast<int>(message.size()), message.data());
}

}  // namespace ros2::logging
