// Values that a query binds to its `?` placeholders.
//
// A `Value` is one of: NULL, a boolean, a signed or unsigned integer, a
// double, a text, a byte string, a date-time, a list of values or an SQL
// expression (`Expr`: SQL text with values of its own, which a column type
// gives to bind itself). Byte strings and texts are kept apart because the
// database receives them with different types (a binary(16) id is a byte
// string). Enumerations become their number and chrono time points a
// date-time; any type with a member `GormValue(ctx, query)` becomes the
// expression it returns. Plain values: copies share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.h"

namespace sql {

class Query;
class Value;

// A byte string bound as one value (never expanded like a list).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A point in time bound as a UTC date-time with microseconds.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

using List = std::vector<Value>;

// A date-time broken down in UTC.
struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second, microsecond;
};
CivilTime ToCivil(DateTime t);
// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC.
std::string FormatDateTime(DateTime t);

// SQL text with `?` placeholders and the values bound to them, in order.
// `withoutParentheses` keeps the builder from wrapping the expression in
// parentheses when it is one of several conditions.
struct Expr {
  std::string sql;
  std::vector<Value> vars;
  bool withoutParentheses = false;

  friend bool operator==(const Expr&, const Expr&);
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class Value {
 public:
  using Variant = std::variant<Null, bool, int64_t, uint64_t, double, std::string, Bytes, DateTime, List, Expr>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}                                     // NOLINT(google-explicit-constructor)
  Value(Null) {}                                               // NOLINT
  Value(bool v) : v_(v) {}                                     // NOLINT
  Value(double v) : v_(v) {}                                   // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                 // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                   // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}            // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}                         // NOLINT
  Value(DateTime v) : v_(v) {}                                 // NOLINT
  Value(List v) : v_(std::move(v)) {}                          // NOLINT
  Value(Expr v) : v_(std::move(v)) {}                          // NOLINT

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }

  // Enumerations are bound as their number.
  template <class T>
    requires std::is_enum_v<T>
  Value(T v) : Value(static_cast<std::underlying_type_t<T>>(v)) {}  // NOLINT

  // Any time point of the system clock, truncated to microseconds.
  template <class Duration>
    requires(!std::is_same_v<Duration, std::chrono::microseconds>)
  Value(std::chrono::sys_time<Duration> t)  // NOLINT
      : v_(std::chrono::time_point_cast<std::chrono::microseconds>(t)) {}

  // Column types that bind themselves.
  template <class T>
    requires requires(const T& t) {
      { t.GormValue(common::ContextPtr(), static_cast<const Query*>(nullptr)) } -> std::convertible_to<Expr>;
    }
  Value(const T& v) : v_(Expr(v.GormValue(common::ContextPtr(), nullptr))) {}  // NOLINT

  const Variant& get() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }

  // A short description for messages and test output ("bytes(16)", "NULL").
  std::string DebugString() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

inline bool operator==(const Expr& a, const Expr& b) {
  return a.sql == b.sql && a.vars == b.vars && a.withoutParentheses == b.withoutParentheses;
}

// GoogleTest prints values through this.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace sql
