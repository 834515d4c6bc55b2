// A 16-byte UUID with its canonical text form
// ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case). A plain value type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Uuid() = default;  // the nil UUID, all zero
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 16 bytes, else "invalid UUID (got %d bytes)".
  static Result<Uuid> FromBytes(std::string_view bytes);
  // The canonical 36-character form, letters in any case.
  static Result<Uuid> Parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  // Canonical lower-case text.
  std::string String() const;
  bool IsNil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace common
