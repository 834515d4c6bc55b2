/*
 * Checks the direction tests and text forms of sort criteria, including order numbers the enum
 * does not name, and the joined text of a sorting list.
 */
#include "collection-toolkit/query/sorting/sorting.h"

#include <gtest/gtest.h>

namespace toolkit::query {
namespace {

// The int is cast to the enum so that a test can set numbers outside the named values.
api::SortCriteria Criteria(std::string tag, int order) {
  api::SortCriteria c;
  c.set_tag(std::move(tag));
  c.set_order(static_cast<api::SortCriteria::Order>(order));
  return c;
}

TEST(SortCriteria, DirectionAndText) {
  // Order 0 reads as ASC and 1 as DESC; 5 and -2 are neither and print as digits; an empty tag
  // leaves a leading space.
  struct Case {
    std::string tag;
    int order;
    bool asc, desc;
    std::string text;
  } cases[] = {
      {"name", 0, true, false, "name ASC"},
      {"name", 1, false, true, "name DESC"},
      {"name", 5, false, false, "name 5"},
      {"name", -2, false, false, "name -2"},
      {"", 0, true, false, " ASC"},
  };
  for (const auto& c : cases) {
    const api::SortCriteria criteria = Criteria(c.tag, c.order);
    EXPECT_EQ(IsAsc(criteria), c.asc) << c.text;
    EXPECT_EQ(IsDesc(criteria), c.desc) << c.text;
    EXPECT_EQ(GoString(criteria), c.text);
  }
}

// Serializes and parses back to check that an unnamed order number is kept through the wire form
// and still printed as its number.
TEST(SortCriteria, UnnamedOrderSurvivesTheWire) {
  api::SortCriteria criteria = Criteria("age", 7), back;
  ASSERT_TRUE(back.ParseFromString(criteria.SerializeAsString()));
  EXPECT_EQ(GoString(back), "age 7");
}

TEST(Sorting, Text) {
  api::Sorting sorting;
  EXPECT_EQ(GoString(sorting), "");
  *sorting.add_criterias() = Criteria("name", 0);
  EXPECT_EQ(GoString(sorting), "name ASC");
  *sorting.add_criterias() = Criteria("age", 1);
  EXPECT_EQ(GoString(sorting), "name ASC, age DESC");
}

}  // namespace
}  // namespace toolkit::query
