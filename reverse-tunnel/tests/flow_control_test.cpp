// Senders and receivers of per-call flow control, alone and racing.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/testing/eventually.h"
#include "reverse-tunnel/flow_control.h"

using namespace std::chrono_literals;

namespace tunnel {
namespace {

// Generous bound on anything that must end; never a verdict on speed.
constexpr auto kMustEnd = 10s;

// A wait that does not end within kMustEnd is a lost wake-up or a deadlock:
// end the process with a message rather than hang the suite (the threads
// involved can be neither joined nor abandoned safely).
[[noreturn]] void hung(const char* what) {
  std::fprintf(stderr, "did not finish within %lld s: %s\n", static_cast<long long>(kMustEnd.count()), what);
  std::fflush(stderr);
  std::_Exit(1);
}

template <class T>
T await(std::future<T>& f, const char* what) {
  if (f.wait_for(kMustEnd) != std::future_status::ready) hung(what);
  return f.get();
}

// Runs `body` on a thread of its own within the bound.
void withinBound(const char* what, const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(kMustEnd) != std::future_status::ready) hung(what);
  t.join();
  done.get();
}

std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// ---------------------------------------------------------------- senders

struct SentFrame {
  std::string data;
  uint32_t size;
  bool first;
  ptrdiff_t offset;  // where the chunk lies in the message given to send
  size_t length;     // of the chunk (data stays empty for a lengthWriter)
};

// A frame writer that records every frame; it can fail on a chosen frame.
class FrameLog {
 public:
  SendFunc writer(std::string_view message = {}) {
    base_ = message.data();
    return [this](std::string_view chunk, uint32_t size, bool first) -> common::Error {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back({std::string(chunk), size, first, base_ ? chunk.data() - base_ : -1, chunk.size()});
      cv_.notify_all();
      if (failAt_ && frames_.size() == failAt_) return failure_;
      return {};
    };
  }
  // Writer that records only sizes (for messages whose bytes are never read).
  SendFunc lengthWriter() {
    return [this](std::string_view chunk, uint32_t size, bool first) -> common::Error {
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back({std::string(), size, first, -1, chunk.size()});
      if (failAt_ && frames_.size() == failAt_) return failure_;
      return {};
    };
  }
  void failAt(size_t n, common::Error err) {
    failAt_ = n;
    failure_ = std::move(err);
  }
  std::vector<SentFrame> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  std::vector<size_t> lengths() {
    std::vector<size_t> out;
    for (const auto& f : frames()) out.push_back(f.data.size());
    return out;
  }
  void waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kMustEnd, [&] { return frames_.size() >= n; })) hung("waiting for frames");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SentFrame> frames_;
  const char* base_ = nullptr;
  size_t failAt_ = 0;
  common::Error failure_;
};

// Checks that the frames carry `message` in order, as one message, each
// chunk pointing into the message's own bytes.
void expectFramesOf(const std::vector<SentFrame>& frames, const std::string& message) {
  ASSERT_FALSE(frames.empty());
  std::string joined;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].first, i == 0);
    EXPECT_EQ(frames[i].size, message.size());
    EXPECT_EQ(frames[i].offset, static_cast<ptrdiff_t>(joined.size())) << "frame " << i << " is not the message's own bytes";
    joined += frames[i].data;
  }
  EXPECT_EQ(joined, message);
}

// Runs `send` on a thread of its own.
std::future<common::Error> sendAsync(sender& s, const std::string& message) {
  return std::async(std::launch::async, [&s, &message] { return s.send(message); });
}

TEST(DefaultSender, CutsWithinWindowAndChunkSize) {
  struct Case {
    uint32_t window;
    size_t length;
    std::vector<size_t> frames;
    uint32_t windowAfter;
  } cases[] = {
      {65536, 16384, {16384}, 49152},
      {65536, 16385, {16384, 1}, 49151},
      {65536, 0, {0}, 65536},
      {65536, 40000, {16384, 16384, 7232}, 25536},
      {65536, 65536, {16384, 16384, 16384, 16384}, 0},
      {20000, 20000, {16384, 3616}, 0},
      {100, 60, {60}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "window " << c.window << ", message " << c.length);
    FrameLog log;
    const std::string message = pattern(c.length);
    defaultSender s(common::Background(), c.window, log.writer(message));
    ASSERT_FALSE(s.send(message));
    EXPECT_EQ(log.lengths(), c.frames);
    expectFramesOf(log.frames(), message);
    EXPECT_EQ(s.window(), c.windowAfter);
  }
}

TEST(DefaultSender, WaitsForWindowThenContinues) {
  // 30000 bytes in a window of 10000: one frame, a wait, then the rest after
  // an update of 50000.
  FrameLog log;
  const std::string message = pattern(30000);
  defaultSender s(common::Background(), 10000, log.writer(message));
  auto done = sendAsync(s, message);
  log.waitForCount(1);
  EXPECT_EQ(s.window(), 0u);
  EXPECT_EQ(log.lengths(), (std::vector<size_t>{10000}));
  s.updateWindow(50000);
  EXPECT_FALSE(await(done, "send waiting for window"));
  EXPECT_EQ(log.lengths(), (std::vector<size_t>{10000, 16384, 3616}));
  expectFramesOf(log.frames(), message);
  EXPECT_EQ(s.window(), 30000u);
}

TEST(DefaultSender, ZeroWindowSendsNothingUntilUpdate) {
  // An initial window of 0 (as a new_stream may announce), with an empty
  // message and with data that arrives in two small updates.
  struct Case {
    size_t length;
    std::vector<uint32_t> updates;
    std::vector<size_t> frames;
  } cases[] = {
      {0, {1}, {0}},
      {5, {3, 10}, {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    FrameLog log;
    const std::string message = pattern(c.length);
    defaultSender s(common::Background(), 0, log.writer(message));
    auto done = sendAsync(s, message);
    size_t expected = 0;
    for (uint32_t u : c.updates) {
      EXPECT_EQ(log.frames().size(), expected);
      s.updateWindow(u);
      log.waitForCount(++expected);
    }
    EXPECT_FALSE(await(done, "send waiting for window"));
    EXPECT_EQ(log.lengths(), c.frames);
    expectFramesOf(log.frames(), message);
  }
}

TEST(DefaultSender, ContextEndStopsWaitOnlyAtZeroWindow) {
  // A wait for window ends with the context's own error; frames already sent
  // stay sent. Cancelled or past its deadline, before or during the wait.
  struct Case {
    const char* name;
    bool deadline;
    bool endBeforeSend;
  } cases[] = {
      {"cancel while waiting", false, false},
      {"deadline while waiting", true, false},
      {"cancelled before send", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? common::WithTimeout(common::Background(), 50ms)
                                    : common::WithCancel(common::Background());
    if (c.endBeforeSend) cancel();
    FrameLog log;
    const std::string message = pattern(30);
    defaultSender s(ctx, 10, log.writer(message));
    auto done = sendAsync(s, message);
    log.waitForCount(1);  // the first 10 bytes go out: the window allows them
    if (!c.deadline) cancel();
    const common::Error err = await(done, "send waiting for window");
    EXPECT_TRUE(err == (c.deadline ? common::ErrDeadlineExceeded() : common::ErrCanceled())) << err.text();
    EXPECT_EQ(log.lengths(), (std::vector<size_t>{10}));
    EXPECT_EQ(s.window(), 0u);
  }

  // A message that fits the window goes out whole after the context ended.
  auto [ctx, cancel] = common::WithCancel(common::Background());
  cancel();
  FrameLog log;
  const std::string message = pattern(20000);
  defaultSender s(ctx, 65536, log.writer(message));
  EXPECT_FALSE(s.send(message));
  expectFramesOf(log.frames(), message);
  // With the window at 0 even an empty message reports the context's end.
  defaultSender empty(ctx, 0, log.writer());
  EXPECT_TRUE(empty.send("") == common::ErrCanceled());
}

TEST(DefaultSender, UpdateWindowArithmetic) {
  FrameLog log;
  defaultSender s(common::Background(), 0, log.writer());
  s.updateWindow(0);
  EXPECT_EQ(s.window(), 0u);
  s.updateWindow(100);
  s.updateWindow(23);
  EXPECT_EQ(s.window(), 123u);
  // Increments beyond 2^32-1 in total stop at the largest count rather
  // than wrapping to a small window.
  s.updateWindow(0xFFFFFFF0u);
  EXPECT_EQ(s.window(), 0xFFFFFFFFu);
  s.updateWindow(1);
  EXPECT_EQ(s.window(), 0xFFFFFFFFu);
  // Two updates while nobody waited leave at most one stale signal: a later
  // wait at window 0 still waits for a real update.
  defaultSender t(common::Background(), 0, log.writer());
  t.updateWindow(5);
  t.updateWindow(5);
  ASSERT_FALSE(t.send(std::string(10, 'x')));
  EXPECT_EQ(t.window(), 0u);
  const std::string one = "y";
  auto done = sendAsync(t, one);
  const size_t before = log.frames().size();
  t.updateWindow(1);
  EXPECT_FALSE(await(done, "send waiting for window"));
  EXPECT_EQ(log.frames().size(), before + 1);
}

TEST(WakeSignal, OneSlotNoPayload) {
  wakeSignal sig;
  EXPECT_FALSE(sig.tryTake());
  sig.post();
  sig.post();
  EXPECT_TRUE(sig.tryTake());
  EXPECT_FALSE(sig.tryTake());
  sig.post();
  EXPECT_FALSE(sig.wait(common::Background()));  // a pending signal needs no wait
  auto [ctx, cancel] = common::WithCancel(common::Background());
  cancel();
  EXPECT_TRUE(sig.wait(ctx) == common::ErrCanceled());
  sig.post();
  EXPECT_FALSE(sig.wait(ctx)) << "either may win when both are ready; a pending signal is taken first here";
}

TEST(WakeSignal, ShowsAParkedWaiterUntilItIsSignalledOrLeaves) {
  // The racing test below judges lost wake-ups by this state: a parked
  // waiter shows as such, a post ends that at once, and so does the
  // waiter's leaving through its context.
  wakeSignal sig;
  EXPECT_FALSE(sig.parkedUnsignalled());
  auto [ctx, cancel] = common::WithCancel(common::Background());
  for (bool byPost : {true, false}) {
    SCOPED_TRACE(byPost ? "posted" : "context ended");
    auto done = std::async(std::launch::async, [&sig, ctx = ctx] { return sig.wait(ctx); });
    ASSERT_TRUE(common::testing::eventually([&] { return sig.parkedUnsignalled(); }));
    if (byPost) {
      sig.post();
      EXPECT_FALSE(sig.parkedUnsignalled());
      EXPECT_FALSE(await(done, "wait for a posted signal"));
    } else {
      cancel();
      EXPECT_TRUE(await(done, "wait whose context ended") == common::ErrCanceled());
    }
    EXPECT_FALSE(sig.parkedUnsignalled());
    EXPECT_FALSE(sig.tryTake());
  }
}

// Size limit and failing frame writer, for both kinds of sender.
struct SenderKind {
  const char* name;
  std::function<std::unique_ptr<sender>(SendFunc)> make;
};
const SenderKind kSenderKinds[] = {
    {"defaultSender", [](SendFunc f) { return newSender(common::Background(), 0xFFFFFFFFu, std::move(f)); }},
    {"noFlowControlSender", [](SendFunc f) { return newSenderWithoutFlowControl(std::move(f)); }},
};

// 4 GiB + 1 of address space that is never touched, so never allocated.
class HugeMapping {
 public:
  static constexpr size_t kLength = (size_t{1} << 32) + 1;
  HugeMapping() {
    void* p = mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
  }
  ~HugeMapping() {
    if (data_) munmap(const_cast<char*>(data_), kLength);
  }
  const char* data() const { return data_; }

 private:
  const char* data_;
};

TEST(Senders, SizeLimitIsTheLargestUint32) {
  HugeMapping huge;
  ASSERT_NE(huge.data(), nullptr) << "cannot reserve 4 GiB of address space";
  const common::Error stop = common::Error::New("stop after the first frame");
  for (const SenderKind& kind : kSenderKinds) {
    SCOPED_TRACE(kind.name);
    FrameLog log;
    log.failAt(1, stop);
    auto s = kind.make(log.lengthWriter());

    const common::Error tooLarge = s->send(std::string_view(huge.data(), 4294967296u));
    EXPECT_EQ(tooLarge.code(), 8);
    EXPECT_EQ(tooLarge.text(), "serialized message is too large: 4294967296 bytes > maximum 4294967295 bytes");
    EXPECT_TRUE(log.frames().empty());

    // The largest message passes the check: its first frame announces it.
    EXPECT_TRUE(s->send(std::string_view(huge.data(), 4294967295u)) == stop);
    auto frames = log.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size, 4294967295u);
    EXPECT_TRUE(frames[0].first);
    EXPECT_EQ(frames[0].length, 16384u);
  }
}

TEST(Senders, WriterFailureStopsTheMessage) {
  const common::Error broken = common::Error::New("tunnel send failed");
  for (const SenderKind& kind : kSenderKinds) {
    SCOPED_TRACE(kind.name);
    FrameLog log;
    log.failAt(2, broken);
    const std::string message = pattern(40000);
    auto s = kind.make(log.writer(message));
    EXPECT_TRUE(s->send(message) == broken);
    EXPECT_EQ(log.lengths(), (std::vector<size_t>{16384, 16384}));
  }
  // The window is not given back for the frames of a failed message.
  FrameLog log;
  log.failAt(1, broken);
  defaultSender s(common::Background(), 65536, log.writer());
  EXPECT_TRUE(s.send(pattern(1000)) == broken);
  EXPECT_EQ(s.window(), 64536u);
}

TEST(NoFlowControlSender, CutsOnlyIntoChunks) {
  struct Case {
    size_t length;
    std::vector<size_t> frames;
  } cases[] = {
      {40000, {16384, 16384, 7232}},
      {0, {0}},
      {16384, {16384}},
      {16385, {16384, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    FrameLog log;
    const std::string message = pattern(c.length);
    auto s = newSenderWithoutFlowControl(log.writer(message));
    s->updateWindow(0);
    s->updateWindow(7);  // no window: no effect
    ASSERT_FALSE(s->send(message));
    EXPECT_EQ(log.lengths(), c.frames);
    expectFramesOf(log.frames(), message);
  }
}

TEST(DefaultSender, UpdatesRacingAWaitingSendLoseNoWakeUp) {
  // The updater grants a few bytes each time the window has run dry, so
  // every grant races the sender going to sleep at 0. It is the only thread
  // that grants, so it can tell a lost wake-up by the state itself: a
  // sender seen parked with no signal pending, and after that a window
  // above 0, has slept through a grant (each grant from 0 signals, and
  // taking the signal ends the parked state in the same step). The updater
  // then ends the send through its context.
  for (uint32_t step : {1u, 7u, 999u, 5000u}) {
    SCOPED_TRACE(step);
    auto [ctx, cancel] = common::WithCancel(common::Background());
    std::string received;
    const std::string message = pattern(step == 1 ? 3000 : 60000, step);
    defaultSender s(ctx, 0, [&](std::string_view chunk, uint32_t, bool) {
      received.append(chunk);
      return common::Error();
    });
    std::atomic<bool> finished{false};
    std::atomic<uint32_t> lostWith{0};  // the window that a parked sender did not see
    std::thread updater([&, cancel = cancel] {
      std::minstd_rand rng(step);
      while (!finished.load()) {
        const bool parked = s.waitingForWindow();  // first the signal's state,
        const uint32_t w = s.window();             // then the window
        if (parked && w > 0) {
          lostWith = w;
          cancel();
          return;
        }
        if (w == 0) {
          if (rng() % 4 == 0) std::this_thread::yield();
          s.updateWindow(step);
        } else {
          std::this_thread::yield();
        }
      }
    });
    const common::Error err = s.send(message);
    finished = true;
    updater.join();
    ASSERT_EQ(lostWith.load(), 0u) << "the sender waited for window with " << lostWith.load() << " bytes granted";
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(received, message);
  }
}

TEST(DefaultSender, UpdatesRacingTakesAreNeverLost) {
  // Small sends and small updates hammer the window from two threads; every
  // grant and every take must show in the final count.
  constexpr int kOps = 50000;
  withinBound("sends racing updates", [&] {
    defaultSender s(common::Background(), 1u << 20, [](std::string_view, uint32_t, bool) { return common::Error(); });
    std::thread updater([&] {
      for (int i = 0; i < kOps; ++i) s.updateWindow(1);
    });
    for (int i = 0; i < kOps; ++i) ASSERT_FALSE(s.send("z"));
    updater.join();
    EXPECT_EQ(s.window(), 1u << 20);
  });
}

TEST(DefaultSender, ConcurrentSendsNeverInterleave) {
  // Two handler threads share one sender while updates trickle in from a
  // third: each message's frames stay together and in order.
  withinBound("concurrent sends", [&] {
    constexpr int kMessages = 6;
    std::mutex mu;
    std::vector<SentFrame> frames;
    std::atomic<bool> stop{false};
    uint64_t granted = 0;  // written by the updater only
    defaultSender s(common::Background(), 1000, [&](std::string_view chunk, uint32_t size, bool first) {
      std::lock_guard<std::mutex> lock(mu);
      frames.push_back({std::string(chunk), size, first, 0, chunk.size()});
      return common::Error();
    });
    std::thread updater([&] {
      while (!stop.load()) {
        if (s.window() < 50000) {  // far from saturating the count
          s.updateWindow(3000);
          granted += 3000;
        }
        std::this_thread::yield();
      }
    });
    auto worker = [&](char fill, size_t length) {
      for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(s.send(std::string(length, fill)));
    };
    std::thread a(worker, 'a', 40000);
    std::thread b(worker, 'b', 20001);
    a.join();
    b.join();
    stop = true;
    updater.join();

    size_t i = 0, messages = 0;
    while (i < frames.size()) {
      ASSERT_TRUE(frames[i].first) << "frame " << i << " continues no message";
      const uint32_t size = frames[i].size;
      const char fill = size == 40000 ? 'a' : 'b';
      size_t got = 0;
      do {
        EXPECT_EQ(frames[i].data.find_first_not_of(fill), std::string::npos) << "frame " << i << " mixes messages";
        got += frames[i].data.size();
        ++i;
      } while (got < size && i < frames.size() && !frames[i].first);
      EXPECT_EQ(got, size);
      ++messages;
    }
    EXPECT_EQ(messages, 2u * kMessages);
    // No grant was lost to a racing take: what is left is exactly what was
    // granted and not used.
    EXPECT_EQ(s.window(), 1000 + granted - kMessages * (40000 + 20001));
  });
}

// -------------------------------------------------------------- receivers

clientFrame requestMessage(uint32_t size, std::string data) {
  auto f = std::make_unique<v1::ClientToServer>();
  f->mutable_request_message()->set_size(size);
  f->mutable_request_message()->set_data(std::move(data));
  return f;
}

clientFrame moreData(std::string data) {
  auto f = std::make_unique<v1::ClientToServer>();
  f->set_more_request_data(std::move(data));
  return f;
}

std::string dataOf(const clientFrame& f) {
  return f->has_request_message() ? f->request_message().data() : f->more_request_data();
}

// A defaultReceiver whose window updates are recorded.
struct WindowedReceiver {
  std::mutex mu;
  std::vector<uint32_t> updates;
  defaultReceiver<clientFrame> r{measureClientFrame,
                                 [this](uint32_t n) {
                                   std::lock_guard<std::mutex> lock(mu);
                                   updates.push_back(n);
                                 },
                                 kInitialWindowSize};
  std::vector<uint32_t> sent() {
    std::lock_guard<std::mutex> lock(mu);
    return updates;
  }
};

TEST(MeasureClientFrame, CountsDataBytesOnly) {
  auto halfClose = std::make_unique<v1::ClientToServer>();
  halfClose->mutable_half_close();
  auto update = std::make_unique<v1::ClientToServer>();
  update->set_window_update(5000);
  EXPECT_EQ(measureClientFrame(requestMessage(70000, std::string(10, 'x'))), 10u);
  EXPECT_EQ(measureClientFrame(requestMessage(0, "")), 0u);
  EXPECT_EQ(measureClientFrame(moreData(std::string(7, 'x'))), 7u);
  EXPECT_EQ(measureClientFrame(halfClose), 0u);
  EXPECT_EQ(measureClientFrame(update), 0u);
  EXPECT_EQ(measureClientFrame(std::make_unique<v1::ClientToServer>()), 0u);
}

TEST(DefaultReceiver, WindowIsEnforcedOnDataBytes) {
  WindowedReceiver w;
  EXPECT_FALSE(w.r.accept(moreData(std::string(65536, 'a'))));
  EXPECT_EQ(w.r.window(), 0u);
  // Refusals are the one process-wide value, and change nothing.
  const common::Error refused = w.r.accept(moreData("b"));
  EXPECT_TRUE(refused == errWindowExceeded());
  EXPECT_EQ(refused.code(), 8);
  EXPECT_EQ(refused.text(), "flow control window exceeded");
  EXPECT_TRUE(w.r.accept(requestMessage(5, "x")) == errWindowExceeded());
  // Empty data always passes, whatever its announced size.
  EXPECT_FALSE(w.r.accept(requestMessage(70000, "")));
  EXPECT_EQ(w.r.window(), 0u);

  auto first = w.r.dequeue();
  ASSERT_TRUE(first);
  EXPECT_EQ(dataOf(*first).size(), 65536u);
  EXPECT_EQ(w.r.window(), 65536u);
  auto second = w.r.dequeue();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->request_message().size(), 70000u);
  EXPECT_EQ(w.sent(), (std::vector<uint32_t>{65536})) << "a 0-byte frame sends no update";

  // A request_message announcing 70000 bytes with 10 of data takes 10.
  EXPECT_FALSE(w.r.accept(requestMessage(70000, std::string(10, 'c'))));
  EXPECT_EQ(w.r.window(), 65526u);
}

TEST(DefaultReceiver, DeliversInOrderAndGivesBytesBack) {
  WindowedReceiver w;
  const std::vector<std::string> chunks = {std::string(1000, '1'), "", std::string(30000, '2'), std::string(5, '3')};
  for (const auto& c : chunks) ASSERT_FALSE(w.r.accept(moreData(c)));
  EXPECT_EQ(w.r.window(), 65536u - 31005u);
  for (const auto& c : chunks) {
    auto f = w.r.dequeue();
    ASSERT_TRUE(f);
    EXPECT_EQ(dataOf(*f), c);
  }
  EXPECT_EQ(w.sent(), (std::vector<uint32_t>{1000, 30000, 5}));
  EXPECT_EQ(w.r.window(), 65536u);
}

TEST(DefaultReceiver, CloseDrainsThenEnds) {
  withinBound("dequeue after close", [&] {
    WindowedReceiver w;
    ASSERT_FALSE(w.r.accept(moreData("a")));
    ASSERT_FALSE(w.r.accept(moreData("bb")));
    w.r.close();
    w.r.close();
    EXPECT_FALSE(w.r.accept(moreData("late"))) << "a frame after close is dropped without error";
    EXPECT_FALSE(w.r.accept(moreData(std::string(70000, 'x')))) << "closed wins over the window check";
    auto a = w.r.dequeue();
    auto b = w.r.dequeue();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(dataOf(*a), "a");
    EXPECT_EQ(dataOf(*b), "bb");
    EXPECT_FALSE(w.r.dequeue());
    EXPECT_FALSE(w.r.dequeue());
    EXPECT_EQ(w.sent(), (std::vector<uint32_t>{1, 2}));
    w.r.cancel();
    EXPECT_FALSE(w.r.dequeue());
  });
}

TEST(DefaultReceiver, CancelDropsQueuedFrames) {
  withinBound("dequeue after cancel", [&] {
    WindowedReceiver w;
    ASSERT_FALSE(w.r.accept(moreData(std::string(100, 'a'))));
    ASSERT_FALSE(w.r.accept(moreData(std::string(200, 'b'))));
    w.r.cancel();
    w.r.cancel();
    EXPECT_FALSE(w.r.dequeue());
    // Still counted and queued after cancel alone, never delivered; the bytes
    // stay taken.
    EXPECT_FALSE(w.r.accept(moreData(std::string(300, 'c'))));
    EXPECT_EQ(w.r.window(), 65536u - 600u);
    EXPECT_FALSE(w.r.dequeue());
    EXPECT_TRUE(w.sent().empty());
  });
}

TEST(DefaultReceiver, WindowUpdateIsSentOutsideTheLock) {
  // The update callback pokes the receiver from another thread; were the
  // update sent under the receiver's lock, that poke could not finish.
  std::unique_ptr<receiver<clientFrame>> r;
  std::atomic<bool> pokeFinished{false};
  r = newReceiver(
      measureClientFrame,
      [&](uint32_t) {
        auto poke = std::async(std::launch::async, [&] { return r->accept(moreData("p")); });
        pokeFinished = poke.wait_for(kMustEnd) == std::future_status::ready && !poke.get();
      },
      kInitialWindowSize);
  ASSERT_FALSE(r->accept(moreData("x")));
  ASSERT_TRUE(r->dequeue());
  EXPECT_TRUE(pokeFinished.load());
}

// How a waiting reader is released.
enum class Release { kClose, kCancel };

TEST(Receivers, WaitingDequeueWakesOnCloseOrCancel) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<receiver<clientFrame>>()> make;
    Release how;
  } cases[] = {
      {"default/close", [] { return newReceiver(measureClientFrame, [](uint32_t) {}, kInitialWindowSize); },
       Release::kClose},
      {"default/cancel", [] { return newReceiver(measureClientFrame, [](uint32_t) {}, kInitialWindowSize); },
       Release::kCancel},
      {"noFlowControl/close", [] { return newReceiverWithoutFlowControl(); }, Release::kClose},
      {"noFlowControl/cancel", [] { return newReceiverWithoutFlowControl(); }, Release::kCancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated so that the release lands before, during and after the
    // reader goes to sleep.
    for (int i = 0; i < 50; ++i) {
      auto r = c.make();
      auto reader = std::async(std::launch::async, [&] { return r->dequeue(); });
      if (i % 3 == 1) std::this_thread::yield();
      c.how == Release::kClose ? r->close() : r->cancel();
      EXPECT_FALSE(await(reader, "dequeue waiting on an empty queue"));
    }
  }
}

TEST(DefaultReceiver, ProducerAndReaderRaceWithLoopedBackUpdates) {
  // The peer side sends only what the window allows and learns of room
  // from the updates; the reader sees every byte in order, then the end.
  withinBound("producer and reader", [&] {
    for (int round = 0; round < 12; ++round) {
      std::mutex mu;
      std::condition_variable cv;
      uint64_t peerWindow = kInitialWindowSize;
      defaultReceiver<clientFrame> r(
          measureClientFrame,
          [&](uint32_t n) {
            std::lock_guard<std::mutex> lock(mu);
            peerWindow += n;
            cv.notify_all();
          },
          kInitialWindowSize);
      const std::string message = pattern(200000, round);
      std::thread peer([&] {
        std::minstd_rand rng(round);
        size_t off = 0;
        while (off < message.size()) {
          size_t n = std::min<size_t>(rng() % 20000, message.size() - off);
          {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return peerWindow >= n; });
            peerWindow -= n;
          }
          if (r.accept(moreData(message.substr(off, n)))) {
            ADD_FAILURE() << "window exceeded at " << off;
            break;
          }
          off += n;
        }
        r.close();
      });
      std::string got;
      while (auto f = r.dequeue()) got += dataOf(*f);
      peer.join();
      EXPECT_EQ(got, message);
      EXPECT_EQ(r.window(), kInitialWindowSize);
    }
  });
}

TEST(DefaultReceiver, CancelRacingReaderAndProducer) {
  // cancel from the watcher while frames flow: the reader ends, nothing is
  // delivered after it has seen the end, and nothing deadlocks.
  withinBound("cancel racing the reader", [&] {
    for (int round = 0; round < 100; ++round) {
      defaultReceiver<clientFrame> r(measureClientFrame, [](uint32_t) {}, kInitialWindowSize);
      std::thread producer([&] {
        for (int i = 0; i < 50; ++i) (void)r.accept(moreData("d"));
      });
      std::thread watcher([&] {
        if (round % 2) std::this_thread::yield();
        r.cancel();
      });
      int delivered = 0;
      while (r.dequeue()) ++delivered;
      EXPECT_FALSE(r.dequeue());
      producer.join();
      watcher.join();
      EXPECT_LE(delivered, 50);
      EXPECT_FALSE(r.dequeue());
    }
  });
}

TEST(NoFlowControlReceiver, HandsOverOneFrameAtATime) {
  noFlowControlReceiver<clientFrame> r;
  EXPECT_FALSE(r.accept(moreData("1")));  // an empty slot takes it at once
  std::atomic<bool> secondDone{false};
  auto second = std::async(std::launch::async, [&] {
    common::Error err = r.accept(moreData("2"));
    secondDone = true;
    return err;
  });
  std::this_thread::sleep_for(20ms);  // lets a wrong accept return early; the verdict does not rest on it
  EXPECT_FALSE(secondDone.load()) << "the second accept must wait for the reader";
  auto f1 = r.dequeue();
  ASSERT_TRUE(f1);
  EXPECT_EQ(dataOf(*f1), "1");
  EXPECT_FALSE(await(second, "second accept"));
  auto f2 = r.dequeue();
  ASSERT_TRUE(f2);
  EXPECT_EQ(dataOf(*f2), "2");
}

TEST(NoFlowControlReceiver, CloseReleasesAWaitingAccept) {
  withinBound("close releasing accept", [&] {
    for (Release how : {Release::kClose, Release::kCancel}) {
      for (int i = 0; i < 60; ++i) {
        noFlowControlReceiver<clientFrame> r;
        ASSERT_FALSE(r.accept(moreData("held")));
        auto blocked = std::async(std::launch::async, [&] { return r.accept(moreData("dropped")); });
        if (i % 2) std::this_thread::yield();
        how == Release::kClose ? r.close() : r.cancel();
        EXPECT_FALSE(await(blocked, "accept waiting for the slot")) << "a dropped frame is still a success";
        // The frame held in the slot is delivered, the dropped one never.
        auto f = r.dequeue();
        ASSERT_TRUE(f);
        EXPECT_EQ(dataOf(*f), "held");
        EXPECT_FALSE(r.dequeue());
        EXPECT_FALSE(r.accept(moreData("after"))) << "accept after close drops at once";
        EXPECT_FALSE(r.dequeue());
        r.close();
        r.cancel();
      }
    }
  });
}

TEST(NoFlowControlReceiver, FramesFlowUntilCloseFromManyThreads) {
  // One reader, one frame reader, and close/cancel from two more threads at
  // once: every frame delivered is one that was accepted, in order, and
  // every wait ends.
  withinBound("hand-over until close", [&] {
    for (int round = 0; round < 60; ++round) {
      noFlowControlReceiver<clientFrame> r;
      std::thread feeder([&] {
        for (int i = 0; i < 20; ++i) ASSERT_FALSE(r.accept(moreData(std::to_string(i))));
      });
      std::thread closer([&] { r.close(); });
      std::thread canceller([&] { r.cancel(); });
      int expected = 0;
      while (auto f = r.dequeue()) {
        const int got = std::stoi(dataOf(*f));
        EXPECT_GE(got, expected);
        expected = got + 1;
      }
      feeder.join();
      closer.join();
      canceller.join();
      EXPECT_FALSE(r.dequeue());
    }
  });
}

}  // namespace
}  // namespace tunnel
