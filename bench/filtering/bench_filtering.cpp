// Filter evaluation against a live-token message, beside a hand-written C++
// predicate that computes the same answer on the same message.
//
// The tree has five conditions, all evaluated on the token that is timed:
//   (rtmp_key EQ k AND web_key MATCH p) AND (status GE 1 AND (fail_reason IN {..} OR last_check IS SET))
// and a second tree without the MATCH condition. Prints ns per evaluation,
// the ratio, the ratio measured before (when every evaluation compiled its
// pattern and walked the message's fields by name), the goal, and heap
// allocations per evaluation of the filter. Two more lines give context: the
// hand-written check compiling its pattern per call, and the protobuf
// reflection reads alone that the tree without MATCH cannot do without.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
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

// The four field reads of the tree without MATCH, by protobuf reflection
// with the fields found beforehand: the least that evaluation must spend.
struct ReflectionReads {
  const google::protobuf::Reflection* r = LiveToken::GetReflection();
  const google::protobuf::FieldDescriptor* rtmpKey = LiveToken::descriptor()->FindFieldByName("rtmp_key");
  const google::protobuf::FieldDescriptor* status = LiveToken::descriptor()->FindFieldByName("status");
  const google::protobuf::FieldDescriptor* failReason = LiveToken::descriptor()->FindFieldByName("fail_reason");
  const google::protobuf::FieldDescriptor* lastCheck = LiveToken::descriptor()->FindFieldByName("last_check");

  bool operator()(const LiveToken& t) const {
    std::string scratch;
    if (r->GetStringReference(t, rtmpKey, &scratch) != kKey) return false;
    if (r->GetEnumValue(t, status) < 1) return false;
    const std::string& reason = r->GetStringReference(t, failReason, &scratch);
    return reason.empty() || reason == "none" || r->HasField(t, lastCheck);
  }
};

// Figures measured before, as ns per evaluation: filter, hand.
struct Before {
  double filter;
  double hand;
};
constexpr Before kBeforeWithMatch{2575, 42};
constexpr Before kBeforeNoMatch{171, 5.5};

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

// Nanoseconds per call of each callable: the best of many short rounds,
// taken in turn, so that all of them meet the same load of the machine.
std::vector<double> nsPerCall(const std::vector<std::function<bool()>>& calls, int iterations) {
  std::vector<double> best(calls.size(), 1e300);
  for (int round = 0; round < 25; ++round) {
    for (size_t c = 0; c < calls.size(); ++c) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < iterations; ++i) benchmark::DoNotOptimize(calls[c]());
      const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
      best[c] = std::min(best[c], spent.count() / iterations);
    }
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
  const ReflectionReads reads;
  if (reads(timed) != handWritten(timed, false)) return 1;
  std::printf("%-34s %10s %10s %8s %8s %6s %14s\n", "tree (token where all run)", "filter ns", "hand ns", "ratio",
              "before", "goal", "filter allocs");
  for (bool withMatch : {true, false}) {
    const Filtering tree = makeTree(withMatch);
    auto viaFilter = [&] { return filtering::Filter(&tree, timed).match; };
    auto byHand = [&] { return handWritten(timed, withMatch); };
    const int iterations = withMatch ? 20000 : 100000;
    // The third: the hand-written check compiling its pattern per call, or
    // the reflection reads alone.
    auto third = withMatch ? std::function<bool()>([&] { return handWrittenCompiling(timed); })
                           : std::function<bool()>([&] { return reads(timed); });
    const std::vector<double> ns = nsPerCall({viaFilter, byHand, third}, iterations);
    const double f = ns[0];
    const double h = ns[1];
    const Before before = withMatch ? kBeforeWithMatch : kBeforeNoMatch;
    std::printf("%-34s %10.1f %10.1f %8.2f %8.2f %6s %14.2f\n",
                withMatch ? "five conditions, with MATCH" : "four conditions, no MATCH", f, h, f / h,
                before.filter / before.hand, withMatch ? "<= 10" : "<= 15", allocationsPerCall(viaFilter));
    if (withMatch) {
      std::printf("%-34s %10.1f %10.1f %8.2f\n", "  hand compiling per call", f, ns[2], f / ns[2]);
    } else {
      std::printf("%-34s %10.1f %10.1f %8.2f\n", "  the reflection reads alone", ns[2], h, ns[2] / h);
    }
  }
  return 0;
}
