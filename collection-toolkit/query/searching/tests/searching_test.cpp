/*
 * Checks that the text form returns the query byte for byte, including empty, padded and
 * NUL-containing queries.
 */
#include "collection-toolkit/query/searching/searching.h"

#include <gtest/gtest.h>

namespace toolkit::query {
namespace {

TEST(Searching, TextIsTheQueryUnchanged) {
  // The explicit length 8 keeps the NUL byte inside the string.
  for (const std::string& query : {std::string(), std::string("robot 7"), std::string(" padded\t"), std::string("nul\0byte", 8)}) {
    api::Searching searching;
    searching.set_query(query);
    EXPECT_EQ(GoString(searching), query);
  }
}

}  // namespace
}  // namespace toolkit::query
