/*
 * Stores a UUID as 16 bytes in u_ and converts it to and from text, JSON, raw bytes and SQL
 * values. Parse is the one text reader; UnmarshalText, UnmarshalJSON and Scan all reach it and
 * assign only on success, so a failing input leaves the value unchanged. The column is declared as
 * binary(16) and bound as a copy of the raw bytes. The field accessors read the bytes big-endian.
 */
#include "collection-toolkit/gormtype/uuid.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace gormtype {

namespace {

// Returns -1 for anything that isn't a hex digit, which parseDigits turns into a format error.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only s is lowered, so prefix must be given in lower case; "URN:UUID:" then matches
    // "urn:uuid:".
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// 32 hexadecimal digits, optionally with hyphens at 8, 13, 18 and 23.
common::Result<UUID> parseDigits(std::string_view s, bool hyphens) {
  common::Uuid::Bytes b{};
  size_t out = 0;
  // Depends on Parse passing exactly 32 or 36 characters: with those lengths each digit pair
  // starts at least two before the end. For 36 the pairs start at 0, 2, 4, 6, 9, 11, 14 and so on.
  for (size_t i = 0; i < s.size();) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return common::Error::New("invalid UUID format");
      ++i;
      continue;
    }
    const int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return common::Error::New("invalid UUID format");
    // Sixteen pairs fill b, so out ends at 16.
    b[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(b);
}

// Offset between the UUID epoch (1582-10-15) and the Unix epoch, in
// 100-nanosecond intervals.
constexpr uint64_t kEpochOffset = 0x01B21DD213814000ULL;

}  // namespace

common::Result<UUID> UUID::Parse(std::string_view s) {
  // The length alone picks the form: 32 bare digits, 36 hyphenated, 38 braced, 45 the
  // nine-character urn prefix plus 36.
  switch (s.size()) {
    case 32:
      return parseDigits(s, false);
    case 36:
      return parseDigits(s, true);
    case 38:
      if (s.front() != '{' || s.back() != '}') return common::Error::New("invalid UUID format");
      return parseDigits(s.substr(1, 36), true);
    case 45:
      if (!hasPrefixFold(s, "urn:uuid:")) return common::Errorf("invalid urn prefix: %q", std::string(s.substr(0, 9)));
      return parseDigits(s.substr(9), true);
    default:
      return common::Errorf("invalid UUID length: %d", s.size());
  }
}

std::string UUID::GormDataType() const { return "binary(16)"; }

sql::Expr UUID::GormValue(const common::ContextPtr&, const sql::Query*) const {
  // Copies the bytes into a new string, so the bound variable owns its own data.
  return sql::Expr{"?", {sql::Bytes{std::string(u_.view())}}, false};
}

common::Result<std::string> UUID::MarshalJSON() const { return "\"" + String() + "\""; }

common::Error UUID::UnmarshalJSON(std::string_view data) {
  // The null callback and false turn off exceptions: invalid JSON comes back as a discarded value
  // instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded() || !j.is_string()) return common::Error::New("invalid UUID JSON: want a string");
  return UnmarshalText(j.get_ref<const std::string&>());
}

common::Error UUID::UnmarshalText(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  *this = *parsed;
  return {};
}

common::Error UUID::UnmarshalBinary(std::string_view data) {
  // common::Uuid::FromBytes does the length check; only exactly 16 bytes are accepted.
  auto parsed = common::Uuid::FromBytes(data);
  if (!parsed.ok()) return parsed.error();
  u_ = *parsed;
  return {};
}

UUID::VariantKind UUID::Variant() const {
  const uint8_t b = u_.bytes()[8];
  // The top bits of byte 8 decide: 10 is RFC 4122, 110 Microsoft, 111 future; a top bit of 0 falls
  // through to reserved.
  if ((b & 0xc0) == 0x80) return VariantKind::kRFC4122;
  if ((b & 0xe0) == 0xc0) return VariantKind::kMicrosoft;
  if ((b & 0xe0) == 0xe0) return VariantKind::kFuture;
  return VariantKind::kReserved;
}

uint64_t UUID::Time() const {
  const auto& b = u_.bytes();
  const uint64_t low = uint64_t{b[0]} << 24 | uint64_t{b[1]} << 16 | uint64_t{b[2]} << 8 | b[3];
  const uint64_t mid = uint64_t{b[4]} << 8 | b[5];
  const uint64_t hi = (uint64_t{b[6]} << 8 | b[7]) & 0x0fff;
  // For the DNS UUID, hi 0x1d1, mid 0x9dad and low 0x6ba7b810 give 0x1d19dad6ba7b810.
  return hi << 48 | mid << 32 | low;
}

std::chrono::sys_time<std::chrono::nanoseconds> UUID::UnixTime() const {
  // Ticks are 100 ns each from the UUID epoch. Times before the Unix epoch come out negative.
  const int64_t ticks = static_cast<int64_t>(Time()) - static_cast<int64_t>(kEpochOffset);
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ticks * 100));
}

// The top two bits of byte 8 are the variant, so the sequence is 14 bits: 0x80 and 0xb4 give 0xb4.
int UUID::ClockSequence() const { return (u_.bytes()[8] & 0x3f) << 8 | u_.bytes()[9]; }

std::array<uint8_t, 6> UUID::NodeID() const {
  std::array<uint8_t, 6> node;
  std::copy(u_.bytes().begin() + 10, u_.bytes().end(), node.begin());
  return node;
}

uint32_t UUID::ID() const {
  const auto& b = u_.bytes();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

common::Error UUID::Scan(const sql::Value& src) {
  // NULL and empty values leave the UUID unchanged and return no error. Bytes of length 16 are
  // taken as raw, and any other length is parsed as text.
  if (src.is<sql::Null>()) return {};
  if (src.is<std::string>()) {
    const std::string& text = src.as<std::string>();
    if (text.empty()) return {};
    return UnmarshalText(text);
  }
  if (src.is<sql::Bytes>()) {
    const std::string& data = src.as<sql::Bytes>().data;
    if (data.empty()) return {};
    if (data.size() == 16) return UnmarshalBinary(data);
    return UnmarshalText(data);
  }
  // Holds the type names, looked up by the index of the alternative held in src.
  static constexpr const char* kKinds[] = {"null", "bool", "int64", "uint64", "float64",
                                           "string", "bytes", "time", "list", "expression"};
  return common::Errorf("Scan: unable to scan type %s into UUID", kKinds[src.get().index()]);
}

}  // namespace gormtype
