// JSON string literals for the toolkit's hand-written JSON forms.
//
// The toolkit writes some messages as JSON of its own layout (member order,
// which members appear), so it writes the string literals itself. Stateless;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace toolkit::util {

enum class JSONEscape {
  // As a standard JSON encoder: besides what JSON requires, <, > and & become
  // \u003c, \u003e and \u0026, and U+2028, U+2029 are escaped too, so the
  // text is safe inside HTML and JavaScript.
  kHTMLSafe,
  // Only what JSON requires: the quote, the backslash and control characters.
  kMinimal,
};

// Appends `text` as a quoted JSON string. Invalid UTF-8 is written as \ufffd,
// since JSON text must be UTF-8.
void AppendJSONString(std::string* out, std::string_view text, JSONEscape escape);

// Decodes `literal` when it is exactly one JSON string literal (no blanks
// around it), resolving its escapes. Returns false and leaves `out` alone
// otherwise.
bool DecodeJSONString(std::string_view literal, std::string* out);

}  // namespace toolkit::util
