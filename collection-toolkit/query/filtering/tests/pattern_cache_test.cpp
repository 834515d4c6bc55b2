// The cache of compiled MATCH patterns: compiled once, failures never kept,
// both bounds held, and safe under many threads (run under the thread
// sanitizer too).

#include "collection-toolkit/query/filtering/pattern_cache.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection-toolkit/query/filtering/tests/conditions.h"
#include "collection-toolkit/query/filtering/tests/records.h"

namespace toolkit::filtering {
namespace {

using api::StringCondition;

constexpr PatternCache::Limits kRoomy{64, 1 << 20};

TEST(PatternCache, CompilesAPatternOnceAndKeepsIt) {
  PatternCache cache(kRoomy);
  const auto first = cache.Compile("^web-[0-9]+$");
  ASSERT_TRUE(first->ok());
  EXPECT_EQ(cache.Compile("^web-[0-9]+$"), first);
  EXPECT_NE(cache.Compile("^web-[0-9]*$"), first);
  EXPECT_EQ(cache.patterns(), 2u);
  EXPECT_TRUE(RE2::PartialMatch("web-12", *first));
}

TEST(PatternCache, APatternThatDoesNotCompileFailsEveryTime) {
  const RE2 reference("(", RE2::Quiet);
  ASSERT_FALSE(reference.ok());

  PatternCache cache(kRoomy);
  for (int i = 0; i < 3; ++i) {
    const auto re = cache.Compile("(");
    EXPECT_FALSE(re->ok());
    EXPECT_EQ(re->error(), reference.error());
  }
  EXPECT_EQ(cache.patterns(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);

  // Through evaluation, with the shared cache: the same error at every
  // evaluation, and a pattern that compiles is not disturbed by it.
  filtering_test::Device d;
  d.name = "abc";
  for (int i = 0; i < 3; ++i) {
    const Outcome out = Filter(str({"name"}, StringCondition::MATCH, "("), d);
    EXPECT_EQ(show(out), "error: " + reference.error()) << "evaluation " << i;
    EXPECT_EQ(show(Filter(str({"name"}, StringCondition::MATCH, "b"), d)), "true");
  }
}

TEST(PatternCache, DropsTheLeastRecentlyUsedPastTheCount) {
  PatternCache cache({2, 1 << 20});
  const auto a = cache.Compile("a+");
  const auto b = cache.Compile("b+");
  EXPECT_EQ(cache.Compile("a+"), a);  // now the most recent
  const auto c = cache.Compile("c+");
  EXPECT_EQ(cache.patterns(), 2u);
  EXPECT_EQ(cache.Compile("a+"), a);
  EXPECT_EQ(cache.Compile("c+"), c);
  // "b+" was dropped: compiled anew, while the copy handed out before stays usable.
  const auto again = cache.Compile("b+");
  EXPECT_NE(again, b);
  EXPECT_TRUE(again->ok());
  EXPECT_TRUE(RE2::FullMatch("bbb", *b));
  EXPECT_EQ(cache.patterns(), 2u);
}

TEST(PatternCache, DropsPatternsPastTheByteBound) {
  // The size of one short literal pattern, as the cache counts it.
  size_t one;
  {
    PatternCache probe(kRoomy);
    (void)probe.Compile("abc");  // only its size is wanted
    one = probe.bytes();
  }
  ASSERT_GT(one, 3u);

  PatternCache cache({64, 2 * one});
  const auto abc = cache.Compile("abc");
  (void)cache.Compile("abd");  // fills the cache; its result is not needed
  EXPECT_EQ(cache.patterns(), 2u);
  (void)cache.Compile("abe");  // pushes the oldest out
  EXPECT_EQ(cache.patterns(), 2u);
  EXPECT_LE(cache.bytes(), 2 * one);
  EXPECT_NE(cache.Compile("abc"), abc);

  // A pattern larger than the whole bound is never held, yet works.
  const auto large = cache.Compile("x{1000}");
  ASSERT_TRUE(large->ok());
  EXPECT_TRUE(RE2::PartialMatch(std::string(1000, 'x'), *large));
  EXPECT_NE(cache.Compile("x{1000}"), large);
  EXPECT_LE(cache.bytes(), 2 * one);
}

TEST(PatternCache, ManyThreadsCompileAndMatchAtOnce) {
  // A few patterns every thread uses, a few of each thread's own, and one
  // that does not compile; a small cache keeps dropping and compiling them
  // while other threads still match with what they were given.
  const std::vector<std::string> shared = {"^temp", "[0-9]+$", "^(a|b)+$", "("};
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  PatternCache small({3, 1 << 20});
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<std::string> own = {"^x" + std::to_string(t), "-" + std::to_string(t) + "$"};
      filtering_test::Device d;
      for (int r = 0; r < kRounds; ++r) {
        const std::string& pattern = r % 3 == 0 ? own[r % 2] : shared[r % shared.size()];
        d.name = (r % 2 == 0 ? "temp-" : "x") + std::to_string(t);
        const RE2 reference(pattern, RE2::Quiet);
        const std::string want = !reference.ok() ? "error: " + reference.error()
                                 : RE2::PartialMatch(d.name, reference) ? "true"
                                                                        : "false";
        const std::string got = show(Filter(str({"name"}, StringCondition::MATCH, pattern), d));
        if (got != want) wrong[t].push_back(pattern + ": " + got + " (want " + want + ")");

        const auto re = small.Compile(pattern);
        if (re->ok() != reference.ok() || (re->ok() && RE2::PartialMatch(d.name, *re) != (want == "true"))) {
          wrong[t].push_back(pattern + ": small cache disagrees");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ": " << wrong[t].front();
  EXPECT_LE(small.patterns(), 3u);
}

}  // namespace
}  // namespace toolkit::filtering
