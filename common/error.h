// Error values shared by every module.
//
// An `Error` is either empty (success) or holds a text, optionally a gRPC
// status code and optionally the error it wraps (its cause). Errors are cheap
// to copy: copies share one immutable record, and two errors are equal only
// when they are the same record, so the distinguished values below are
// recognised by identity, never by their text. Thread-safe like an int.
//
// `Error` and `Result` are [[nodiscard]], and with them every function that
// returns one: an error is handled, or dropped with `(void)` and a comment
// saying why.
//
//   common::Error err = DoSomething();
//   if (err) return common::Errorf("doing something: %w", err);
//   if (common::Is(err, common::ErrEOF())) ...
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A plain error with this text.
  static Error New(std::string text);
  // An error that reaches a gRPC peer with this status code.
  static Error WithCode(int code, std::string text);
  // An error with its own complete text that keeps `cause` attached.
  static Error Wrap(Error cause, std::string text);

  // True when this holds an error, false for success.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty for success.
  const std::string& text() const;
  // The gRPC status code, when the error carries one.
  std::optional<int> code() const;
  // The wrapped error; empty when there is none.
  Error cause() const;

  // Identity: the same record (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::optional<int> code;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or any error in its chain of causes is `target`.
bool Is(const Error& err, const Error& target);

// The distinguished values, one record each for the life of the process.
const Error& ErrEOF();               // "EOF"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

namespace detail {
template <class T>
inline constexpr bool kIsError = std::is_same_v<std::decay_t<T>, Error>;

template <class T>
decltype(auto) printable(const T& value) {
  if constexpr (kIsError<T>) {
    return std::string_view(value.text());
  } else {
    return (value);
  }
}

template <class... Args>
Error firstError(const Args&... args) {
  Error found;
  [[maybe_unused]] auto take = [&found](const auto& a) {
    if constexpr (kIsError<decltype(a)>) {
      if (!found) found = a;
    }
  };
  (take(args), ...);
  return found;
}
}  // namespace detail

namespace detail {
using ArgFormatter = std::string (*)(const void* value, std::string_view spec);

template <class T>
std::string formatArg(const void* value, std::string_view spec) {
  const auto& v = printable(*static_cast<const T*>(value));
  std::string pattern = "{:";
  pattern.append(spec);
  pattern.push_back('}');
  return fmt::vformat(pattern, fmt::make_format_args(v));
}

struct PrintfArg {
  const void* value;
  ArgFormatter format;
};

std::string sprintfImpl(std::string_view format, const PrintfArg* args, size_t count);
}  // namespace detail

// printf-style text with the conversions "%s", "%d", "%v" (a value's default
// form: an error's or a text's content, a number in decimal), "%w" (like
// "%v"), "%x", "%X", "%o", "%f", "%e", "%g", "%c", "%q" (quoted text), flags,
// width and precision. An `Error` operand prints its text. A conversion that
// does not fit its operand prints the operand's default form; one without an
// operand prints "%!d(MISSING)" (with its letter).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const detail::PrintfArg list[] = {{&args, &detail::formatArg<Args>}..., {nullptr, nullptr}};
  return detail::sprintfImpl(format, list, sizeof...(Args));
}

// A new error with printf-style text. When the format holds "%w", the first
// `Error` operand is kept as the cause (it prints like "%s").
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = Sprintf(format, args...);
  if (format.find("%w") != std::string_view::npos) {
    if (Error cause = detail::firstError(args...)) return Error::Wrap(std::move(cause), std::move(text));
  }
  return Error::New(std::move(text));
}

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}                        // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}                    // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; empty when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
