// The database column type for UUIDs: 16 raw bytes in a binary(16) column.
//
// `UUID` is a plain value (the all-zero UUID by default). Its own
// operations tell the query builder the column type and the value to bind
// (a fresh copy of the 16 bytes) and give it a JSON form; the others are the
// usual UUID forms: text (canonical, URN, 32 digits, braces), binary, the
// RFC 4122 fields and the database driver forms.
//
// JSON form: the canonical 36-character text as a JSON string
// ("\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\""), so that a record holding
// this type can be written and read with any JSON encoder. Reading accepts
// any text form inside the string. Operations that read a form leave the
// value unchanged when they fail.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/uuid.h"
#include "platform/sql/query.h"
#include "platform/sql/value.h"

namespace gormtype {

class UUID {
 public:
  enum class VariantKind { kInvalid, kRFC4122, kReserved, kMicrosoft, kFuture };

  UUID() = default;
  explicit UUID(const common::Uuid& u) : u_(u) {}
  explicit UUID(const common::Uuid::Bytes& bytes) : u_(bytes) {}

  // Any text form: 32 hexadecimal digits, the 36-character form, that form
  // in braces or behind "urn:uuid:" (any case).
  static common::Result<UUID> Parse(std::string_view text);

  // --- column type ---
  // "binary(16)".
  std::string GormDataType() const;
  // "?" bound to a fresh copy of the 16 bytes. Neither argument is read.
  sql::Expr GormValue(const common::ContextPtr& ctx, const sql::Query* db) const;
  common::Result<std::string> MarshalJSON() const;
  common::Error UnmarshalJSON(std::string_view data);

  // --- text and binary forms ---
  std::string String() const { return u_.String(); }
  // "urn:uuid:" and the canonical text.
  std::string URN() const { return "urn:uuid:" + u_.String(); }
  common::Result<std::string> MarshalText() const { return String(); }
  common::Error UnmarshalText(std::string_view text);
  common::Result<std::string> MarshalBinary() const { return std::string(u_.view()); }
  // Exactly 16 bytes, else "invalid UUID (got %d bytes)".
  common::Error UnmarshalBinary(std::string_view data);

  // --- RFC 4122 fields ---
  int Version() const { return u_.bytes()[6] >> 4; }
  VariantKind Variant() const;
  // The 60-bit timestamp of a version 1 or 2 UUID: 100-nanosecond intervals
  // since 1582-10-15 00:00 UTC.
  uint64_t Time() const;
  // Time() as a point of the system clock.
  std::chrono::sys_time<std::chrono::nanoseconds> UnixTime() const;
  int ClockSequence() const;
  std::array<uint8_t, 6> NodeID() const;
  // Domain and id of a DCE security (version 2) UUID.
  uint8_t Domain() const { return u_.bytes()[9]; }
  uint32_t ID() const;

  // --- database driver forms ---
  // The value handed to a database driver: the canonical text.
  sql::Value Value() const { return sql::Value(String()); }
  // A text is parsed; a byte string of 16 bytes is taken as it is, other
  // lengths are parsed as text; NULL or an empty value leaves the UUID as it
  // was.
  common::Error Scan(const sql::Value& src);

  const common::Uuid& uuid() const { return u_; }
  const common::Uuid::Bytes& bytes() const { return u_.bytes(); }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  common::Uuid u_;
};

}  // namespace gormtype
