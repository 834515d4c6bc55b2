/*
 * Unit tests for the common library: Error formatting and identity, Result, Uuid text and byte
 * forms, metadata merging and its place in contexts, and contexts' cancel, value, deadline and
 * callback rules. One test counts the shared deadline timer table as contexts end. The last checks
 * that FreePort gives listenable ports outside the ephemeral range.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"
#include "common/testing/net.h"
#include "common/uuid.h"

using namespace std::chrono_literals;

namespace common {
namespace {

TEST(Error, SuccessAndText) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  Error e = Errorf("read live token fail,err is %s", Error::New("boom"));
  EXPECT_TRUE(e);
  EXPECT_EQ(e.text(), "read live token fail,err is boom");
  EXPECT_EQ(Errorf("%v and %v", 7, "x").text(), "7 and x");
  EXPECT_EQ(Errorf("100%% %d", 5).text(), "100% 5");
  EXPECT_EQ(Sprintf("[%5d|%-4s|%05.1f|%x]", 42, "ab", 3.14159, 255), "[   42|ab  |003.1|ff]");
  // A verb with no argument prints a missing marker instead of failing.
  EXPECT_EQ(Sprintf("%d %s", 1), "1 %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "text"), "text");  // a conversion that does not fit prints the default form
}

TEST(Error, IdentityNotText) {
  Error lookalike = Error::New("EOF");
  // Errors compare by identity, so a new error with the same text is not the EOF error.
  EXPECT_FALSE(lookalike == ErrEOF());
  EXPECT_TRUE(ErrEOF() == ErrEOF());
  EXPECT_FALSE(Is(lookalike, ErrEOF()));
  EXPECT_EQ(ErrCanceled().text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().text(), "context deadline exceeded");
}

TEST(Error, WrapKeepsCause) {
  Error wrapped = Errorf("failed to dial gRPC server: %w", ErrDeadlineExceeded());
  EXPECT_EQ(wrapped.text(), "failed to dial gRPC server: context deadline exceeded");
  EXPECT_TRUE(Is(wrapped, ErrDeadlineExceeded()));
  // Formatting with %s keeps only the text, so Is no longer finds the cause, unlike %w.
  EXPECT_FALSE(Is(Errorf("plain: %s", ErrDeadlineExceeded()), ErrDeadlineExceeded()));
  EXPECT_EQ(Error::WithCode(8, "x").code(), 8);
  EXPECT_EQ(Error::New("x").code(), std::nullopt);
}

TEST(Result, ValueOrError) {
  Result<int> r = 5;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> f = Error::New("bad");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "bad");
}

TEST(Uuid, TextForms) {
  // Mixed case is accepted on parse; String always gives lower case.
  auto u = Uuid::Parse("0123ABCD-4567-89ab-CDEF-0123456789ab");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "0123abcd-4567-89ab-cdef-0123456789ab");
  // Rejected: empty, one digit short, a wrong separator, and a non-hex digit.
  for (const char* bad : {"", "0123abcd-4567-89ab-cdef-0123456789a", "0123abcd+4567-89ab-cdef-0123456789ab",
                          "0123abcg-4567-89ab-cdef-0123456789ab"}) {
    EXPECT_FALSE(Uuid::Parse(bad).ok()) << bad;
  }
  // FromBytes wants the sixteen bytes of a UUID; fifteen fail with this message.
  EXPECT_EQ(Uuid::FromBytes(std::string(15, 'a')).error().text(), "invalid UUID (got 15 bytes)");
  auto b = Uuid::FromBytes(u->view());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, *u);
}

TEST(Metadata, MergeKeepsOrderAndKeys) {
  Metadata a{{"k", {"1"}}, {"A", {"x"}}};
  // Keys are compared as written here, so "A" and "a" stay apart while values under "k" are joined
  // in order.
  Metadata b{{"k", {"2", "3"}}, {"a", {"y"}}};
  Metadata m = MergeMetadata(a, b);
  EXPECT_EQ(m["k"], (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(m["A"], (std::vector<std::string>{"x"}));
  EXPECT_EQ(m["a"], (std::vector<std::string>{"y"}));
}

TEST(Metadata, IncomingAndOutgoingLiveInTheContext) {
  EXPECT_EQ(FromIncomingContext(Background()), std::nullopt);
  EXPECT_EQ(FromOutgoingContext(Background()), std::nullopt);

  auto in = NewIncomingContext(Background(), {{"X-Key", {"v"}}});
  // A value context below still exposes its ancestor's incoming metadata.
  auto below = WithValue(in, &typeid(int), 1);
  EXPECT_EQ(FromIncomingContext(below), (Metadata{{"X-Key", {"v"}}}));
  EXPECT_EQ(FromOutgoingContext(below), std::nullopt);

  auto out = NewOutgoingContext(Background(), {{"hostname", {"h"}}, {"k", {"1"}}});
  auto more = AppendToOutgoingContext(out, {{"k", {"2"}}, {"tunnel-negotiate", {"on"}}});
  EXPECT_EQ(FromOutgoingContext(more), (Metadata{{"hostname", {"h"}}, {"k", {"1", "2"}}, {"tunnel-negotiate", {"on"}}}));
  // Appending makes a new context; the one it came from keeps its metadata.
  EXPECT_EQ(FromOutgoingContext(out), (Metadata{{"hostname", {"h"}}, {"k", {"1"}}}));  // unchanged
  EXPECT_EQ(FromOutgoingContext(AppendToOutgoingContext(Background(), {{"a", {"b"}}})), (Metadata{{"a", {"b"}}}));
}

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The grandchild is a value context, yet it ends with the canceled child.
  auto grandchild = WithValue(child, &typeid(int), 42);
  cancelChild();
  EXPECT_EQ(child->Err(), ErrCanceled());
  EXPECT_EQ(grandchild->Err(), ErrCanceled());
  EXPECT_FALSE(parent->Err());
  auto [late, cancelLate] = WithCancel(child);
  // A context made under an ended one starts already ended.
  EXPECT_EQ(late->Err(), ErrCanceled());  // born of an ended parent
  cancelParent();
  EXPECT_EQ(Background()->Err(), Error());
}

TEST(Context, ValuesFromNearestAncestor) {
  // Both keys hold 0 but are separate objects; lookups go by address.
  static const int keyA = 0, keyB = 0;
  auto a = WithValue(Background(), &keyA, std::string("a"));
  auto b = WithValue(a, &keyB, 2);
  auto a2 = WithValue(b, &keyA, std::string("a2"));
  EXPECT_EQ(std::any_cast<std::string>(*a2->Value(&keyA)), "a2");
  EXPECT_EQ(std::any_cast<int>(*a2->Value(&keyB)), 2);
  EXPECT_EQ(std::any_cast<std::string>(*b->Value(&keyA)), "a");
  // Lookups go up to ancestors only, never down to children.
  EXPECT_EQ(a->Value(&keyB), nullptr);
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_EQ(ctx->Wait(), ErrDeadlineExceeded());
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  // The child's one-hour timeout cannot outlive its already-expired parent.
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded());
  auto [past, cancelPast] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_EQ(past->Err(), ErrDeadlineExceeded());
  // A later deadline under an earlier one keeps the earlier.
  auto [outer, c1] = WithTimeout(Background(), 1h);
  auto [inner, c2] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
}

TEST(Context, EndedContextsLeaveTheDeadlineTable) {
  // Measured against a base, since other tests may leave timers pending.
  const size_t base = PendingDeadlineTimers();
  constexpr int kMany = 100000;
  {
    SCOPED_TRACE("cancelled long before the deadline");
    for (int i = 0; i < kMany; ++i) {
      auto [ctx, cancel] = WithTimeout(Background(), 1h);
      cancel();
    }
    EXPECT_EQ(PendingDeadlineTimers(), base);
  }
  {
    SCOPED_TRACE("ended by the parent, and dropped without a cancel");
    auto [parent, cancelParent] = WithCancel(Background());
    std::vector<ContextPtr> live;
    for (int i = 0; i < 1000; ++i) live.push_back(WithTimeout(parent, 1h + i * 1ms).first);
    // Dropped at once without a cancel; the count below expects these to leave the table.
    for (int i = 0; i < 1000; ++i) (void)WithTimeout(Background(), 1h).first;
    EXPECT_EQ(PendingDeadlineTimers(), base + 1000);
    // Ending the parent removes the timers of all 1000 live children.
    cancelParent();
    EXPECT_EQ(PendingDeadlineTimers(), base);
  }
  {
    SCOPED_TRACE("the table still ends what is due");
    auto [soon, c1] = WithTimeout(Background(), 20ms);
    auto [later, c2] = WithTimeout(Background(), 1h);
    EXPECT_EQ(PendingDeadlineTimers(), base + 2);
    EXPECT_EQ(soon->Wait(), ErrDeadlineExceeded());
    // A deadline that fires leaves the table by itself.
    EXPECT_EQ(PendingDeadlineTimers(), base + 1);
    EXPECT_FALSE(later->Done());
    c2();
    EXPECT_EQ(PendingDeadlineTimers(), base);
  }
}

TEST(Context, CallbacksRunOnceAndCanStop) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ran{0}, stopped{0};
  ctx->AfterFunc([&] { ++ran; });
  auto reg = ctx->AfterFunc([&] { ++stopped; });
  // Stop reports true because the callback had not yet run.
  EXPECT_TRUE(reg.Stop());
  cancel();
  // A second cancel runs no callback again.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  ctx->AfterFunc([&] { ++ran; });  // already ended: runs at once
  EXPECT_EQ(ran, 2);
  // An ended context gives no registration for OnDone.
  EXPECT_FALSE(ctx->OnDone([&] { ++ran; }).has_value());
}

TEST(Context, WaitWithContextWakesOnEndAndOnPredicate) {
  // Odd rounds end the wait by cancel, even ones by the predicate, repeated to vary the timing.
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::thread t([&, cancel = cancel] {
      if (round % 2) {
        cancel();
      } else {
        std::lock_guard<std::mutex> g(mu);
        ready = true;
        cv.notify_all();
      }
    });
    std::unique_lock<std::mutex> lock(mu);
    Error err = WaitWithContext(ctx, cv, lock, [&] { return ready; });
    lock.unlock();
    t.join();
    if (round % 2) {
      EXPECT_EQ(err, ErrCanceled());
    } else {
      EXPECT_FALSE(err);
    }
  }
}

TEST(Context, ConcurrentCancelAndWaiters) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Background());
    std::vector<std::thread> threads;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
      // Each waiter makes its own one-hour child, so only the root's cancel can wake it within the
      // test; a child made after the cancel is already ended, and both orders count as woken.
      threads.emplace_back([&, root = root] {
        auto [c, cc] = WithTimeout(root, 1h);
        if (c->Wait() == ErrCanceled()) ++woke;
      });
    }
    threads.emplace_back([cancel = cancel] { cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke, 4);
  }
}

TEST(FreePort, ListenableAndOutsideTheEphemeralRange) {
  // Ports of the ephemeral range may go to any outgoing connection before
  // the test listens on them.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  ASSERT_TRUE(range >> lo >> hi);
  for (int i = 0; i < 20; ++i) {
    const int port = testing::FreePort();
    EXPECT_GE(port, 20000);
    EXPECT_TRUE(port < lo || port > hi) << port << " lies in " << lo << "-" << hi;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Binding and listening right away shows the port is usable, not merely reported free.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    EXPECT_EQ(::listen(fd, 1), 0) << port;
    ::close(fd);
  }
}

}  // namespace
}  // namespace common
