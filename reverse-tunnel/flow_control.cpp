/*
 * Implements the per-call senders and receivers of tunnelled calls. Both senders refuse oversized
 * messages, then hand the message to the frame writer in chunks, flagging the first.
 * `defaultSender` also takes each chunk from an atomic window with compare-exchange and parks on a
 * `wakeSignal` when the window is 0; `updateWindow` posts that signal when it raises the window
 * from 0. The file also defines the shared window-exceeded error, the measure of peer frames and
 * the `clientFrame` instantiations.
 */
#include "reverse-tunnel/flow_control.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <limits>

namespace tunnel {

namespace {

// Comparing as uint64 catches a size_t length above the limit before `send` narrows it to uint32.
common::Error checkMessageSize(size_t length) {
  if (static_cast<uint64_t>(length) > kMaxMessageSize) {
    return common::Error::WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   common::Sprintf("serialized message is too large: %d bytes > maximum %d bytes",
                                                   static_cast<uint64_t>(length), kMaxMessageSize));
  }
  return {};
}

}  // namespace

// ------------------------------------------------------------ wakeSignal

void wakeSignal::post() noexcept {
  // Only the post that turns kPending on notifies; posts made while a signal is pending fold into
  // it.
  if ((state_.fetch_or(kPending) & kPending) == 0) state_.notify_all();
}

// Clears kPending and reports whether it was set, so each signal is taken at most once.
bool wakeSignal::tryTake() noexcept { return (state_.fetch_and(~kPending) & kPending) != 0; }

bool wakeSignal::parkedUnsignalled() const noexcept { return (state_.load() & (kParked | kPending)) == kParked; }

common::Error wakeSignal::wait(const common::ContextPtr& ctx) {
  // A pending signal is taken without registering a context callback.
  if (tryTake()) return {};
  // The context's end flips a bit of the same word, so one atomic wait
  // covers both sources without a lock and without a lost wake-up.
  auto reg = ctx->OnDone([this] {
    state_.fetch_or(kInterrupted);
    state_.notify_all();
  });
  // Without a registration, the wait ends at once with the context's error.
  if (!reg) return ctx->Err();
  common::Error err;
  // `s` is the word as it stands after this fetch_or, with kParked included.
  uint32_t s = state_.fetch_or(kParked) | kParked;
  for (;;) {
    if ((s & kPending) != 0) {
      // Take the signal and leave the parked mark in one step. A failed
      // exchange has reloaded `s`.
      if (state_.compare_exchange_weak(s, s & ~(kPending | kParked))) break;
      continue;
    }
    // Looked at only after kPending, so a signal seen in the same state is taken instead.
    if ((s & kInterrupted) != 0) {
      state_.fetch_and(~kParked);
      err = ctx->Err();
      break;
    }
    // Returns once the word differs from `s`; the reload then decides again.
    state_.wait(s);
    s = state_.load();
  }
  reg->Stop();  // returns only once the callback can no longer touch state_
  // Cleared only after `Stop`, so a late callback cannot leave the bit set to cut short the next
  // `wait`.
  state_.fetch_and(~kInterrupted);
  return err;
}

// --------------------------------------------------------- defaultSender

defaultSender::defaultSender(common::ContextPtr ctx, uint32_t initialWindow, SendFunc sendFunc)
    : ctx_(std::move(ctx)), sendFunc_(std::move(sendFunc)), currentWindow_(initialWindow) {}

// With a window of 10 and a 25-byte message, a 10-byte first frame goes out and the window drops
// to 0. After an update of 20, the remaining 15 bytes go out with `first` false. `size` is 25 in
// both frames.
common::Error defaultSender::send(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (common::Error err = checkMessageSize(message.size())) return err;
  const auto size = static_cast<uint32_t>(message.size());
  std::string_view remaining = message;
  bool first = true;
  for (;;) {
    uint32_t w = currentWindow_.load();
    if (w == 0) {
      if (common::Error err = windowUpdates_.wait(ctx_)) return err;
      continue;
    }
    // Limited by the window, the remainder and kMaxChunkSize. It is 0 only for an empty message,
    // which still needs a window above 0.
    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>({w, remaining.size(), kMaxChunkSize}));
    // An update that lands between the load and here makes the exchange
    // fail; the window is then read again.
    if (!currentWindow_.compare_exchange_strong(w, w - chunk)) continue;
    if (common::Error err = sendFunc_(remaining.substr(0, chunk), size, first)) return err;
    // An empty message ends here after one 0-byte frame.
    if (chunk == remaining.size()) return {};
    remaining.remove_prefix(chunk);
    first = false;
  }
}

void defaultSender::updateWindow(uint32_t increment) {
  if (increment == 0) return;
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  uint32_t old = currentWindow_.load();
  uint32_t next;
  do {
    // Saturate rather than wrap: a wrapped count would shrink the window.
    next = old > kMax - increment ? kMax : old + increment;
  } while (!currentWindow_.compare_exchange_weak(old, next));
  // A sender parks only after reading 0, so only a rise from 0 needs to wake it.
  if (old == 0) windowUpdates_.post();
}

// --------------------------------------------------- noFlowControlSender

noFlowControlSender::noFlowControlSender(SendFunc sendFunc) : sendFunc_(std::move(sendFunc)) {}

common::Error noFlowControlSender::send(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (common::Error err = checkMessageSize(message.size())) return err;
  const auto size = static_cast<uint32_t>(message.size());
  std::string_view remaining = message;
  bool first = true;
  for (;;) {
    // An empty message also goes out as one 0-byte frame, then returns at the next check.
    const size_t chunk = std::min<size_t>(remaining.size(), kMaxChunkSize);
    if (common::Error err = sendFunc_(remaining.substr(0, chunk), size, first)) return err;
    if (chunk == remaining.size()) return {};
    remaining.remove_prefix(chunk);
    first = false;
  }
}

std::unique_ptr<sender> newSender(common::ContextPtr ctx, uint32_t initialWindow, SendFunc sendFunc) {
  return std::make_unique<defaultSender>(std::move(ctx), initialWindow, std::move(sendFunc));
}

std::unique_ptr<sender> newSenderWithoutFlowControl(SendFunc sendFunc) {
  return std::make_unique<noFlowControlSender>(std::move(sendFunc));
}

// ------------------------------------------------------------- receivers

const common::Error& errWindowExceeded() {
  // Built once; every refusal returns this same object, so callers can compare addresses.
  static const common::Error err =
      common::Error::WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED, "flow control window exceeded");
  return err;
}

// Made during start-up, so the first refusal does not build it on the
// tunnel's reader.
[[maybe_unused]] static const common::Error& kWindowExceededAtStart = errWindowExceeded();

uint64_t measureClientFrame(const clientFrame& frame) {
  // A null frame measures 0, so it takes nothing from the window.
  if (!frame) return 0;
  switch (frame->frame_case()) {
    case v1::ClientToServer::kRequestMessage:
      return frame->request_message().data().size();
    case v1::ClientToServer::kMoreRequestData:
      return frame->more_request_data().size();
    default:
      return 0;
  }
}

std::unique_ptr<receiver<clientFrame>> newReceiver(defaultReceiver<clientFrame>::MeasureFunc measure,
                                                   defaultReceiver<clientFrame>::UpdateWindowFunc updateWindow,
                                                   uint32_t initialWindow) {
  return std::make_unique<defaultReceiver<clientFrame>>(std::move(measure), std::move(updateWindow), initialWindow);
}

std::unique_ptr<receiver<clientFrame>> newReceiverWithoutFlowControl() {
  return std::make_unique<noFlowControlReceiver<clientFrame>>();
}

// These definitions match the extern declarations, so other files use these instead of
// instantiating their own.
template class defaultReceiver<clientFrame>;
template class noFlowControlReceiver<clientFrame>;

}  // namespace tunnel
