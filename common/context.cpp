/*
 * Cancellation contexts arranged in a tree. A context ends once with an error, wakes its waiters,
 * and then runs the callbacks registered through OnDone in order, each with the lock released. A
 * child links to its parent through such a callback, so ending a parent ends its children with the
 * parent's error. Deadlines are kept by one shared TimerQueue thread that holds weak pointers.
 * Values are found by walking up the parent chain.
 */
#include "common/context.h"

#include <map>
#include <thread>

namespace common {

// One process-wide thread ends contexts whose deadline has passed. A context
// leaves the table as soon as it ends (or is destroyed), so contexts that
// are cancelled long before their deadline hold nothing here.
class TimerQueue {
 public:
  static TimerQueue& instance() {
    // Never destroyed: contexts may end during static destruction.
    static TimerQueue* q = new TimerQueue();
    return *q;
  }

  // The thread starts lazily on the first timed context and is detached. It is woken only when the
  // new entry is the earliest, since otherwise its current wait already ends soon enough. timed_
  // is set after the entry exists, so end and the destructor know to remove it.
  void add(const ContextPtr& ctx) {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    const key k{*ctx->deadline_, ctx.get()};
    bool earliest = timers_.empty() || k < timers_.begin()->first;
    timers_.emplace(k, ctx);
    ctx->timed_.store(true);
    if (earliest) cv_.notify_one();
  }

  // Requires the context to have a deadline, since the key is rebuilt from it; erasing a missing
  // key does nothing.
  void remove(const Context* ctx) {
    std::lock_guard<std::mutex> g(mu_);
    // The earliest entry going away only makes the thread wake early.
    timers_.erase(key{*ctx->deadline_, ctx});
  }

  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return timers_.size();
  }

 private:
  // Deadline first; the context's address keeps entries apart.
  using key = std::pair<Clock::time_point, const Context*>;

  // Waits for the earliest deadline, drops that entry, and ends the context with the lock
  // released, because end calls remove, which takes the same mutex. A context already destroyed is
  // skipped through the weak pointer.
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = timers_.begin()->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> weak = timers_.begin()->second;
      timers_.erase(timers_.begin());
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->end(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<key, std::weak_ptr<Context>> timers_;
  bool started_ = false;
};

size_t PendingDeadlineTimers() { return TimerQueue::instance().size(); }

Context::Context(ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

// Takes this context's callback off its parent's list, so a long-lived parent keeps no entry for a
// destroyed child.
Context::~Context() {
  parentLink_.Stop();
  if (timed_.load()) TimerQueue::instance().remove(this);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

Error Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return static_cast<bool>(err_); });
  return err_;
}

bool Context::WaitUntil(Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, until, [this] { return static_cast<bool>(err_); });
}

// Searches this context, then each ancestor in turn; the nearest match wins, and a null key finds
// nothing.
const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->valueKey_ == key && key != nullptr) return &c->value_;
  }
  return nullptr;
}

std::optional<Context::Registration> Context::OnDone(std::function<void()> f) {
  std::lock_guard<std::mutex> g(mu_);
  // Once the context has ended, no callback is stored; the caller must run it itself, as AfterFunc
  // does.
  if (err_) return std::nullopt;
  uint64_t id = nextId_++;
  callbacks_.emplace_back(id, std::move(f));
  return Registration(weak_from_this(), id);
}

// f is copied into OnDone, so it can still run here if the context has already ended; the empty
// Registration returned then stops nothing.
Context::Registration Context::AfterFunc(std::function<void()> f) {
  auto reg = OnDone(f);
  if (reg) return *reg;
  f();
  return {};
}

// Returns true only when the callback was removed before it ran. Otherwise it waits until a call
// of this callback in progress has finished, unless that call is on this thread, where waiting
// would deadlock.
bool Context::Registration::Stop() {
  auto ctx = ctx_.lock();
  if (!ctx || id_ == 0) return false;
  std::unique_lock<std::mutex> lock(ctx->mu_);
  for (auto it = ctx->callbacks_.begin(); it != ctx->callbacks_.end(); ++it) {
    if (it->first == id_) {
      ctx->callbacks_.erase(it);
      id_ = 0;
      return true;
    }
  }
  ctx->cv_.wait(lock, [&] { return ctx->runningId_ != id_ || ctx->runningThread_ == std::this_thread::get_id(); });
  id_ = 0;
  return false;
}

// Only the first end counts. Callbacks are taken one at a time, so a Stop from another thread can
// still remove those not yet started. runningId_ and runningThread_ let Stop wait for the call in
// progress.
void Context::end(const Error& err) {
  std::unique_lock<std::mutex> lock(mu_);
  if (err_) return;
  err_ = err;
  cv_.notify_all();
  runningThread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto [id, f] = std::move(callbacks_.front());
    callbacks_.erase(callbacks_.begin());
    runningId_ = id;
    lock.unlock();
    f();
    lock.lock();
    runningId_ = 0;
    cv_.notify_all();
  }
  runningThread_ = {};
  lock.unlock();
  if (timed_.load()) TimerQueue::instance().remove(this);
}

// The callback holds only a weak pointer, so a parent does not keep its children alive.
void Context::attachToParent() {
  // The root never ends: its children need no link to it.
  if (!parent_ || parent_ == Background()) return;
  std::weak_ptr<Context> weak = weak_from_this();
  auto reg = parent_->OnDone([weak] {
    if (auto self = weak.lock()) {
      auto parent = self->parent_;
      self->end(parent->Err());
    }
  });
  if (reg) {
    std::lock_guard<std::mutex> g(mu_);
    parentLink_ = *reg;
  } else {
    // The parent had already ended, so the child ends at once with the same error.
    end(parent_->Err());
  }
}

ContextPtr Background() {
  static const ContextPtr root(new Context(nullptr, std::nullopt));
  return root;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context(parent, parent->Deadline()));
  ctx->attachToParent();
  std::weak_ptr<Context> weak = ctx;
  // The cancel function holds a weak pointer, so it does not keep the context alive and does
  // nothing once the context is gone.
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->end(ErrCanceled());
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto parentDeadline = parent->Deadline();
  // If the parent ends no later than the requested deadline, its own end is enough. For example, a
  // parent at 10 s and a request for 20 s give a plain cancel child with the 10 s deadline and no
  // timer.
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  ContextPtr ctx(new Context(parent, deadline));
  ctx->attachToParent();
  // A deadline already past ends the context at once, without a timer.
  if (Clock::now() >= deadline) {
    ctx->end(ErrDeadlineExceeded());
  } else if (!ctx->Done()) {
    TimerQueue::instance().add(ctx);
    // An end that raced with the insertion may have missed the entry.
    if (ctx->Done()) TimerQueue::instance().remove(ctx.get());
  }
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->end(ErrCanceled());
          }};
}

// A value child gets no timer of its own; it shares the parent's deadline and ends through the
// parent link.
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value) {
  ContextPtr ctx(new Context(parent, parent->Deadline()));
  ctx->valueKey_ = key;
  ctx->value_ = std::move(value);
  ctx->attachToParent();
  return ctx;
}

}  // namespace common
