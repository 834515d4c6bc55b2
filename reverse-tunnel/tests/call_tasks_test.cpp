#include "reverse-tunnel/call_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

constexpr auto kMustEnd = std::chrono::seconds(20);

// Every task waits until all of them run at once: a task handed to a
// thread that is busy, or queued behind one, would never start. More tasks
// than threads are kept idle, and two waves, so that the second runs on
// threads that the first left idle.
TEST(CallTasks, ATaskThatWaitsHoldsUpNoOther) {
  constexpr int kTasks = static_cast<int>(tunnel::callTasks::kMaxIdle) + 4;
  for (int wave = 0; wave < 2; ++wave) {
    // Shared, since a task may still be leaving it when the test goes on.
    struct meeting {
      std::mutex mu;
      std::condition_variable cv;
      int running = 0, done = 0;
      bool allMet = true;
    };
    auto m = std::make_shared<meeting>();
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(tunnel::callTasks::shared().run([m] {
        std::unique_lock<std::mutex> lock(m->mu);
        ++m->running;
        m->cv.notify_all();
        if (!m->cv.wait_for(lock, kMustEnd, [&] { return m->running == kTasks; })) m->allMet = false;
        ++m->done;
        m->cv.notify_all();
      }));
    }
    std::unique_lock<std::mutex> lock(m->mu);
    ASSERT_TRUE(m->cv.wait_for(lock, 2 * kMustEnd, [&] { return m->done == kTasks; })) << "wave " << wave;
    EXPECT_TRUE(m->allMet) << "wave " << wave << ": the tasks never ran all at once";
  }
}

}  // namespace
