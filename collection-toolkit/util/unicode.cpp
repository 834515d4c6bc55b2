/*
 * UTF-8 helpers built on DecodeRune, which reads one character and reports its byte length. The
 * trimming and upper-casing loops step through the text by that length. An invalid byte always
 * counts as one U+FFFD character, so the loops never stall and keep such bytes as they are.
 */
#include "collection-toolkit/util/unicode.h"

namespace toolkit::util {

char32_t DecodeRune(std::string_view text, size_t pos, size_t* length) {
  *length = 1;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t rune;
  char32_t min;
  // Lead bytes C0, C1, and F5 or above fall to the else branch, since they can only start overlong
  // or out-of-range forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  // All need continuation bytes must lie before the end. For "\xC3" alone the test is 0 + 1 >= 1,
  // so it is truncated.
  if (pos + need >= text.size()) return kReplacementChar;  // truncated
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    // Each continuation byte adds six bits. For "\xE2\x80\xA8" the value goes 2, then 0x80, then
    // 0x2028.
    rune = (rune << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
  if (rune < min || (rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) return kReplacementChar;
  *length = need + 1;
  return rune;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  // begin stays at text.size() until a non-space character is seen; end is just past the last
  // non-space character.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    if (IsUnicodeSpace(DecodeRune(text, pos, &len))) continue;
    if (begin == text.size()) begin = pos;
    end = pos + len;
  }
  // Covers both empty text and text made only of white space.
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string UpperForAsciiCompare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    const char32_t r = DecodeRune(text, pos, &len);
    if (r >= 'a' && r <= 'z') {
      out.push_back(static_cast<char>(r - 'a' + 'A'));
    } else if (r == 0x131) {
      out.push_back('I');
    } else if (r == 0x17F) {
      out.push_back('S');
    } else {
      // Copies the original bytes, invalid ones included. The output can be shorter than the
      // input, because the two-byte U+0131 and U+017F each become one byte.
      out.append(text.substr(pos, len));
    }
  }
  return out;
}

}  // namespace toolkit::util
