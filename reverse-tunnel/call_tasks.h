// callTasks: the threads on which tunnelled calls run their handlers.
//
// Starting a thread costs more than a short call takes, so a thread that
// has finished a call's task waits a while for the next one instead of
// ending. A task is never queued behind another: when no thread is idle, a
// new one starts, so a handler that waits long (for its peer, for window)
// holds up no other call. Threads that stay idle for `kIdleLimit`, and those
// beyond `kMaxIdle` idle ones, end.
//
// Thread-safety: `run` may be called from any thread. The one instance
// lives for the whole process; its threads are detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tunnel {

class callTasks {
 public:
  static constexpr size_t kMaxIdle = 16;
  static constexpr std::chrono::seconds kIdleLimit{30};

  // The process's instance.
  static callTasks& shared();

  // Runs `task` on an idle thread, else on a new one. False when no thread
  // could be started; `task` is then dropped without running.
  bool run(std::function<void()> task);

 private:
  callTasks() = default;
  // A thread's life: `task`, then the tasks handed to it while idle.
  void work(std::function<void()> task);

  std::mutex mu_;
  std::condition_variable handedOver_;
  std::deque<std::function<void()>> tasks_;  // handed to idle threads, not yet taken
  size_t idle_ = 0;                          // idle threads that no task in tasks_ is meant for
};

}  // namespace tunnel
