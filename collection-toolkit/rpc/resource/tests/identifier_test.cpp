/*
 * Unit tests for the Identifier text and JSON helpers. They check how BuildString trims and joins
 * the parts, and how ParseString splits text back into three parts. They also check how the JSON
 * forms write and read the "application/type/id" string. Each table puts an input next to the
 * exact parts or text expected.
 */
#include "collection-toolkit/rpc/resource/identifier.h"

#include <gtest/gtest.h>

namespace toolkit::rpc {
namespace {

// Builds an Identifier from its three parts so that a case can start from known values.
Identifier Make(std::string app, std::string type, std::string id) {
  Identifier out;
  out.set_application_name(std::move(app));
  out.set_resource_type(std::move(type));
  out.set_resource_id(std::move(id));
  return out;
}

// Copies the three fields into IdentifierParts so that whole identifiers compare with one
// EXPECT_EQ.
IdentifierParts Parts(const Identifier& id) {
  return {id.application_name(), id.resource_type(), id.resource_id()};
}

TEST(Identifier, BuildString) {
  struct Case {
    std::string app, type, id, text;
  } cases[] = {
      {"app", "robot", "7", "app/robot/7"},
      {" app\t", "", "7", "app/7"},
      {"", "robot", "", "robot"},
      {"\u3000a b\u00A0", "\n", " x/y ", "a b/x/y"},
      {"", " ", "", ""},
  };
  // Each part is trimmed of Unicode white space, and an empty part is left out together with its
  // slash, so an all-blank input yields "".
  for (const auto& c : cases) EXPECT_EQ(BuildString(c.app, c.type, c.id), c.text);
}

TEST(Identifier, ParseString) {
  struct Case {
    std::string text;
    IdentifierParts parts;
  } cases[] = {
      {"app/robot/7", {"app", "robot", "7"}},
      {"/a/b/c/d/", {"a", "b", "c/d"}},
      {"a//b", {"a", "", "b"}},
      {"robot/7", {"", "robot", "7"}},
      {"7", {"", "", "7"}},
      {"///", {"", "", ""}},
      {"", {"", "", ""}},
      {" a / b ", {"", " a ", " b "}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseString(c.text), c.parts) << c.text;
}

TEST(Identifier, TextFormMovesPartsWhenTypeIsEmpty) {
  const Identifier id = Make(" app ", "", "7");
  EXPECT_EQ(MarshalText(id), "app/7");
  // Leaving out the empty type moves "app" into the type slot when the text is parsed back, so
  // this text form does not round-trip.
  EXPECT_EQ(ParseString(MarshalText(id)), (IdentifierParts{"", "app", "7"}));
  EXPECT_EQ(MarshalText(Identifier()), "");
}

TEST(Identifier, MarshalJSON) {
  EXPECT_EQ(MarshalJSON(Make("app", "robot", "7")), R"("app/robot/7")");
  // An empty identifier and one whose only part is "null" write the same "null" string.
  EXPECT_EQ(MarshalJSON(Identifier()), R"("null")");
  EXPECT_EQ(MarshalJSON(Make("", "", "null")), R"("null")");
  EXPECT_EQ(MarshalJSON(Make("a\"b", "c\\d", "<e\n\x01>")), R"("a\"b/c\\d/<e\n\u0001>")");
  EXPECT_EQ(MarshalJSONPB(Make("a", "", "b"), {}), R"("a/b")");
}

TEST(Identifier, UnmarshalJSON) {
  struct Case {
    std::string json;
    IdentifierParts parts;
  } cases[] = {
      {R"("app/robot/7")", {"app", "robot", "7"}},
      {R"("null")", {"", "", ""}},
      {"null", {"", "", ""}},
      {R"("")", {"", "", ""}},
      {"", {"", "", ""}},
      {R"("/null/")", {"", "", "null"}},  // only the whole text null is empty
      {R"(""a/b"")", {"", "a", "b"}},     // not one literal: quotes stripped
      {R"("a/b)", {"", "a", "b"}},
      {R"(a/b/c)", {"a", "b", "c"}},
      {R"("a\"b/c\\d/e\u00e9")", {"a\"b", "c\\d", "e\u00e9"}},
      {"{\"x\":1}", {"", "", "{\"x\":1}"}},  // never fails, whatever the input
  };
  for (const auto& c : cases) {
    // Every part starts as "old" to show that reading overwrites all three, including the parts
    // the input leaves empty.
    Identifier id = Make("old", "old", "old");
    UnmarshalJSON(id, c.json);
    EXPECT_EQ(Parts(id), c.parts) << c.json;
  }
}

TEST(Identifier, JSONRoundTrip) {
  for (const Identifier& id : {Make("app", "robot", "7"), Identifier(), Make("a\"", "\\b", "c\"\t\x01"),
                               Make("\u00e9", "<&>", "x/y/z")}) {
    Identifier back = Make("old", "old", "old");
    UnmarshalJSONPB(back, {}, MarshalJSONPB(id, {}));
    EXPECT_EQ(Parts(back), Parts(id)) << MarshalJSON(id);
  }
}

}  // namespace
}  // namespace toolkit::rpc
