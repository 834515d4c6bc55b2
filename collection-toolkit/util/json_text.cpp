/*
 * Writes and reads JSON string literals by hand. AppendJSONString walks the text one UTF-8
 * character at a time with DecodeRune, escaping by the chosen rules and copying all other bytes
 * through. DecodeJSONString checks the quotes itself and leaves resolving the escapes to
 * nlohmann::json.
 */
#include "collection-toolkit/util/json_text.h"

#include <nlohmann/json.hpp>

#include "collection-toolkit/util/unicode.h"

namespace toolkit::util {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so it serves only code points up to U+FFFF; every call here
// passes one.
void appendUnicodeEscape(std::string* out, char32_t r) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(r >> shift) & 0xF]);
}
}  // namespace

void AppendJSONString(std::string* out, std::string_view text, JSONEscape escape) {
  const bool html = escape == JSONEscape::kHTMLSafe;
  out->push_back('"');
  for (size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    const char32_t r = DecodeRune(text, pos, &len);
    switch (r) {
      case '"': out->append("\\\""); continue;
      case '\\': out->append("\\\\"); continue;
      case '\b': out->append("\\b"); continue;
      case '\f': out->append("\\f"); continue;
      case '\n': out->append("\\n"); continue;
      case '\r': out->append("\\r"); continue;
      case '\t': out->append("\\t"); continue;
      default: break;
    }
    if (r < 0x20 || (html && (r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029))) {
      appendUnicodeEscape(out, r);
    } else if (r == kReplacementChar && len == 1) {
      appendUnicodeEscape(out, r);  // an invalid byte
    } else {
      out->append(text.substr(pos, len));
    }
  }
  out->push_back('"');
}

bool DecodeJSONString(std::string_view literal, std::string* out) {
  // Checking the quotes first rejects blanks around the literal, which the parser would otherwise
  // skip.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  // Without exceptions, a parse error gives a discarded value, which the is_string test below
  // rejects.
  nlohmann::json value = nlohmann::json::parse(literal, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return false;
  *out = value.get<std::string>();
  return true;
}

}  // namespace toolkit::util
