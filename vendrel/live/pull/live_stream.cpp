/*
 * Implements the record's queues and status with one mutex and three condition variables.
 * Producers block in postFrame on spaceCv_, the streamer blocks in waitNext on itemCv_, and
 * periodic tasks sleep in waitIdleFor on idleCv_. setStatus and markReplaced store their atomic
 * first and then take the lock before notifying. A waiter that tested the old value under the lock
 * is therefore already waiting when the wake-up comes.
 */
#include "vendrel/live/pull/live_stream.h"

#include <utility>

namespace pull {

liveStream::liveStream(std::optional<utils::UUID> tok, std::string u, Intervals iv)
    : token(std::move(tok)),
      url(std::move(u)),
      checkInterval(iv.checkInterval),
      keepTime(iv.keepTime),
      watchInterval(iv.watchInterval) {}

bool liveStream::postFrame(liveData frame) {
  std::unique_lock<std::mutex> lk(mu_);
  // Rechecked after every wake-up. Once the record is replaced or leaves streaming, the frame is
  // dropped instead of waiting for room that may never come.
  for (;;) {
    if (replaced_.load(std::memory_order_acquire) || status_.load(std::memory_order_acquire) != pullStreaming) {
      return false;
    }
    if (dataChan_.size() < kDataCapacity) break;
    spaceCv_.wait(lk);
  }
  dataChan_.push_back(std::move(frame));
  itemCv_.notify_one();
  return true;
}

bool liveStream::postEnd() {
  std::lock_guard<std::mutex> lk(mu_);
  if (endChan_ >= kEndCapacity) return false;
  ++endChan_;
  itemCv_.notify_one();
  return true;
}

bool liveStream::waitIdleFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return idleCv_.wait_for(lk, d, [this] { return status_.load(std::memory_order_acquire) == pullIdle; });
}

liveStream::NextItem liveStream::waitNext(bool takeFrames) {
  std::unique_lock<std::mutex> lk(mu_);
  // End requests are served before the child's exit and before frames, so a pending end is taken
  // even while frames are queued. childExited_ is never cleared, so every call after the exit
  // returns at once.
  itemCv_.wait(lk, [&] { return endChan_ > 0 || childExited_ || (takeFrames && !dataChan_.empty()); });
  if (endChan_ > 0) {
    --endChan_;
    return {NextItem::Kind::EndRequest, {}};
  }
  if (childExited_) return {NextItem::Kind::ChildExited, {}};
  NextItem next{NextItem::Kind::Frame, std::move(dataChan_.front())};
  dataChan_.pop_front();
  times_.fetch_add(1, std::memory_order_acq_rel);
  spaceCv_.notify_one();
  return next;
}

void liveStream::reportChildExit() {
  std::lock_guard<std::mutex> lk(mu_);
  childExited_ = true;
  itemCv_.notify_all();
}

void liveStream::setStatus(int64_t status) {
  status_.store(status, std::memory_order_release);
  // Waiters test the status under mu_: taking it here means none can miss
  // this change between its test and its wait.
  std::lock_guard<std::mutex> lk(mu_);
  itemCv_.notify_all();
  spaceCv_.notify_all();
  idleCv_.notify_all();
}

void liveStream::markReplaced() {
  replaced_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lk(mu_);
  spaceCv_.notify_all();
}

size_t liveStream::pendingFrames() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dataChan_.size();
}

size_t liveStream::pendingEnds() const {
  std::lock_guard<std::mutex> lk(mu_);
  return endChan_;
}

}  // namespace pull
