/*
 * Implements the cloud end of a tunnel that carries many calls over one gRPC stream to a robot.
 * Tunnel owns the stream plus one mutex mu_ and condition variable cv_ that every TunnelCall
 * shares; each TunnelCall holds its send queue, flow-control windows and received data. Outgoing
 * frames go through enqueueLocked into outbox_, and writeNextLocked writes them one at a time,
 * with onWriteDone starting the next. Incoming frames arrive in onReadDone and are routed by
 * stream ID to a call's acceptLocked or to raw_ for NextFrame. Blocking methods wait on cv_;
 * observers are gathered as notes and run after mu_ is released.
 */
#include "tools/cloud-sim/tunnel.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "tools/cloud-sim/frames.h"

namespace cloudsim {
namespace {

using tunnel::v1::ClientToServer;
using tunnel::v1::ServerToClient;

// Request sizes are cast to uint32_t when framed, so Send refuses anything larger than this.
constexpr uint64_t kMaxMessage = std::numeric_limits<uint32_t>::max();

common::Error tunnelEnded() { return common::Error::WithCode(14, "tunnel ended"); }

common::Error timedOut(const char* what) {
  return common::Error::WithCode(4, common::Sprintf("timed out waiting for %s", what));
}

common::Error fault(std::string text) { return common::Error::WithCode(13, std::move(text)); }

}  // namespace

common::Metadata MetadataFromFrame(const tunnel::v1::Metadata& md) {
  common::Metadata out;
  for (const auto& [key, values] : md.md()) out[key].assign(values.val().begin(), values.val().end());
  return out;
}

void MetadataToFrame(const common::Metadata& md, tunnel::v1::Metadata* out) {
  for (const auto& [key, values] : md) {
    auto& dst = (*out->mutable_md())[key];
    for (const auto& v : values) dst.add_val(v);
  }
}

// Encodes a duration as a gRPC timeout value: at most eight digits plus a unit letter, rounded up
// so the deadline is never shortened.
std::string GrpcTimeout(std::chrono::nanoseconds d) {
  struct Unit {
    char letter;
    int64_t ns;
  };
  static constexpr Unit kUnits[] = {{'n', 1},
                                    {'u', 1000},
                                    {'m', 1000000},
                                    {'S', 1000000000},
                                    {'M', 60 * int64_t{1000000000}},
                                    {'H', 3600 * int64_t{1000000000}}};
  // Tries the finest unit first and takes the first whose value fits in eight digits. For example,
  // 100000001 ns is too long in 'n', and in 'u' it becomes 100000 plus 1 for the remainder, giving
  // "100001u".
  int64_t ns = d.count();
  if (ns <= 0) return "0n";
  for (const Unit& u : kUnits) {
    int64_t value = ns / u.ns + (ns % u.ns != 0 ? 1 : 0);
    if (value <= 99999999) return std::to_string(value) + u.letter;
  }
  // Longer durations are clamped to the largest value the format can hold.
  return "99999999H";
}

// ---------------------------------------------------------------------------
// TunnelCall

TunnelCall::TunnelCall(std::shared_ptr<Tunnel> tunnel, int64_t id, const CallOptions& options,
                       std::optional<uint32_t> robotWindow)
    : tunnel_(std::move(tunnel)),
      id_(id),
      revision_(options.revision),
      maxChunk_(std::max<size_t>(options.maxChunk, 1)),
      waitLimit_(options.waitLimit),
      sendWindow_(robotWindow.value_or(0)),
      recvWindow_(options.initialWindow),
      windowKnown_(robotWindow.has_value()) {}

// Waits on the tunnel's shared condition variable until ready() holds or waitLimit_ has passed
// since entry. On timeout it tests ready() once more, so a result that arrives at the deadline
// still counts.
template <class Ready>
bool TunnelCall::waitLocked(std::unique_lock<std::mutex>& lock, Ready ready) {
  auto until = std::chrono::steady_clock::now() + waitLimit_;
  while (!ready()) {
    if (tunnel_->cv_.wait_until(lock, until) == std::cv_status::timeout) return ready();
  }
  return true;
}

// The checks run in this order, so a cancelled call reports cancellation even if the tunnel has
// also ended.
common::Error TunnelCall::sendableLocked() const {
  if (cancelled_) return common::Error::New("call cancelled");
  if (halfClosed_) return common::Error::New("call half-closed");
  if (closed_) return common::Error::New("call closed by the robot");
  if (!tunnel_->sendOpenLocked()) return tunnelEnded();
  return {};
}

common::Error TunnelCall::Send(std::string message) {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  if (common::Error err = sendableLocked()) return err;
  if (message.size() > kMaxMessage) {
    return common::Error::WithCode(8, common::Sprintf("request message of %d bytes is longer than %d bytes",
                                                      message.size(), kMaxMessage));
  }
  // Only queues the message; pumpLocked splits it into chunks as maxChunk_ and the robot's window
  // allow, so a successful return does not mean anything was written.
  pending_.push_back(Pending{std::move(message), 0, false});
  tunnel_->pumpLocked(*this, shared_from_this());
  return {};
}

common::Error TunnelCall::HalfClose() {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  if (common::Error err = sendableLocked()) return err;
  // Setting this first makes any later Send fail. The marker joins pending_ behind the queued
  // data, so the half-close frame leaves only after all of it.
  halfClosed_ = true;
  pending_.push_back(Pending{std::string(), 0, true});
  tunnel_->pumpLocked(*this, shared_from_this());
  return {};
}

common::Error TunnelCall::Cancel() {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  // Cancelling twice, or after the robot has closed the call, does nothing and reports no error.
  if (closed_ || cancelled_) return {};
  if (!tunnel_->sendOpenLocked()) return tunnelEnded();
  cancelled_ = true;
  // Unsent request data is dropped, and the cancel frame is queued directly, so no flow-control
  // window holds it back.
  pending_.clear();
  tunnel_->enqueueLocked(CancelFrame(id_), shared_from_this());
  return {};
}

common::Error TunnelCall::Flush() {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  // unwritten_ counts frames queued or in flight for this call, so both conditions mean every
  // request frame has finished writing.
  auto sent = [this] { return pending_.empty() && unwritten_ == 0; };
  if (!waitLocked(lock, [&] { return sent() || !tunnel_->sendOpenLocked(); })) return timedOut("the requests to be sent");
  // If sending stopped first, the remaining data can never go out, so this reports the tunnel as
  // ended rather than as flushed.
  return sent() ? common::Error() : tunnelEnded();
}

bool TunnelCall::AllSent() const {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  return (pending_.empty() && unwritten_ == 0) || !tunnel_->sendOpenLocked();
}

void TunnelCall::SetObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  observer_ = std::move(observer);
}

bool TunnelCall::takeWindowLocked(size_t n) {
  // Only revision 1 uses flow control; other revisions accept any amount of response data.
  if (revision_ != 1) return true;
  if (n > recvWindow_) {
    // Data beyond the window is discarded and a fault is queued in its place, so the reader sees
    // the error in order after the data it already had.
    incoming_.push_back(Incoming::Fault(fault(common::Sprintf(
        "robot sent %d bytes of response data with %d left in the call's window", n, recvWindow_))));
    return false;
  }
  recvWindow_ -= n;
  return true;
}

void TunnelCall::acceptLocked(ServerToClient& frame) {
  switch (frame.frame_case()) {
    case ServerToClient::kResponseHeaders:
      if (headers_) {
        incoming_.push_back(Incoming::Fault(fault("robot sent response headers twice")));
      } else {
        headers_ = MetadataFromFrame(frame.response_headers());
      }
      break;
    case ServerToClient::kResponseMessage: {
      auto* m = frame.mutable_response_message();
      if (takeWindowLocked(m->data().size())) {
        incoming_.push_back(Incoming{true, m->size(), std::move(*m->mutable_data()), {}});
      }
      break;
    }
    case ServerToClient::kMoreResponseData:
      if (takeWindowLocked(frame.more_response_data().size())) {
        incoming_.push_back(Incoming{false, 0, std::move(*frame.mutable_more_response_data()), {}});
      }
      break;
    case ServerToClient::kCloseStream:
      closed_ = true;
      // Without a status in the frame, end_.status keeps its previous value.
      if (frame.close_stream().has_status()) end_.status = frame.close_stream().status();
      end_.trailers = MetadataFromFrame(frame.close_stream().response_trailers());
      // Request data not yet sent is dropped, so Flush and AllSent no longer wait for it.
      pending_.clear();  // the robot has forgotten the call
      break;
    case ServerToClient::kWindowUpdate:
      // Added credit takes effect through routeLocked, which calls pumpLocked after this frame.
      if (revision_ == 1) sendWindow_ += frame.window_update();
      break;
    default:
      incoming_.push_back(
          Incoming::Fault(fault(common::Sprintf("robot sent a frame of kind %d on the call", int(frame.frame_case())))));
      break;
  }
}

// Returns nullopt when the caller must wait, and otherwise a message or an error. A fault, the end
// of the call and a protocol error are all stored in recvErr_, so every later call repeats them; a
// tunnel that ended is not stored.
std::optional<common::Result<std::string>> TunnelCall::recvReadyLocked() {
  if (recvErr_) return common::Result<std::string>(recvErr_);
  while (!incoming_.empty()) {
    Incoming in = std::move(incoming_.front());
    incoming_.pop_front();
    if (in.fault) {
      recvErr_ = in.fault;
      return common::Result<std::string>(recvErr_);
    }
    size_t n = in.data.size();
    // Window credit goes back to the robot only when the reader consumes data, not when it
    // arrives, so a reader that stops calling Recv makes the robot stop sending. The update
    // carries no call, so Flush does not wait for it.
    if (revision_ == 1 && n > 0) {
      recvWindow_ += n;
      if (!closed_ && tunnel_->sendOpenLocked()) {
        tunnel_->enqueueLocked(WindowUpdateFrame(id_, static_cast<uint32_t>(n)), nullptr);
      }
    }
    if (in.envelope) {
      if (assembling_) {
        recvErr_ = fault(common::Sprintf("robot started a response message before the previous one was complete (%d/%d)",
                                         assembly_.size(), expected_));
        return common::Result<std::string>(recvErr_);
      }
      assembling_ = true;
      // The envelope announces the whole message size. For example, an envelope of size 10
      // carrying 4 bytes, then 6 bytes of more data, makes assembly_ 10 bytes long and returns it;
      // an envelope of size 0 with no data returns an empty message at once.
      expected_ = in.size;
      assembly_ = std::move(in.data);
    } else {
      if (!assembling_) {
        recvErr_ = fault("robot sent response data without a message envelope");
        return common::Result<std::string>(recvErr_);
      }
      assembly_ += in.data;
    }
    if (assembly_.size() > expected_) {
      recvErr_ = fault("robot sent more response data than its envelope announced");
      return common::Result<std::string>(recvErr_);
    }
    if (assembly_.size() == expected_) {
      assembling_ = false;
      return common::Result<std::string>(std::exchange(assembly_, std::string()));
    }
  }
  // Reached only after every queued piece has been consumed, so data that arrived before the close
  // is still delivered before EOF.
  if (closed_) {
    recvErr_ = assembling_ ? fault("call closed in the middle of a response message") : common::ErrEOF();
    return common::Result<std::string>(recvErr_);
  }
  if (tunnel_->readEnded_) return common::Result<std::string>(tunnelEnded());
  return std::nullopt;
}

std::optional<common::Result<CallEnd>> TunnelCall::endLocked() const {
  // A call's own close is checked first, so its status and trailers stay readable after the tunnel
  // ends.
  if (closed_) return common::Result<CallEnd>(end_);
  if (tunnel_->readEnded_) return common::Result<CallEnd>(tunnelEnded());
  return std::nullopt;
}

std::optional<common::Metadata> TunnelCall::TryHeaders() const {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  return headers_;
}

std::optional<common::Result<std::string>> TunnelCall::TryRecv() {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  return recvReadyLocked();
}

std::optional<common::Result<CallEnd>> TunnelCall::TryFinish() const {
  std::lock_guard<std::mutex> lock(tunnel_->mu_);
  return endLocked();
}

common::Result<common::Metadata> TunnelCall::Headers() {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  if (!waitLocked(lock, [this] { return headers_ || closed_ || tunnel_->readEnded_; })) {
    return timedOut("the response headers");
  }
  if (headers_) return *headers_;
  if (closed_) return common::Error::New("call closed without response headers");
  return tunnelEnded();
}

common::Result<std::string> TunnelCall::Recv() {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  std::optional<common::Result<std::string>> out;
  // The predicate stores each result in out; waitLocked runs it one last time on timeout, so out
  // holds the latest result whenever it returns true.
  if (!waitLocked(lock, [&] { return (out = recvReadyLocked()).has_value(); })) return timedOut("a response message");
  return std::move(*out);
}

common::Result<CallEnd> TunnelCall::Finish() {
  std::unique_lock<std::mutex> lock(tunnel_->mu_);
  std::optional<common::Result<CallEnd>> out;
  if (!waitLocked(lock, [&] { return (out = endLocked()).has_value(); })) return timedOut("the call's end");
  return std::move(*out);
}

// ---------------------------------------------------------------------------
// Tunnel

Tunnel::Tunnel(int64_t id, common::Metadata requestMetadata, std::vector<std::string> negotiate,
               std::shared_ptr<TunnelStream> stream)
    : id_(id),
      requestMetadata_(std::move(requestMetadata)),
      negotiate_(std::move(negotiate)),
      stream_(std::move(stream)) {}

Tunnel::~Tunnel() = default;

// Issues the first read; after that onReadDone issues each next read itself.
void Tunnel::start() {
  std::lock_guard<std::mutex> lock(mu_);
  reading_ = true;
  stream_->Read();
}

// While corks_ is above zero writeNextLocked writes nothing, so frames build up in outbox_ and
// leave back to back once the last uncork runs.
void Tunnel::cork() {
  std::lock_guard<std::mutex> lock(mu_);
  ++corks_;
}

void Tunnel::uncork() {
  std::lock_guard<std::mutex> lock(mu_);
  --corks_;
  // The finish check is repeated here because a finish requested while corked may be waiting on
  // the queued frames.
  writeNextLocked();
  maybeFinishLocked();
}

std::string Tunnel::Hostname() const {
  auto it = requestMetadata_.find("hostname");
  return it == requestMetadata_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::optional<tunnel::v1::Settings> Tunnel::Settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

std::optional<tunnel::v1::Settings> Tunnel::WaitSettings(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // On timeout, or once reading has ended without settings, this returns nullopt.
  cv_.wait_for(lock, limit, [this] { return settings_ || readEnded_; });
  return settings_;
}

common::Result<std::shared_ptr<TunnelCall>> Tunnel::OpenCall(const CallOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!sendOpenLocked() || readEnded_) return tunnelEnded();
  while (calls_.count(nextId_) != 0 || rawIds_.count(nextId_) != 0) ++nextId_;
  int64_t id = nextId_++;
  // A robot told that we accept settings sends them first; its window is
  // only known once they are here.
  std::optional<uint32_t> window;
  if (settings_) {
    window = settings_->initial_window_size();
  } else if (negotiate_.empty() || negotiate_.front() != "on") {
    window = kDefaultRobotWindow;
  }
  std::shared_ptr<TunnelCall> call(new TunnelCall(shared_from_this(), id, options, window));
  calls_[id] = call;
  // The new-stream frame is counted against the call, so Flush also waits for it to be written.
  enqueueLocked(NewStreamFrame(id, options.method, options.revision, options.initialWindow,
                               options.headers.empty() ? std::nullopt : std::optional(options.headers)),
                call);
  return call;
}

common::Result<Reply> Tunnel::Unary(const CallOptions& options, std::string request) {
  std::vector<std::string> requests;
  requests.push_back(std::move(request));
  return Streaming(options, std::move(requests));
}

common::Result<Reply> Tunnel::Streaming(const CallOptions& options, std::vector<std::string> requests) {
  std::shared_ptr<TunnelCall> opened;
  {
    // The opening frames leave together.
    cork();
    // The guard uncorks on every return path, including the early error returns, so an error
    // cannot leave the tunnel corked.
    struct uncorkOnExit {
      Tunnel& tunnel;
      ~uncorkOnExit() { tunnel.uncork(); }
    } uncork{*this};
    auto open = OpenCall(options);
    if (!open) return open.error();
    opened = std::move(*open);
    // A call that the robot has closed already (a refusal) or a tunnel that
    // has ended is reported by Finish below; any other refusal to send is ours.
    auto sendFailed = [&opened](const common::Error& err) { return err && !opened->TryFinish(); };
    for (auto& r : requests) {
      if (common::Error err = opened->Send(std::move(r)); sendFailed(err)) return err;
    }
    if (common::Error err = opened->HalfClose(); sendFailed(err)) return err;
  }
  TunnelCall& call = *opened;
  Reply reply;
  for (;;) {
    auto message = call.Recv();
    if (!message) {
      // EOF marks a normal close after the last message; any other error, including a tunnel that
      // ended, ends the whole exchange.
      if (common::Is(message.error(), common::ErrEOF())) break;
      return message.error();
    }
    reply.messages.push_back(std::move(*message));
  }
  auto end = call.Finish();
  if (!end) return end.error();
  // Copies the status and trailers into the CallEnd part of the reply.
  static_cast<CallEnd&>(reply) = std::move(*end);
  reply.headers = call.TryHeaders();
  return reply;
}

common::Error Tunnel::SendFrame(ClientToServer frame) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!sendOpenLocked()) return tunnelEnded();
  // Records the ID so OpenCall never assigns it, and the frame carries no call, so no call's
  // unwritten_ count covers it.
  if (frame.has_new_stream()) rawIds_.insert(frame.stream_id());
  enqueueLocked(std::move(frame), nullptr);
  return {};
}

common::Result<ServerToClient> Tunnel::NextFrame(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !raw_.empty() || readEnded_; })) return timedOut("a frame");
  // Frames received before reading ended are still handed out; the end is reported only when raw_
  // is empty.
  if (raw_.empty()) return tunnelEnded();
  ServerToClient frame = std::move(raw_.front());
  raw_.pop_front();
  return frame;
}

void Tunnel::PauseReading() {
  std::lock_guard<std::mutex> lock(mu_);
  // A read already in flight still completes and is routed; only the next read is held back.
  paused_ = true;
}

void Tunnel::ResumeReading() {
  std::lock_guard<std::mutex> lock(mu_);
  paused_ = false;
  // Issues a read only when none is outstanding, so pausing and resuming again cannot start two
  // reads at once.
  if (!reading_ && !readEnded_ && !finishIssued_ && stream_ != nullptr) {
    reading_ = true;
    stream_->Read();
  }
}

void Tunnel::End(grpc::Status status) {
  Notes notes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once a finish is wanted, whether from an earlier End, a robot close or a cancel, this call
    // does nothing and the first status stands.
    if (finishWanted_) return;
    // Marks the end as coming from this side, so onDone reports it as ended by the cloud.
    endRequested_ = true;
    wantFinishLocked(std::move(status), notes);
    cv_.notify_all();
  }
  // Observers run after the lock is released, because they may call back into the tunnel or a
  // call, which would block on mu_.
  run(notes);
}

bool Tunnel::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !readEnded_ && sendOpenLocked();
}

bool Tunnel::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

common::Error Tunnel::EndReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return endReason_;
}

bool Tunnel::WaitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return ended_; });
}

// --- stream events ---

void Tunnel::onReadDone(bool ok, ServerToClient& frame) {
  Notes notes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reading_ = false;
    if (!ok) {
      // The robot has closed its side (or the stream broke): the tunnel is
      // over, so finish ours once the queued frames are out.
      readEnded_ = true;
      // Status OK is used here without setting endRequested_, so onDone reports the robot as the
      // one that closed.
      wantFinishLocked(grpc::Status::OK, notes);
    } else {
      routeLocked(frame, notes);
      if (!paused_ && !finishIssued_ && stream_ != nullptr) {
        reading_ = true;
        // The next read is issued from the completion of the previous one, so at most one read is
        // outstanding at a time.
        stream_->Read();
      }
    }
    cv_.notify_all();
  }
  run(notes);
}

void Tunnel::onWriteDone(bool ok) {
  Notes notes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    // Only `Flush` waits for writes: it cares once a call has nothing left
    // to write or the writes have broken. Waking the other waiters for
    // nothing would take the lock from this thread while it writes on.
    bool wake = false;
    if (writingCall_ != nullptr) {
      // wake becomes true only when this call's last queued frame has been written, which is the
      // moment a waiting Flush can finish.
      wake = --writingCall_->unwritten_ == 0;
      if (writingCall_->observer_) notes.push_back(writingCall_->observer_);
      writingCall_.reset();
    }
    // Only the first failed write wakes everyone. From then on writeNextLocked writes nothing and
    // maybeFinishLocked finishes without waiting for the rest of outbox_.
    if (!ok && !writeBroken_) {
      writeBroken_ = true;
      wake = true;
      notifyAllCallsLocked(notes);
    }
    writeNextLocked();
    maybeFinishLocked();
    if (wake) cv_.notify_all();
  }
  run(notes);
}

void Tunnel::onCancel() {
  Notes notes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    writeBroken_ = true;
    // Also makes writeNextLocked stop issuing writes.
    finishIssued_ = true;  // a cancelled stream takes no finish
    wantFinishLocked(grpc::Status::CANCELLED, notes);
    cv_.notify_all();
  }
  run(notes);
}

void Tunnel::onDone(bool cancelled) {
  Notes notes;
  std::map<int64_t, std::shared_ptr<TunnelCall>> calls;
  std::shared_ptr<TunnelStream> stream;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Runs only once; later completions return here.
    if (ended_) return;
    // The stream and the calls go into locals that are destroyed after run(notes) and after mu_ is
    // released.
    stream.swap(stream_);
    readEnded_ = true;
    writeBroken_ = true;
    ended_ = true;
    // The reason follows who began the end: an End call, a cancellation reported here or by
    // onCancel, or otherwise the robot.
    if (endRequested_) {
      endReason_ = finishStatus_.ok() ? common::Error::New("ended by the cloud")
                                      : common::Error::New(common::Sprintf("ended by the cloud with code %d: %s",
                                                                           int(finishStatus_.error_code()),
                                                                           finishStatus_.error_message()));
    } else if (cancelled || cancelled_) {
      endReason_ = common::Error::New("tunnel cancelled");
    } else {
      endReason_ = common::Error::New("robot closed the tunnel");
    }
    notifyAllCallsLocked(notes);
    // The calls and the queued frames refer back to the tunnel: let go of
    // them so that nothing keeps the other alive.
    calls.swap(calls_);
    dropOutboxLocked();
    writingCall_.reset();
    cv_.notify_all();
  }
  run(notes);
}

// --- under mu_ ---

void Tunnel::routeLocked(ServerToClient& frame, Notes& notes) {
  // Only the first settings frame is stored. Every settings frame, the first included, then goes
  // to raw_, because it is routed as if it belonged to no call.
  if (frame.has_settings() && !settings_) {
    settings_ = frame.settings();
    for (const auto& [id, call] : calls_) {
      if (call->windowKnown_) continue;
      call->windowKnown_ = true;
      // Only calls opened without a known window get the robot's initial window here; the others
      // keep the window they already have.
      call->sendWindow_ = settings_->initial_window_size();
      pumpLocked(*call, call);
      if (call->observer_) notes.push_back(call->observer_);
    }
  }
  auto it = frame.has_settings() ? calls_.end() : calls_.find(frame.stream_id());
  // Frames for IDs with no open call, including IDs from SendFrame and calls already closed, are
  // kept for NextFrame.
  if (it == calls_.end()) {
    raw_.push_back(std::move(frame));
    return;
  }
  std::shared_ptr<TunnelCall> call = it->second;
  call->acceptLocked(frame);
  if (call->closed_) {
    // A closed call leaves calls_, so later frames with its ID go to raw_.
    calls_.erase(it);
  } else {
    pumpLocked(*call, call);  // a window update may let more request data out
  }
  if (call->observer_) notes.push_back(call->observer_);
}

void Tunnel::enqueueLocked(ClientToServer frame, const std::shared_ptr<TunnelCall>& call) {
  // Each frame counted here is taken off the count again in onWriteDone or dropOutboxLocked.
  if (call != nullptr) ++call->unwritten_;
  outbox_.push_back(Outgoing{std::move(frame), call});
  writeNextLocked();
}

// Sends as much of the call's queue as flow control allows. For example, a 10-byte revision-1
// message with maxChunk_ 4 and a window of 6 goes out as 4 bytes, then 2 bytes (the window is now
// 0), then waits for a window update for the last 4.
void Tunnel::pumpLocked(TunnelCall& c, const std::shared_ptr<TunnelCall>& self) {
  while (!c.pending_.empty() && sendOpenLocked()) {
    TunnelCall::Pending& p = c.pending_.front();
    // A half-close marker needs no window, and it is only reached once every message queued before
    // it has been sent.
    if (p.halfClose) {
      enqueueLocked(HalfCloseFrame(c.id_), self);
      c.pending_.pop_front();
      continue;
    }
    size_t remaining = p.data.size() - p.offset;
    uint64_t chunk = std::min(remaining, c.maxChunk_);
    if (c.revision_ == 1 && !c.windowKnown_) break;  // the robot's settings are due
    if (c.revision_ == 1) chunk = std::min(chunk, c.sendWindow_);
    // An empty message has nothing remaining, so it still goes out as a zero-size envelope and is
    // then removed.
    if (chunk == 0 && remaining > 0) break;  // wait for the robot's window update
    std::string piece = p.data.substr(p.offset, chunk);
    // Only the first piece carries the envelope with the full message size; the rest follow as
    // more request data.
    ClientToServer frame = p.offset == 0
                               ? RequestMessageFrame(c.id_, static_cast<uint32_t>(p.data.size()), std::move(piece))
                               : MoreRequestDataFrame(c.id_, std::move(piece));
    if (c.revision_ == 1) c.sendWindow_ -= chunk;
    p.offset += chunk;
    enqueueLocked(std::move(frame), self);
    if (p.offset == p.data.size()) c.pending_.pop_front();
  }
}

void Tunnel::writeNextLocked() {
  // Only one write is in flight at a time; onWriteDone clears writing_ and calls this again.
  if (writing_ || corks_ > 0 || outbox_.empty() || stream_ == nullptr || writeBroken_ || finishIssued_) return;
  writing_ = true;
  // The frame's call is kept so onWriteDone can lower its unwritten_ count.
  writingCall_ = std::move(outbox_.front().call);
  ClientToServer frame = std::move(outbox_.front().frame);
  outbox_.pop_front();
  // Frames queued together leave in one write.
  stream_->Write(std::move(frame), !outbox_.empty());
}

void Tunnel::wantFinishLocked(grpc::Status status, Notes& notes) {
  if (!finishWanted_) {
    finishWanted_ = true;
    // The first status wins; later requests only retry the finish and notify the calls.
    finishStatus_ = std::move(status);
  }
  maybeFinishLocked();
  notifyAllCallsLocked(notes);  // their sends fail from now on
}

void Tunnel::maybeFinishLocked() {
  // A finish is never issued while a write is outstanding; onWriteDone calls this again once that
  // write completes.
  if (!finishWanted_ || finishIssued_ || stream_ == nullptr || writing_) return;
  if (!outbox_.empty() && !writeBroken_) return;  // a clean end writes what was queued first
  finishIssued_ = true;
  // Whatever is still queued at this point cannot be written, and it is removed so each call's
  // unwritten_ returns to zero.
  dropOutboxLocked();
  stream_->Finish(finishStatus_);
}

void Tunnel::dropOutboxLocked() {
  for (Outgoing& o : outbox_) {
    if (o.call != nullptr) --o.call->unwritten_;
  }
  outbox_.clear();
}

void Tunnel::notifyAllCallsLocked(Notes& notes) {
  for (const auto& [id, call] : calls_) {
    if (call->observer_) notes.push_back(call->observer_);
  }
}

// Called without mu_ held, and it runs copies of the observers, so an observer can lock mu_ or
// replace itself.
void Tunnel::run(const Notes& notes) {
  for (const auto& note : notes) note();
}

}  // namespace cloudsim
