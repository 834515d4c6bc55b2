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
// The logger is made on first use, in one of two modes for the life of the
// process: line mode (one line per entry on standard error, layout in
// formatter.h) or, when the process runs as a systemd service unit, journal
// mode (robot-libs/journal). An entry above the level is dropped before its
// message is built. Thread-safe: lines from different threads never
// interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "robot-libs/log/leveled.h"

namespace rlog {

// The one logger of the process, made by `NewLogger` on first use (concurrent
// first callers wait for that one creation) and never destroyed.
Logger& GetLogger();

// A new logger at info level writing to standard error: journal mode (see
// robot-libs/journal) when `isService()`, else line mode with a
// `CustomFormatter`. Stops the process when journal mode is wanted but the
// journal cannot be reached.
std::unique_ptr<Logger> NewLogger();

// True when the process runs as a systemd service unit: the trimmed content
// of "/proc/self/cgroup" ends with ".service".
bool isService();
// The same rule applied to the file at `path`.
bool isServiceFile(const std::string& path);

// Call-site fields CODE_FILE and CODE_LINE for `loc`. Stops the process with
// "Can't get caller info" when `loc` names no file.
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

// Logs at `level` with the call site. The message is built only when the
// level is enabled, so a filtered entry costs no formatting.
template <class MakeMessage>
void emit(Level level, const std::source_location& loc, MakeMessage&& message) {
  Logger& logger = GetLogger();
  Fields fields = WithLoc(loc);
  if (!logger.IsLevelEnabled(level)) return;
  logger.Log(Entry{message(), level, std::move(fields)});
}

// Ends the process after a fatal entry: status 1, from any thread, without
// running exit handlers or static destructors that other threads may still use.
[[noreturn]] void exitFatal();
// Stops the process abnormally after a panic entry.
[[noreturn]] void stopPanic();
}  // namespace detail

template <class... Args>
[[noreturn]] void Panicf(detail::FormatAt f, const Args&... args) {
  detail::emit(PanicLevel, f.loc, [&] { return common::Sprintf(f.format, args...); });
  detail::stopPanic();
}

template <class... Args>
[[noreturn]] void Fatalf(detail::FormatAt f, const Args&... args) {
  detail::emit(FatalLevel, f.loc, [&] { return common::Sprintf(f.format, args...); });
  detail::exitFatal();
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
