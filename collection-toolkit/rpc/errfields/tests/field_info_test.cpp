/*
 * Tests building FieldInfo with AddField and its JSON form. They cover append order, sorted and
 * escaped keys, and reading that appends without clearing. They also check that null or malformed
 * input leaves the record as it was. Values copies one name's list and gives an empty list when
 * the name is absent.
 */
#include "collection-toolkit/rpc/errfields/field_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace toolkit::rpc {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Values(const FieldInfo& info, const std::string& name) {
  auto it = info.fields().find(name);
  if (it == info.fields().end()) return {};
  return {it->second.values().begin(), it->second.values().end()};
}

TEST(FieldInfoJSON, AddFieldMarshalAndAppend) {
  FieldInfo info;
  EXPECT_EQ(MarshalJSON(info), "{}");
  AddField(info, "b", "z");
  AddField(info, "a", "x");
  AddField(info, "a", "y");
  // Duplicates stay: the second "x" is kept after "y".
  AddField(info, "a", "x");
  EXPECT_THAT(Values(info, "a"), ElementsAre("x", "y", "x"));
  EXPECT_EQ(MarshalJSON(info), R"({"a":["x","y","x"],"b":["z"]})");

  // Reading appends after what is held and makes no entry for empty arrays.
  ASSERT_FALSE(UnmarshalJSON(info, R"({"a":["w"],"c":[],"d":null,"e":["<&>",null]})"));
  // "w" was appended after the three values already held.
  EXPECT_THAT(Values(info, "a"), ElementsAre("x", "y", "x", "w"));
  EXPECT_THAT(Values(info, "b"), ElementsAre("z"));
  EXPECT_EQ(info.fields().count("c"), 0u);
  EXPECT_EQ(info.fields().count("d"), 0u);
  // The null element became the empty text.
  EXPECT_THAT(Values(info, "e"), ElementsAre("<&>", ""));
  EXPECT_EQ(MarshalJSON(info), R"({"a":["x","y","x","w"],"b":["z"],"e":["\u003c\u0026\u003e",""]})");
}

TEST(FieldInfoJSON, KeysSortedByBytesAndEscaped) {
  FieldInfo info;
  AddField(info, "\u00e9", "1");
  AddField(info, "Z", "2");
  AddField(info, "a\"b", "3");
  (*info.mutable_fields())["empty"];  // an entry with an empty list
  // The keys follow byte order: "Z" (0x5A) precedes the lowercase keys. The two-byte UTF-8 key
  // comes last because its first byte is above 0x7F.
  EXPECT_EQ(MarshalJSON(info), "{\"Z\":[\"2\"],\"a\\\"b\":[\"3\"],\"empty\":[],\"\u00e9\":[\"1\"]}");

  FieldInfo back;
  ASSERT_FALSE(UnmarshalJSON(back, MarshalJSON(info)));
  EXPECT_THAT(Values(back, "a\"b"), ElementsAre("3"));
  EXPECT_EQ(back.fields_size(), 3);  // the empty list makes no entry
}

TEST(FieldInfoJSON, NullInputChangesNothing) {
  FieldInfo info;
  AddField(info, "a", "x");
  ASSERT_FALSE(UnmarshalJSON(info, "null"));
  EXPECT_EQ(MarshalJSON(info), R"({"a":["x"]})");
}

TEST(FieldInfoJSON, DecodeErrorsChangeNothing) {
  // The first two inputs begin with a valid member "a":["w"], so an unchanged result shows nothing
  // was added before the error was found.
  for (std::string_view bad : {R"({"a":["w"],"b":"x"})", R"({"a":["w"],"b":[1]})", R"({"a":[["w"]]})",
                               R"({"a":{}})", R"(["a"])", R"("a")", "", "{\"a\":"}) {
    FieldInfo info;
    AddField(info, "a", "x");
    EXPECT_TRUE(UnmarshalJSON(info, bad)) << bad;
    EXPECT_EQ(MarshalJSON(info), R"({"a":["x"]})") << bad;
  }
}

}  // namespace
}  // namespace toolkit::rpc
