/*
 * Checks the pagination helpers against requests and page infos: which requests count as a first
 * page, and how the limit falls back to defaults. It also checks that setting one last-page mark
 * leaves the other fields alone, and that either mark on its own ends the listing.
 */
#include "collection-toolkit/query/pagination/pagination.h"

#include <gtest/gtest.h>

namespace toolkit::query {
namespace {

// Sets all three fields; a limit of 0 means no limit was given, which DefaultLimit replaces.
api::Pagination Paging(std::string token, int32_t offset, int32_t limit = 0) {
  api::Pagination p;
  p.set_page_token(std::move(token));
  p.set_offset(offset);
  p.set_limit(limit);
  return p;
}

TEST(Pagination, FirstPage) {
  EXPECT_TRUE(FirstPage(nullptr));
  // Only the exact lowercase token "null" counts regardless of offset; "abc" with offset 0 is
  // first by its offset, and offset -1 is not 0, so an empty token with it is not first.
  struct Case {
    std::string token;
    int32_t offset;
    bool first;
  } cases[] = {
      {"", 0, true},       {"", 40, false},      {"null", 40, true}, {"abc", 0, true},
      {"NULL", 40, false}, {"null ", 40, false}, {"nul", 40, false}, {"", -1, false},
  };
  for (const auto& c : cases) {
    const api::Pagination p = Paging(c.token, c.offset);
    EXPECT_EQ(FirstPage(&p), c.first) << "'" << c.token << "' " << c.offset;
  }
}

TEST(Pagination, DefaultLimit) {
  EXPECT_EQ(DefaultLimit(nullptr), 1000);
  EXPECT_EQ(DefaultLimit(nullptr, {50}), 50);
  EXPECT_EQ(DefaultLimit(nullptr, {0}), 1000);
  EXPECT_EQ(DefaultLimit(nullptr, {-5}), 1000);
  EXPECT_EQ(DefaultLimit(nullptr, {-5, 50}), 1000);  // only the first default counts
  const api::Pagination twenty = Paging("", 0, 20), negative = Paging("", 0, -3), none = Paging("x", 5, 0);
  EXPECT_EQ(DefaultLimit(&twenty), 20);
  EXPECT_EQ(DefaultLimit(&twenty, {50}), 20);
  EXPECT_EQ(DefaultLimit(&negative, {50}), -3);
  EXPECT_EQ(DefaultLimit(&none, {7, 8}), 7);
}

TEST(PageInfo, LastPageMarks) {
  EXPECT_FALSE(NoMore(nullptr));
  api::PageInfo info;
  info.set_size(10);
  EXPECT_FALSE(NoMore(&info));

  api::PageInfo byToken = info;
  byToken.set_offset(30);
  SetLastToken(byToken);
  EXPECT_EQ(byToken.page_token(), "null");
  EXPECT_EQ(byToken.offset(), 30);
  EXPECT_EQ(byToken.size(), 10);
  EXPECT_TRUE(NoMore(&byToken));

  api::PageInfo byOffset = info;
  byOffset.set_page_token("next");
  SetLastOffset(byOffset);
  // 1073741824 is 1 << 30, the last-page offset.
  EXPECT_EQ(byOffset.offset(), 1073741824);
  EXPECT_EQ(byOffset.page_token(), "next");
  EXPECT_TRUE(NoMore(&byOffset));

  // An offset one below the mark and a token that differs only in case do not end the listing.
  api::PageInfo almost;
  almost.set_offset(1073741823);
  EXPECT_FALSE(NoMore(&almost));
  almost.set_page_token("Null");
  EXPECT_FALSE(NoMore(&almost));
}

}  // namespace
}  // namespace toolkit::query
