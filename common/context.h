// Call contexts: cancellation, deadlines and request-scoped values.
//
// A context is shared by its users (`ContextPtr`). It ends when it is
// cancelled, when its deadline passes, or when its parent ends; once ended,
// `Err()` is `ErrCanceled()` or `ErrDeadlineExceeded()` for good. Children end
// with their parent. Everything here is thread-safe. Callbacks registered with
// `AfterFunc` run once, on the thread that ends the context (or on the timer
// thread for a deadline), outside the context's lock.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Empty while the context lives; the reason once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // Blocks until the context ends; returns its error.
  Error Wait() const;
  // Blocks until the context ends or `until` passes; true when it ended.
  bool WaitUntil(Clock::time_point until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // The value stored under `key` here or in the nearest ancestor that has
  // one; null when none does. Keys are addresses of objects private to the
  // module that owns the value.
  const std::any* Value(const void* key) const;

  // Handle of a registered callback.
  class Registration {
   public:
    Registration() = default;
    // Unregisters the callback; true when it had not run (and now never
    // will). When it is running on another thread, waits until it returns.
    bool Stop();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // Runs `f` once when the context ends; at once, on this thread, when it
  // already has.
  Registration AfterFunc(std::function<void()> f);
  // Like AfterFunc, but when the context has already ended `f` is not run
  // and nothing is returned.
  std::optional<Registration> OnDone(std::function<void()> f);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point);
  friend ContextPtr WithValue(const ContextPtr&, const void*, std::any);
  friend class TimerQueue;

  Context(ContextPtr parent, std::optional<Clock::time_point> deadline);
  // Ends the context with `err` (first end wins) and then its children.
  void end(const Error& err);
  void attachToParent();

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  const void* valueKey_ = nullptr;
  std::any value_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  uint64_t nextId_ = 1;
  uint64_t runningId_ = 0;  // callback being run by end(), 0 when none
  std::thread::id runningThread_;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  Registration parentLink_;
  std::atomic<bool> timed_{false};  // has (had) an entry in the deadline table
};

// The root context: never ends, no deadline, no values.
ContextPtr Background();
// A child that ends when `cancel` is called (idempotent) or the parent ends.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// A child that also ends at `deadline` (with ErrDeadlineExceeded()).
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
template <class Rep, class Period>
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}
// A child that carries `value` under `key`; it ends with its parent.
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

// Entries in the process-wide deadline table: one per context with a
// deadline of its own that has neither passed nor ended otherwise. For tests.
size_t PendingDeadlineTimers();

// Waits on `cv` (with `lock` held) until `pred()` holds or `ctx` ends. Returns
// empty when `pred()` holds, else the context's error. No wake-up is lost: the
// context's end notifies `cv` under the lock's mutex.
template <class Pred>
Error WaitWithContext(const ContextPtr& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      Pred pred) {
  if (pred()) return {};
  std::mutex* mu = lock.mutex();
  auto reg = ctx->OnDone([mu, &cv] {
    std::lock_guard<std::mutex> g(*mu);
    cv.notify_all();
  });
  if (!reg) return ctx->Err();
  Error err;
  while (!pred()) {
    if ((err = ctx->Err())) break;
    cv.wait(lock);
  }
  // A callback running right now waits for our mutex, and Stop() waits for
  // it to return (so it never touches `cv` afterwards): release first.
  lock.unlock();
  reg->Stop();
  lock.lock();
  if (!err && !pred()) err = ctx->Err();
  return pred() ? Error() : err;
}

}  // namespace common
