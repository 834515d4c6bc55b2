/*
 * Unit tests for the toolkit's text utilities: the camel-case patterns, UTF-8 decoding, Unicode
 * trimming, ASCII-only upper-casing and JSON string literals. Most tests are tables of inputs with
 * their exact expected outputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "collection-toolkit/util/json_text.h"
#include "collection-toolkit/util/name_patterns.h"
#include "collection-toolkit/util/unicode.h"

namespace toolkit::util {
namespace {

TEST(NamePatterns, FindCamelCaseBoundaries) {
  ASSERT_TRUE(FirstCapPattern().ok());
  ASSERT_TRUE(AllCapPattern().ok());
  // The usual two-step camel-to-snake rewrite.
  std::string name = "HTTPServerID2Name";
  // The first pass splits before each capitalised word. "PServer" becomes "P_Server" and "2Name"
  // becomes "2_Name", giving "HTTP_ServerID2_Name".
  RE2::GlobalReplace(&name, FirstCapPattern(), "\\1_\\2");
  // The second pass splits a lower-case letter or digit from the capital after it, so "rI" becomes
  // "r_I".
  RE2::GlobalReplace(&name, AllCapPattern(), "\\1_\\2");
  EXPECT_EQ(name, "HTTP_Server_ID2_Name");
  // "." stops at a line break.
  EXPECT_FALSE(RE2::PartialMatch("\nName", FirstCapPattern()));
  EXPECT_TRUE(RE2::PartialMatch("xName", FirstCapPattern()));
}

TEST(Unicode, DecodeRuneTakesInvalidBytesOneByOne) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t length;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3", kReplacementChar, 1},              // truncated
      {"\xC0\xAF", kReplacementChar, 1},          // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xE2\x28\xA1", kReplacementChar, 1},      // bad continuation
  };
  for (const auto& c : cases) {
    size_t len = 0;
    // len must be 1 for every invalid case, so callers step past one bad byte and go on.
    EXPECT_EQ(DecodeRune(c.text, 0, &len), c.rune) << c.text;
    EXPECT_EQ(len, c.length) << c.text;
  }
}

TEST(Unicode, TrimUnicodeSpace) {
  EXPECT_EQ(TrimUnicodeSpace(" \t app \n"), "app");
  EXPECT_EQ(TrimUnicodeSpace("\u3000\u00A0a b\u2009\u0085"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\u200Bx"), "\u200Bx");  // zero-width space is no white space
  EXPECT_EQ(TrimUnicodeSpace(" \u2028 "), "");
  EXPECT_EQ(TrimUnicodeSpace(""), "");
  // An invalid byte is not white space, so it stays while the blanks around it go.
  EXPECT_EQ(TrimUnicodeSpace(" \xFF "), "\xFF");
}

TEST(Unicode, UpperForAsciiCompare) {
  EXPECT_EQ(UpperForAsciiCompare("Not_implemented"), "NOT_IMPLEMENTED");
  // Dotless i upper-cases to I, so the text compares equal to UNIMPLEMENTED.
  EXPECT_EQ(UpperForAsciiCompare("un\u0131mplemented"), "UNIMPLEMENTED");
  // Long s becomes S, while é has no ASCII capital and is kept.
  EXPECT_EQ(UpperForAsciiCompare("\u017fs\u00e9"), "SS\u00e9");
}

TEST(JSONText, Escapes) {
  struct Case {
    std::string text;
    std::string html;
    std::string minimal;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")", R"("\n\r\t\b\f\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\u2028\u2029", R"("\u2028\u2029")", "\"\u2028\u2029\""},
      {"\xFFx\xC3", R"("\ufffdx\ufffd")", R"("\ufffdx\ufffd")"},
      {"\u00e9\U0001F600\x7f", "\"\u00e9\U0001F600\x7f\"", "\"\u00e9\U0001F600\x7f\""},
  };
  for (const auto& c : cases) {
    std::string html, minimal;
    AppendJSONString(&html, c.text, JSONEscape::kHTMLSafe);
    AppendJSONString(&minimal, c.text, JSONEscape::kMinimal);
    EXPECT_EQ(html, c.html);
    EXPECT_EQ(minimal, c.minimal);
    std::string back;
    ASSERT_TRUE(DecodeJSONString(html, &back)) << html;
    // Invalid bytes decode back as U+FFFD rather than as the bytes written, so only valid inputs
    // are compared after decoding.
    if (c.text.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back, c.text);
    }
  }
}

TEST(JSONText, DecodeOnlyWholeStringLiterals) {
  std::string out = "kept";
  // Each input must fail: empty text, a lone quote, a non-string, blanks around the literal,
  // trailing text, an unknown escape, and a raw line break inside.
  for (std::string_view bad : {"", "\"", "null", " \"a\"", "\"a\" ", "\"a\"\"", "\"\\x\"", "\"a\nb\""}) {
    EXPECT_FALSE(DecodeJSONString(bad, &out)) << bad;
  }
  // Failed decodes leave out unchanged.
  EXPECT_EQ(out, "kept");
  ASSERT_TRUE(DecodeJSONString(R"("\u0041\ud83d\ude00\/")", &out));
  EXPECT_EQ(out, "A\U0001F600/");
}

}  // namespace
}  // namespace toolkit::util
