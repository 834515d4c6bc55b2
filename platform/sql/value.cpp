/*
 * Breaks date-times into UTC calendar fields and formats them, and renders each `Value`
 * alternative as short debug text; `PrintTo` routes GoogleTest output through that text.
 */
#include "platform/sql/value.h"

#include <ostream>

#include "common/error.h"

namespace sql {

// Flooring to days keeps the remainder non-negative. For -1 µs the day is -1 and the remainder is
// 86399999999 µs, which splits into 23:59:59.999999.
CivilTime ToCivil(DateTime t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> hms(t - day);
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(hms.hours().count()),
                   static_cast<unsigned>(hms.minutes().count()),
                   static_cast<unsigned>(hms.seconds().count()),
                   static_cast<unsigned>(hms.subseconds().count())};
}

std::string FormatDateTime(DateTime t) {
  const CivilTime c = ToCivil(t);
  // Month to second are padded to two digits and the microseconds to six, so the text width is
  // fixed for years 0 to 9999.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.microsecond);
}

std::string Value::DebugString() const {
  struct Visitor {
    std::string operator()(Null) const { return "NULL"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return common::Sprintf("%g", v); }
    std::string operator()(const std::string& v) const { return common::Sprintf("%q", v); }
    // Prints `bytes(N)`, then a colon and two lowercase hex digits per byte, high nibble first:
    // "ab" gives `bytes(2):6162`. An empty string gives `bytes(0)` with no colon.
    std::string operator()(const Bytes& v) const {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string out = common::Sprintf("bytes(%d)", v.data.size());
      if (!v.data.empty()) out.push_back(':');
      for (unsigned char c : v.data) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xf]);
      }
      return out;
    }
    std::string operator()(const DateTime& v) const { return FormatDateTime(v); }
    // Elements are rendered recursively and separated by ", ", so nested lists and expressions
    // print in full.
    std::string operator()(const List& v) const {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        out += v[i].DebugString();
      }
      return out + "]";
    }
    // Prints the quoted SQL, then each bound value in order, recursively.
    std::string operator()(const Expr& v) const {
      std::string out = "expr(" + common::Sprintf("%q", v.sql);
      for (const Value& var : v.vars) out += ", " + var.DebugString();
      return out + ")";
    }
  };
  return std::visit(Visitor{}, v_);
}

void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }

}  // namespace sql
