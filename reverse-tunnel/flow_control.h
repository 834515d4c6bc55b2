// Per-call flow control of tunnelled calls: senders and receivers.
//
// A `sender` puts each whole response message on the tunnel as frames of at
// most kMaxChunkSize data bytes, handed in order to the call's frame writer.
// `defaultSender` (revision 1) also stays inside the send window that the
// peer grants and waits for its window updates; `noFlowControlSender`
// (revision 0) only cuts. A `receiver` is the queue between the tunnel's one
// frame reader (`accept`) and the call's reader (`dequeue`):
// `defaultReceiver` (revision 1) enforces the receive window and gives bytes
// back as frames are taken; `noFlowControlReceiver` (revision 0) hands one
// frame over at a time, so the tunnel's reader waits while the call does not
// read.
//
// Thread-safety: every operation may be called from any thread. Lock order:
// the call's write lock, a sender's lock, then the tunnel's send lock (inside
// the frame writer); the call's read lock, then a receiver's lock. A sender's
// `updateWindow` takes no lock and never waits. A receiver calls its
// window-update operation only after releasing its lock. Senders and
// receivers live as long as their call; they do not own the frame writer's
// or the window update's targets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "reverse-tunnel/protocol.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunnel {

// ---------------------------------------------------------------- senders

// The call's frame writer: sends `chunk` (0 to kMaxChunkSize bytes of the
// message) as `response_message` {size, chunk} when `first`, else as
// `more_response_data`, and returns the tunnel send's error. `size` is the
// length of the whole message. `chunk` points into the caller's message and
// is valid only during the call.
using SendFunc = std::function<common::Error(std::string_view chunk, uint32_t size, bool first)>;

class sender {
 public:
  virtual ~sender() = default;

  // Puts one whole message on the tunnel. Messages longer than
  // kMaxMessageSize are refused with code 8 and nothing is sent. On a failed
  // frame write the error is returned and the rest is not sent.
  virtual common::Error send(std::string_view message) = 0;

  // The peer allows `increment` more bytes of message data. Never blocks.
  virtual void updateWindow(uint32_t increment) = 0;

  // True when `send` would put its first frame out without waiting for
  // window. Only `send` lowers the window, so the answer holds for a caller
  // that serialises its sends until it sends.
  virtual bool ready() const = 0;
};

// A wake-up with one slot and no payload: `post` leaves a signal pending
// (dropped when one is pending already) and never blocks or locks; a waiter
// takes the pending signal. Any number of posters, one waiter at a time.
class wakeSignal {
 public:
  void post() noexcept;
  // Takes the pending signal; false when there was none.
  bool tryTake() noexcept;
  // Waits for a signal (and takes it) or for `ctx` to end; empty, or the
  // context's error. When both are ready either may win.
  common::Error wait(const common::ContextPtr& ctx);

  // True while a waiter is parked in `wait` and no signal is pending for
  // it. The waiter marks itself before it parks and unmarks itself in the
  // same atomic step in which it takes the signal (or when it leaves
  // otherwise), so after a post this stays false until a later `wait`
  // parks.
  bool parkedUnsignalled() const noexcept;

 private:
  static constexpr uint32_t kPending = 1;
  static constexpr uint32_t kInterrupted = 2;  // the waiter's context ended
  static constexpr uint32_t kParked = 4;       // a waiter is in `wait`, past its first look
  std::atomic<uint32_t> state_{0};
};

// Revision 1: stays within the peer's send window for the call.
class defaultSender final : public sender {
 public:
  // `ctx` is the call context: its end ends a wait for window.
  defaultSender(common::ContextPtr ctx, uint32_t initialWindow, SendFunc sendFunc);

  // Waits while the window is 0 (the only time the context is looked at): a
  // message that fits goes out whole even after the context has ended. An
  // empty message is one frame of size 0, which also waits for a window
  // above 0. The window is not given back when a frame write fails.
  common::Error send(std::string_view message) override;

  // Adds to the window (saturating at 2^32-1, where the count stops); 0 does
  // nothing. Wakes a waiting `send` when the window rises from 0.
  void updateWindow(uint32_t increment) override;

  bool ready() const override { return window() > 0; }
  // Bytes of message data that the peer still allows.
  uint32_t window() const { return currentWindow_.load(); }
  // True while a `send` waits for window and no update has signalled it
  // yet. Every update that raises the window from 0 signals the waiter, so
  // when this is read true and then, with no `updateWindow` in between, the
  // window is read, the window is 0.
  bool waitingForWindow() const { return windowUpdates_.parkedUnsignalled(); }

 private:
  const common::ContextPtr ctx_;
  const SendFunc sendFunc_;
  wakeSignal windowUpdates_;
  std::atomic<uint32_t> currentWindow_;
  std::mutex mu_;  // held for one whole `send`: the frames of two messages never interleave
};

// Revision 0: cuts messages into chunks; there is no window.
class noFlowControlSender final : public sender {
 public:
  explicit noFlowControlSender(SendFunc sendFunc);
  common::Error send(std::string_view message) override;
  void updateWindow(uint32_t) override {}
  bool ready() const override { return true; }

 private:
  const SendFunc sendFunc_;
  std::mutex mu_;
};

std::unique_ptr<sender> newSender(common::ContextPtr ctx, uint32_t initialWindow, SendFunc sendFunc);
std::unique_ptr<sender> newSenderWithoutFlowControl(SendFunc sendFunc);

// -------------------------------------------------------------- receivers

// Code 8 "flow control window exceeded": one value for the whole process,
// returned by every refusal (compare by identity).
const common::Error& errWindowExceeded();

template <class Frame>
class receiver {
 public:
  virtual ~receiver() = default;

  // Queues one data frame (the tunnel's frame reader).
  virtual common::Error accept(Frame frame) = 0;
  // The call context has ended: nothing more is delivered.
  virtual void cancel() = 0;
  // No more frames will be queued; the queued ones are still delivered.
  virtual void close() = 0;
  // The next frame, waiting for one; empty when none will come any more.
  // One caller at a time (the call's reader).
  virtual std::optional<Frame> dequeue() = 0;
};

// Revision 1: a FIFO bounded by the receive window.
template <class Frame>
class defaultReceiver final : public receiver<Frame> {
 public:
  // The data bytes of a frame; pure, called outside the lock.
  using MeasureFunc = std::function<uint64_t(const Frame&)>;
  // Gives bytes back to the peer (sends a window update); called outside the lock.
  using UpdateWindowFunc = std::function<void(uint32_t)>;

  defaultReceiver(MeasureFunc measure, UpdateWindowFunc updateWindow, uint32_t initialWindow)
      : measure_(std::move(measure)), updateWindow_(std::move(updateWindow)), currentWindow_(initialWindow) {}

  // Takes the frame's data bytes from the window. Refused with
  // errWindowExceeded() when they do not fit (nothing changes); dropped with
  // success once closed. After `cancel` alone frames are still counted and
  // queued but never delivered.
  common::Error accept(Frame frame) override {
    const uint64_t n = measure_(frame);
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {};
    if (n > currentWindow_) return errWindowExceeded();
    currentWindow_ -= static_cast<uint32_t>(n);
    items_.emplace_back(std::move(frame), static_cast<uint32_t>(n));
    cond_.notify_one();
    return {};
  }

  // Empties the queue; the discarded bytes are not given back.
  void cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    handleClosure(cancelled_);
    items_.clear();
  }

  void close() override {
    std::lock_guard<std::mutex> lock(mu_);
    handleClosure(closed_);
  }

  // The taken frame's bytes return to the window, and the peer is told once
  // the lock is released (a frame of 0 bytes tells nothing).
  std::optional<Frame> dequeue() override {
    std::optional<Frame> frame;
    uint32_t n = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (cancelled_) return std::nullopt;
        if (!items_.empty()) {
          frame.emplace(std::move(items_.front().first));
          n = items_.front().second;
          items_.pop_front();
          currentWindow_ += n;
          break;
        }
        if (closed_) return std::nullopt;
        cond_.wait(lock);
      }
    }
    if (n != 0) updateWindow_(n);
    return frame;
  }

  // Data bytes that the peer may still send.
  uint32_t window() const {
    std::lock_guard<std::mutex> lock(mu_);
    return currentWindow_;
  }

 private:
  // Shared by `cancel` and `close`; `mu_` held. Flags only ever get set.
  void handleClosure(bool& flag) {
    if (flag) return;
    flag = true;
    cond_.notify_all();
  }

  const MeasureFunc measure_;
  const UpdateWindowFunc updateWindow_;
  mutable std::mutex mu_;
  std::condition_variable cond_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::deque<std::pair<Frame, uint32_t>> items_;  // with each frame's measure
  uint32_t currentWindow_;
};

// Revision 0: a hand-over slot for one frame. `accept` waits while the slot
// is full, which holds up the tunnel's reader until the call reads; `close`
// and `cancel` (the same here, effective once) end that wait, dropping the
// frame, while a frame already in the slot is still delivered.
template <class Frame>
class noFlowControlReceiver final : public receiver<Frame> {
 public:
  // Never fails.
  common::Error accept(Frame frame) override {
    std::lock_guard<std::mutex> ingest(ingestMu_);
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || !slot_; });
    if (closed_) return {};
    slot_.emplace(std::move(frame));
    cv_.notify_all();
    return {};
  }

  void cancel() override { close(); }

  void close() override {
    std::call_once(doClose_, [this] {
      {
        // First the signal, which ends a waiting accept...
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
        cv_.notify_all();
      }
      // ...then, with no accept in progress, the slot itself.
      std::lock_guard<std::mutex> ingest(ingestMu_);
      std::lock_guard<std::mutex> lock(mu_);
      slotClosed_ = true;
      cv_.notify_all();
    });
  }

  std::optional<Frame> dequeue() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return slot_ || slotClosed_; });
    if (!slot_) return std::nullopt;
    std::optional<Frame> frame(std::move(slot_));
    slot_.reset();
    cv_.notify_all();
    return frame;
  }

 private:
  std::mutex ingestMu_;  // held by accept throughout, and by close while it closes the slot
  std::mutex mu_;        // guards the slot and both closed flags
  std::condition_variable cv_;
  std::optional<Frame> slot_;
  bool closed_ = false;      // the closed signal: set first, stays set
  bool slotClosed_ = false;  // set once no accept can be in progress
  std::once_flag doClose_;
};

// A peer's frame as the tunnel queues it for a call: the received message
// itself, moved along, so its data is never copied.
using clientFrame = std::unique_ptr<v1::ClientToServer>;

// The data bytes of a peer frame: the `data` of a `request_message` (not its
// `size`), the bytes of a `more_request_data`, 0 for anything else.
uint64_t measureClientFrame(const clientFrame& frame);

std::unique_ptr<receiver<clientFrame>> newReceiver(defaultReceiver<clientFrame>::MeasureFunc measure,
                                                   defaultReceiver<clientFrame>::UpdateWindowFunc updateWindow,
                                                   uint32_t initialWindow);
std::unique_ptr<receiver<clientFrame>> newReceiverWithoutFlowControl();

extern template class defaultReceiver<clientFrame>;
extern template class noFlowControlReceiver<clientFrame>;

}  // namespace tunnel
