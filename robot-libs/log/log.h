// The process-wide leveled logger of the service.
//
// Every log call goes through the seven operations at the bottom
// (`Panicf`, `Fatalf`, `Errorf`, `Errorln`, `Infof`, `Infoln`, `Println`);
// each records its calling site as the fields CODE_FILE and CODE_LINE. The
// printf-style ones take the formats of common::Sprintf ("%s", "%d", "%v");
// the "ln" ones join their operands with exactly one blank. `Fatalf` exits
// the process with status 1 and `Panicf` aborts it, from any thread.
//
//   rlog::Infof("Use config file %s", path);
//   rlog::Errorln("TcpServer error: ", err);
//
// Thread-safe: lines from different threads never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <sstream>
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

// Turns an entry into the bytes written to the output.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) = 0;
};

// Called for every emitted entry of the levels it names, before formatting.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual common::Error Fire(const Entry& entry) = 0;
};

// Where formatted lines go. Returns an error when the write fails.
using Output = std::function<common::Error(std::string_view bytes)>;

// The leveled logger: level test, hooks (outside the lock), then format and
// write under one lock.
class Logger {
 public:
  Logger();

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const { return level <= GetLevel(); }

  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetOutput(Output output);
  void AddHook(std::shared_ptr<Hook> hook);

  // Emits the entry when its level is enabled: hooks, then format and write.
  // Does not end the process; the log operations do that.
  void Log(Entry entry);

 private:
  std::atomic<uint32_t> level_{InfoLevel};
  std::mutex mu_;
  std::unique_ptr<Formatter> formatter_;
  Output output_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

// The one logger of the process, made on first use.
Logger& GetLogger();

// Call-site fields CODE_FILE and CODE_LINE for `loc`.
Fields WithLoc(const std::source_location& loc);

namespace detail {
// A format together with the site that called the log operation.
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : format(f), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

// Operands joined by exactly one blank, each in its default text form.
template <class... Args>
std::string join(const Args&... args) {
  std::string out;
  bool first = true;
  auto add = [&](const auto& a) {
    if (!first) out.push_back(' ');
    first = false;
    out += common::Sprintf("%v", a);
  };
  (add(args), ...);
  return out;
}

// Emits at `level` with the call site; ends the process for panic and fatal.
void emit(Level level, const std::source_location& loc, const std::function<std::string()>& message);
}  // namespace detail

template <class... Args>
[[noreturn]] void Panicf(detail::FormatAt f, const Args&... args) {
  detail::emit(PanicLevel, f.loc, [&] { return common::Sprintf(f.format, args...); });
  __builtin_unreachable();
}

template <class... Args>
[[noreturn]] void Fatalf(detail::FormatAt f, const Args&... args) {
  detail::emit(FatalLevel, f.loc, [&] { return common::Sprintf(f.format, args...); });
  __builtin_unreachable();
}

template <class... Args>
void Errorf(detail::FormatAt f, const Args&... args) {
  detail::emit(ErrorLevel, f.loc, [&] { return common::Sprintf(f.format, args...); });
}

template <class... Args>
void Infof(detail::FormatAt f, const Args&... args) {
  detail::emit(InfoLevel, f.loc, [&] { return common::Sprintf(f.format, args...); });
}

// The "ln" operations are types so that the call site can follow the
// operands: `rlog::Errorln("a", err);` logs in the constructor.
template <class... Args>
struct Errorln {
  explicit Errorln(const Args&... args, std::source_location loc = std::source_location::current()) {
    detail::emit(ErrorLevel, loc, [&] { return detail::join(args...); });
  }
};
template <class... Args>
Errorln(const Args&...) -> Errorln<Args...>;

template <class... Args>
struct Infoln {
  explicit Infoln(const Args&... args, std::source_location loc = std::source_location::current()) {
    detail::emit(InfoLevel, loc, [&] { return detail::join(args...); });
  }
};
template <class... Args>
Infoln(const Args&...) -> Infoln<Args...>;

template <class... Args>
struct Println {
  explicit Println(const Args&... args, std::source_location loc = std::source_location::current()) {
    detail::emit(InfoLevel, loc, [&] { return detail::join(args...); });
  }
};
template <class... Args>
Println(const Args&...) -> Println<Args...>;

}  // namespace rlog
