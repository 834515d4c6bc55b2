// The leveled logger underneath the service's logger: levels, entries,
// hooks, a formatter and an output.
//
// `Logger::Log` emits an entry when its level number is at most the
// logger's level: first the hooks registered for that level run (outside the
// logger's lock, so slow hooks never serialise the process), then the entry
// is formatted and written under the lock, so lines never interleave. A hook
// error prints "Failed to fire hook: ..." and a write error "Failed to write
// to log, ..." on standard error; the entry goes on regardless.
//
// `Log` never ends the process; the log operations of log.h do that.
// Thread-safe. The level is one atomic value, read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rlog {

enum Level : uint32_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
};

using Fields = std::map<std::string, std::string>;

// One log record.
struct Entry {
  std::string message;
  Level level = InfoLevel;
  Fields fields;
};

// Turns an entry into the bytes written to the output. Called under the
// logger's lock.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) = 0;
};

// Called for every emitted entry of the levels it names, before formatting,
// possibly from several threads at once.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual common::Error Fire(const Entry& entry) = 0;
};

// Where formatted lines go. Returns an error when the write fails.
using Output = std::function<common::Error(std::string_view bytes)>;

// Writes to file descriptor 2, unbuffered.
common::Error WriteStderr(std::string_view bytes);
// Accepts and drops everything.
common::Error Discard(std::string_view bytes);

class Logger {
 public:
  // Output standard error, the plain formatter (message and a line feed),
  // no hooks, level info.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const { return level <= GetLevel(); }

  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetOutput(Output output);
  void AddHook(std::shared_ptr<Hook> hook);

  // Emits the entry when its level is enabled: hooks, then format and write.
  void Log(Entry entry);

 private:
  std::atomic<uint32_t> level_{InfoLevel};
  std::mutex mu_;
  std::unique_ptr<Formatter> formatter_;
  Output output_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

}  // namespace rlog
