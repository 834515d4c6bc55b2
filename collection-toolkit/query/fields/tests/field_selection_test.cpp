/*
 * Tests the field selection operations: cutting paths, adding, looking up, deleting and listing.
 * They cover empty paths, a lone separator, custom separators and the unordered listing.
 */
#include "collection-toolkit/query/fields/field_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

namespace toolkit::query {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The cases cover empty pieces from leading, doubled and trailing separators, and a
// multi-character separator. With an empty separator the text is cut per character, and invalid
// bytes become single pieces. An empty path gives one empty piece.
TEST(FieldSelection, ToParts) {
  struct Case {
    std::string path, separator;
    std::vector<std::string> parts;
  } cases[] = {
      {"a.b.c", ".", {"a", "b", "c"}},
      {".a..b.", ".", {"", "a", "", "b", ""}},
      {".", ".", {"", ""}},
      {"abc", ".", {"abc"}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"a\u00e9\U0001F600", "", {"a", "\u00e9", "\U0001F600"}},
      {"x\xFF\xC3", "", {"x", "\xFF", "\xC3"}},
      {"", ".", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(toParts(c.path, c.separator), c.parts) << c.path;
}

TEST(FieldSelection, AddGetAndList) {
  api::FieldSelection sel;
  Add(sel, "a.b.c");
  EXPECT_THAT(AllFieldStrings(&sel), ElementsAre("a.b.c"));
  // std::as_const selects the const overload of Get.
  const api::Field* b = Get(&std::as_const(sel), "a.b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name(), "b");
  EXPECT_EQ(b->subs_size(), 1);
  EXPECT_EQ(b->subs().at("c").name(), "c");
  EXPECT_EQ(Get(&sel, "a.b.c.d"), nullptr);
  EXPECT_EQ(Get(&sel, "a.x"), nullptr);

  Add(sel, "a.d");
  Add(sel, "e");
  EXPECT_THAT(AllFieldStrings(&sel), UnorderedElementsAre("a.b.c", "a.d", "e"));
}

// "a" already exists with child "b", so Add changes nothing and "a" stays an inner node, which the
// listing omits.
TEST(FieldSelection, AddingAPrefixChangesNothing) {
  api::FieldSelection sel;
  Add(sel, "a.b");
  Add(sel, "a");
  EXPECT_THAT(AllFieldStrings(&sel), ElementsAre("a.b"));
}

// The node is stored under key "k" but named "renamed"; Add walks by key while the listing prints
// names.
TEST(FieldSelection, AddKeepsExistingNodes) {
  api::FieldSelection sel;
  api::Field node;
  node.set_name("renamed");
  (*sel.mutable_fields())["k"] = node;
  Add(sel, "k.x");
  EXPECT_THAT(AllFieldStrings(&sel), ElementsAre("renamed.x"));  // the listing reads names, not keys
}

// The returned pointer is the node inside the tree, so a child added through it appears in the
// listing.
TEST(FieldSelection, GetReturnsTheNodeInTheTree) {
  api::FieldSelection sel;
  Add(sel, "a.b");
  api::Field* a = Get(&sel, "a");
  ASSERT_NE(a, nullptr);
  (*a->mutable_subs())["c"].set_name("c");
  EXPECT_THAT(AllFieldStrings(&sel), UnorderedElementsAre("a.b", "a.c"));
}

// Once "a.b" is removed, "a" has no children and lists as a leaf; deleting "a" later removes its
// whole subtree.
TEST(FieldSelection, DeleteLeavesParentsAsLeaves) {
  api::FieldSelection sel;
  Add(sel, "a.b");
  EXPECT_TRUE(Delete(sel, "a.b"));
  EXPECT_THAT(AllFieldStrings(&sel), ElementsAre("a"));
  EXPECT_FALSE(Delete(sel, "a.b"));
  EXPECT_FALSE(Delete(sel, "a.b.c"));

  Add(sel, "a.b.c");
  Add(sel, "x");
  EXPECT_TRUE(Delete(sel, "a"));
  EXPECT_EQ(Get(&sel, "a.b"), nullptr);
  EXPECT_EQ(Get(&sel, "a"), nullptr);
  EXPECT_THAT(AllFieldStrings(&sel), ElementsAre("x"));
}

// With "/" the first Add stores one top-level name, "a.b", while the second cuts "a/b" into a and
// b. Both list as "a.b". Deleting "a/b" turns "a" into a leaf.
TEST(FieldSelection, Separators) {
  api::FieldSelection sel;
  Add(sel, "a.b", {"/"});
  Add(sel, "a/b", {"/", "."});  // only the first separator counts
  ASSERT_NE(Get(&sel, "a.b", {"/"}), nullptr);
  EXPECT_EQ(Get(&sel, "a.b", {"/"})->subs_size(), 0);
  ASSERT_NE(Get(&sel, "a/b", {"/"}), nullptr);
  EXPECT_THAT(AllFieldStrings(&sel), ElementsAre("a.b", "a.b"));
  EXPECT_TRUE(Delete(sel, "a/b", {"/"}));
  EXPECT_THAT(AllFieldStrings(&sel), UnorderedElementsAre("a.b", "a"));
}

// "." cuts into two empty names, so the tree is an empty-named node with an empty-named child,
// listed as "" + "." + "".
TEST(FieldSelection, SeparatorAlone) {
  api::FieldSelection sel;
  Add(sel, ".");
  ASSERT_EQ(sel.fields_size(), 1);
  EXPECT_EQ(sel.fields().at("").subs().at("").name(), "");
  EXPECT_THAT(AllFieldStrings(&sel), ElementsAre("."));
  EXPECT_EQ(GoString(&sel), ".");
  EXPECT_NE(Get(&sel, "."), nullptr);
}

// An empty path is a no-op for Add and a miss for Delete and Get, even once the selection holds a
// node; a null selection lists and prints as empty.
TEST(FieldSelection, EmptyPathAndEmptySelection) {
  api::FieldSelection sel;
  Add(sel, "");
  EXPECT_EQ(sel.fields_size(), 0);
  EXPECT_FALSE(Delete(sel, ""));
  EXPECT_FALSE(Delete(sel, "a"));
  EXPECT_EQ(Get(&sel, ""), nullptr);
  EXPECT_EQ(Get(&sel, "a"), nullptr);
  EXPECT_THAT(AllFieldStrings(&sel), IsEmpty());
  EXPECT_EQ(GoString(&sel), "");
  EXPECT_EQ(GoString(nullptr), "");
  EXPECT_EQ(Get(static_cast<api::FieldSelection*>(nullptr), "a"), nullptr);

  Add(sel, "a");
  EXPECT_FALSE(Delete(sel, ""));
  EXPECT_EQ(Get(&sel, ""), nullptr);
}

// Order across top-level nodes is not fixed, but the depth-first listing keeps the leaves of one
// subtree next to each other.
TEST(FieldSelection, GoStringJoinsInAnyOrder) {
  api::FieldSelection sel;
  Add(sel, "x");
  Add(sel, "y");
  EXPECT_THAT(GoString(&sel), ::testing::AnyOf("x,y", "y,x"));
  Add(sel, "z.a");
  Add(sel, "z.b");
  // The leaves of one top-level node stand together.
  const std::string text = GoString(&sel);
  EXPECT_TRUE(text.find("z.a,z.b") != std::string::npos || text.find("z.b,z.a") != std::string::npos) << text;
}

}  // namespace
}  // namespace toolkit::query
