// Filter evaluation against a live-token message, beside a hand-written C++
// predicate that computes the same answer on the same message.
//
// The tree has five conditions, all evaluated on the token that is timed:
//   (rtmp_key EQ k AND web_key MATCH p) AND (status GE 1 AND (fail_reason IN {..} OR last_check IS SET))
// and a second tree without the MATCH condition. Prints ns per evaluation,
// the ratio, and heap allocations per evaluation of the filter.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "collection-toolkit/query/filtering/filtering.h"
#include "live_token_bench.pb.h"

namespace {
std::atomic<long> gAllocations{0};
}

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace toolkit::api;
using filtering_bench::LiveToken;
namespace filtering = toolkit::filtering;

constexpr const char* kKey = "rtmp-key-0042";
constexpr const char* kPattern = "^web-[0-9]+$";

Filtering makeTree(bool withMatch) {
  Filtering f;
  auto* top = f.mutable_operator_();  // AND
  StringCondition eq;
  eq.add_field_path("rtmp_key");
  eq.set_value(kKey);
  if (withMatch) {
    auto* keys = top->mutable_left_operator();  // AND
    *keys->mutable_left_string_condition() = eq;
    auto* match = keys->mutable_right_string_condition();
    match->add_field_path("webKey");  // found by its JSON name
    match->set_type(StringCondition::MATCH);
    match->set_value(kPattern);
  } else {
    *top->mutable_left_string_condition() = eq;
  }
  auto* rest = top->mutable_right_operator();  // AND
  auto* ge = rest->mutable_left_number_condition();
  ge->add_field_path("status");
  ge->set_type(NumberCondition::GE);
  ge->set_value(1);
  auto* either = rest->mutable_right_operator();
  either->set_type(LogicalOperator::OR);
  auto* in = either->mutable_left_string_array_condition();
  in->add_field_path("fail_reason");
  in->add_values("");
  in->add_values("none");
  auto* checked = either->mutable_right_null_condition();
  checked->add_field_path("last_check");
  checked->set_is_negative(true);
  return f;
}

bool handWritten(const LiveToken& t, bool withMatch) {
  static const RE2 web(kPattern);
  if (t.rtmp_key() != kKey) return false;
  if (withMatch && !RE2::PartialMatch(t.web_key(), web)) return false;
  if (t.status() < 1) return false;
  return t.fail_reason().empty() || t.fail_reason() == "none" || t.has_last_check();
}

// The same with the pattern compiled per call, as the filter must.
bool handWrittenCompiling(const LiveToken& t) {
  if (t.rtmp_key() != kKey) return false;
  const RE2 web(kPattern, RE2::Quiet);
  if (!RE2::PartialMatch(t.web_key(), web)) return false;
  if (t.status() < 1) return false;
  return t.fail_reason().empty() || t.fail_reason() == "none" || t.has_last_check();
}

LiveToken token(const char* key, const char* web, filtering_bench::LiveTokenStatus status, const char* reason,
                bool checked) {
  LiveToken t;
  t.mutable_id()->set_uuid(std::string(16, '\x11'));
  t.mutable_device_id()->set_uuid(std::string(16, '\x22'));
  t.set_rtmp_key(key);
  t.set_web_key(web);
  t.mutable_expired_at()->set_seconds(1800000000);
  t.set_status(status);
  t.set_fail_reason(reason);
  if (checked) t.mutable_last_check()->set_seconds(1799999000);
  return t;
}

// Nanoseconds per call: the best of several rounds.
double nsPerCall(const std::function<bool()>& call, int iterations) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) benchmark::DoNotOptimize(call());
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    best = std::min(best, spent.count() / iterations);
  }
  return best;
}

double allocationsPerCall(const std::function<bool()>& call) {
  constexpr int kCalls = 1000;
  const long before = gAllocations.load();
  for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(call());
  return static_cast<double>(gAllocations.load() - before) / kCalls;
}

}  // namespace

int main() {
  using S = filtering_bench::LiveTokenStatus;
  const std::vector<LiveToken> tokens = {
      token(kKey, "web-7781", S::LiveTokenStatusPlaying, "stalled", true),  // all five evaluated, matches
      token(kKey, "web-7781", S::LiveTokenStatusPlaying, "stalled", false),
      token(kKey, "web-7781", S::LiveTokenStatusPlaying, "none", false),
      token(kKey, "web-x", S::LiveTokenStatusPlaying, "", true),
      token(kKey, "web-1", S::LiveTokenStatusCanUse, "", true),
      token("other", "web-1", S::LiveTokenStatusFail, "", true),
  };
  bool ok = true;
  for (bool withMatch : {true, false}) {
    const Filtering tree = makeTree(withMatch);
    for (const LiveToken& t : tokens) {
      const filtering::Outcome out = filtering::Filter(&tree, t);
      if (out.err || out.match != handWritten(t, withMatch)) {
        std::printf("MISMATCH on %s: %s\n", t.ShortDebugString().c_str(), out.err ? out.err.text().c_str() : "");
        ok = false;
      }
    }
  }
  if (!ok) return 1;

  const LiveToken& timed = tokens[0];
  std::printf("%-34s %12s %12s %8s %14s\n", "tree (token where all run)", "filter ns", "hand ns", "ratio",
              "filter allocs");
  for (bool withMatch : {true, false}) {
    const Filtering tree = makeTree(withMatch);
    auto viaFilter = [&] { return filtering::Filter(&tree, timed).match; };
    auto byHand = [&] { return handWritten(timed, withMatch); };
    const int iterations = withMatch ? 20000 : 1000000;
    const double f = nsPerCall(viaFilter, iterations);
    const double h = nsPerCall(byHand, iterations);
    std::printf("%-34s %12.1f %12.1f %8.2f %14.2f\n", withMatch ? "five conditions, with MATCH" : "four conditions, no MATCH", f, h,
                f / h, allocationsPerCall(viaFilter));
    if (withMatch) {
      const double c = nsPerCall([&] { return handWrittenCompiling(timed); }, iterations);
      std::printf("%-34s %12.1f %12.1f %8.2f %14s\n", "  same, hand compiles per call", f, c, f / c, "");
    }
  }
  return 0;
}
