#include "reverse-tunnel/call_tasks.h"

#include <system_error>
#include <thread>
#include <utility>

namespace tunnel {

callTasks& callTasks::shared() {
  // Never destroyed: detached threads may still wait on it at exit.
  static callTasks* const tasks = new callTasks();
  return *tasks;
}

bool callTasks::run(std::function<void()> task) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_ > 0) {
      --idle_;
      tasks_.push_back(std::move(task));
      // Woken after the lock is released, the thread does not wait for it.
      lock.unlock();
      handedOver_.notify_one();
      return true;
    }
  }
  try {
    std::thread([this, task = std::move(task)]() mutable { work(std::move(task)); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void callTasks::work(std::function<void()> task) {
  for (;;) {
    task();
    // What the task holds (its call) goes before the thread idles.
    task = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_ >= kMaxIdle) return;
    ++idle_;
    // A task handed over counts this thread out of `idle_` already.
    if (!handedOver_.wait_for(lock, kIdleLimit, [this] { return !tasks_.empty(); })) {
      --idle_;
      return;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
}

}  // namespace tunnel
