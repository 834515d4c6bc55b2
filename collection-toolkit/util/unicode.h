// Small UTF-8 helpers for the toolkit's text forms.
//
// Invalid UTF-8 is never an error here: a byte that does not start a valid
// sequence counts as one character of its own (U+FFFD when decoded).
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace toolkit::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at text[pos] (pos < text.size()). Returns its code
// point and stores its length in bytes; an invalid sequence gives U+FFFD and
// length 1.
char32_t DecodeRune(std::string_view text, size_t pos, size_t* length);

// Unicode white space (the White_Space property: ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t rune);

// The text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// Upper-cases by the simple Unicode mapping as far as it can yield ASCII:
// a-z, and the two non-ASCII letters whose capitals are ASCII (U+0131 dotless
// i, U+017F long s). Other characters are kept. Enough to compare a text with
// ASCII names the way a full upper-casing would.
std::string UpperForAsciiCompare(std::string_view text);

}  // namespace toolkit::util
