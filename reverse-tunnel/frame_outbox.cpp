/*
 * Keeps a bounded queue of frame groups that one worker thread, started by the constructor, sends
 * in order. `post` waits under `mu_` until there is room, then appends a group. `run` takes the
 * front group under the lock, sets `sending_`, and sends with the lock released. `close` sets
 * `closed_` and wakes both sides. The destructor must call `close` before `join`, or `run` would
 * wait forever on an empty queue.
 */
#include "reverse-tunnel/frame_outbox.h"

#include <utility>

#include "reverse-tunnel/introspection.h"

namespace tunnel {

common::Error sendGroup(tunnelStreamServer& stream, const std::vector<v1::ServerToClient>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    // Only the last frame is sent unbuffered, so it flushes the whole group: with three frames,
    // two go through SendBuffered and the third through Send.
    const bool last = i + 1 == frames.size();
    if (common::Error err = last ? stream.Send(frames[i]) : stream.SendBuffered(frames[i])) return err;
  }
  return {};
}

frameOutbox::frameOutbox(std::shared_ptr<tunnelStreamServer> stream, size_t capacity)
    : stream_(std::move(stream)), capacity_(capacity), worker_([this] { run(); }) {}

frameOutbox::~frameOutbox() {
  close();
  worker_.join();
}

void frameOutbox::post(std::vector<v1::ServerToClient> frames) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return;
  queue_.push_back(std::move(frames));
  cv_.notify_all();
}

void frameOutbox::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
}

void frameOutbox::run() {
  const internal::counted worker(internal::counted::outboxWorker);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    std::vector<v1::ServerToClient> frames = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released, so `drained` cannot report true between taking a group off
    // the queue and finishing its send.
    sending_ = true;
    cv_.notify_all();  // room for a waiting poster
    lock.unlock();
    // Nobody waits for these frames: a failed send means the tunnel is
    // ending.
    (void)sendGroup(*stream_, frames);
    lock.lock();
    sending_ = false;
  }
}

bool frameOutbox::drained() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.empty() && !sending_;
}

}  // namespace tunnel
