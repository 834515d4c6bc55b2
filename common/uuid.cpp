/*
 * Converts a 16-byte UUID between raw bytes and the 36-character hyphenated hex text in both
 * directions, and tests it for all zeros. Parse accepts digits of either letter case, while String
 * always writes lower case.
 */
#include "common/uuid.h"

#include <algorithm>
#include <cstring>

namespace common {

namespace {
// Offsets of the hyphens in the canonical text.
constexpr size_t kHyphens[] = {8, 13, 18, 23};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Uuid> Uuid::FromBytes(std::string_view bytes) {
  if (bytes.size() != 16) return Errorf("invalid UUID (got %d bytes)", bytes.size());
  Bytes b;
  std::memcpy(b.data(), bytes.data(), 16);
  return Uuid(b);
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return Errorf("invalid UUID length: %d", text.size());
  Bytes b{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    // With the length fixed at 36 and hyphens at 8, 13, 18 and 23, digit pairs start at 0, 2, 4,
    // 6, 9, 11 and so on up to 34, so 32 digits fill exactly 16 bytes and text[i + 1] stays in
    // range.
    if (std::find(std::begin(kHyphens), std::end(kHyphens), i) != std::end(kHyphens)) {
      if (text[i] != '-') return Error::New("invalid UUID format");
      ++i;
      continue;
    }
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid UUID format");
    b[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 lands at text offsets 8, 13, 18 and 23, the same
    // offsets Parse expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[bytes_[i] >> 4]);
    s.push_back(kDigits[bytes_[i] & 0xf]);
  }
  return s;
}

bool Uuid::IsNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t v) { return v == 0; });
}

}  // namespace common
