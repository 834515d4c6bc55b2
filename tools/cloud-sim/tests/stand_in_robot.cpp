/*
 * Runs the robot's end of the reverse tunnel for tests. The constructor opens the stream with the
 * robot's metadata and starts a reader thread on run(). run() waits for the peer's initial
 * metadata, may send a settings frame, then records each frame and passes it to handle(), all
 * under mu_. handle() keeps one Call per stream id in calls_: takeData() reassembles request
 * messages and keeps the receive window, and flush() echoes finished messages in chunks, then
 * closes a half-closed call. The public accessors take the same mutex and wait on cv_, which the
 * reader notifies after every change.
 */
#include "tools/cloud-sim/tests/stand_in_robot.h"

#include <algorithm>

#include "tools/cloud-sim/tunnel.h"

namespace cloudsim::testing {
namespace {

using tunnel::v1::ClientToServer;
using tunnel::v1::ServerToClient;

// Largest data payload of one response frame; a 40000-byte echo under revision 0 goes out as
// 16384, 16384 and 7232 bytes.
constexpr size_t kChunk = 16384;
// Upper bound on each wait in Negotiate, WaitFrames and WaitStatus.
constexpr auto kLimit = std::chrono::seconds(30);

// False when tail is longer than s, so a short method name never matches; "/echo.Echo/Refuse" ends
// with "/Refuse".
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

StandInRobot::StandInRobot(const std::string& target, Options options,
                           const std::shared_ptr<grpc::ChannelCredentials>& creds)
    : options_(options) {
  // The metadata below must be added to ctx_ before OpenReverseTunnel, because it is sent when the
  // stream opens.
  stub_ = tunnel::v1::TunnelService::NewStub(grpc::CreateChannel(target, creds));
  ctx_.AddMetadata("hostname", kRobotHostname);
  ctx_.AddMetadata("services", "{}");
  ctx_.AddMetadata("boardtype", "BOARD_AI");
  ctx_.AddMetadata("tunnel-negotiate", "on");
  stream_ = stub_->OpenReverseTunnel(&ctx_);
  // Started last, so run() finds stream_ already set.
  reader_ = std::thread([this] { run(); });
}

StandInRobot::~StandInRobot() {
  // Cancelling makes the reader's pending Read fail, so run() leaves its loop, calls Finish and
  // returns, and the join can complete.
  ctx_.TryCancel();
  reader_.join();
}

void StandInRobot::run() {
  // Blocks until the peer answers, so it runs outside the lock.
  stream_->WaitForInitialMetadata();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Keeps every "tunnel-negotiate" value in order; settings go out only when the first is
    // exactly "on", so {"ON"} and {"off", "on"} get none.
    for (const auto& [key, value] : ctx_.GetServerInitialMetadata()) {
      if (key == "tunnel-negotiate") negotiate_.emplace_back(value.data(), value.size());
    }
    headersSeen_ = true;
    if (!negotiate_.empty() && negotiate_.front() == "on") {
      ServerToClient settings;
      // Stream id -1 marks the frame as belonging to the whole tunnel rather than to one call.
      settings.set_stream_id(-1);
      settings.mutable_settings()->add_supported_protocol_revisions(tunnel::v1::REVISION_ZERO);
      settings.mutable_settings()->add_supported_protocol_revisions(tunnel::v1::REVISION_ONE);
      settings.mutable_settings()->set_initial_window_size(options_.window);
      write(settings);
      // Calls opened from now on start with this receive window; without settings it stays 65536.
      callWindow_ = options_.window;
    }
    // Set even when no value came, so Negotiate() returns an empty list at once instead of waiting
    // out kLimit.
    cv_.notify_all();
  }
  ClientToServer frame;
  while (stream_->Read(&frame)) {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before handling, so Frames() also shows frames for unknown ids and of unknown
    // kinds.
    frames_.push_back(frame);
    handle(frame);
    cv_.notify_all();
  }
  // Read fails once the peer ends the stream or ctx_ is cancelled; the final status is what
  // WaitStatus() returns.
  grpc::Status status = stream_->Finish();
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  cv_.notify_all();
}

void StandInRobot::handle(const ClientToServer& frame) {
  int64_t id = frame.stream_id();
  if (frame.has_new_stream()) {
    const auto& ns = frame.new_stream();
    // A refused call gets only a close with code 12: no headers and no Call entry, so its later
    // frames are dropped at the lookup below.
    if (endsWith(ns.method_name(), "/Refuse")) {
      close(id, 12, "refused", {});
      return;
    }
    Call call;
    call.revision = ns.protocol_revision();
    // window is what the peer may still send, taken from callWindow_ at open time; peerWindow is
    // what the peer granted in its new_stream.
    call.window = callWindow_;
    call.peerWindow = ns.initial_window_size();
    call.hang = endsWith(ns.method_name(), "/Hang");
    call.headers = MetadataFromFrame(ns.request_headers());
    calls_[id] = std::move(call);
    return;
  }
  auto it = calls_.find(id);
  // Frames for unknown or already closed ids change nothing.
  if (it == calls_.end()) return;
  Call& call = it->second;
  switch (frame.frame_case()) {
    case ClientToServer::kRequestMessage:
      // An envelope starts a new message of `expected` bytes; its first data travels in the same
      // frame.
      call.assembling = true;
      call.expected = frame.request_message().size();
      call.buffer.clear();
      takeData(id, call, frame.request_message().data());
      break;
    case ClientToServer::kMoreRequestData:
      takeData(id, call, frame.more_request_data());
      break;
    case ClientToServer::kHalfClose:
      call.halfClosed = true;
      break;
    case ClientToServer::kWindowUpdate:
      call.peerWindow += frame.window_update();
      break;
    case ClientToServer::kCancel:
      // Headers still go out first if none were sent; queued echoes are dropped when the call is
      // erased.
      sendHeaders(id, call);
      close(id, 2, "context canceled", {});
      calls_.erase(it);
      return;
    default:
      // Other kinds, such as an unset frame, skip the flush.
      return;
  }
  // Runs after every frame, since new data or a window update may let queued echoes move; the call
  // is erased once it has closed.
  if (flush(id, call)) calls_.erase(it);
}

void StandInRobot::takeData(int64_t id, Call& call, const std::string& data) {
  received_[id] += data.size();
  if (call.revision == 1) {
    // Bytes beyond the window are counted, not rejected, and the window stops at 0 instead of
    // wrapping: window 1000 and 1200 bytes give 200 violations and window 0.
    if (data.size() > call.window) {
      violations_ += data.size() - call.window;
      call.window = 0;
    } else {
      call.window -= data.size();
    }
    // With grant on, the bytes are given back at once and the window returns to its previous
    // value; with grant off it only shrinks until Grant() raises it.
    if (options_.grant && !data.empty()) {
      ServerToClient update;
      update.set_stream_id(id);
      update.set_window_update(static_cast<uint32_t>(data.size()));
      write(update);
      call.window += data.size();
    }
  }
  call.buffer += data;
  // An empty message (expected 0) completes on its envelope frame; a Hang call's messages are
  // discarded, so nothing is ever echoed.
  if (call.assembling && call.buffer.size() == call.expected) {
    call.assembling = false;
    if (!call.hang) call.out.emplace_back(std::move(call.buffer), 0);
    call.buffer.clear();
  }
}

bool StandInRobot::flush(int64_t id, Call& call) {
  if (call.hang) return false;
  while (!call.out.empty()) {
    auto& [message, sent] = call.out.front();
    // Capped by kChunk and, under revision 1, by peerWindow: a 200000-byte echo with peerWindow
    // 3000 sends 3000 bytes, then waits for window updates.
    uint64_t chunk = std::min(message.size() - sent, kChunk);
    if (call.revision == 1) chunk = std::min(chunk, call.peerWindow);
    // An empty echo has chunk 0 but sent equals its size, so it still goes out as an envelope of
    // size 0.
    if (chunk == 0 && sent < message.size()) return false;  // waits for the peer's window
    sendHeaders(id, call);
    ServerToClient frame;
    frame.set_stream_id(id);
    // The first frame carries the envelope with the full size; later frames carry only
    // continuation data.
    if (sent == 0) {
      frame.mutable_response_message()->set_size(static_cast<uint32_t>(message.size()));
      frame.mutable_response_message()->set_data(message.substr(0, chunk));
    } else {
      frame.set_more_response_data(message.substr(sent, chunk));
    }
    write(frame);
    if (call.revision == 1) call.peerWindow -= chunk;
    sent += chunk;
    if (sent == message.size()) call.out.pop_front();
  }
  // The call closes only after the peer has half-closed and every echo is sent, with code 0 and
  // the "echo-trailer" trailer.
  if (!call.halfClosed) return false;
  sendHeaders(id, call);
  close(id, 0, "", {{"echo-trailer", {"done"}}});
  return true;
}

// Sends the call's own request headers back as response headers, at most once per call.
void StandInRobot::sendHeaders(int64_t id, Call& call) {
  if (call.sentHeaders) return;
  call.sentHeaders = true;
  ServerToClient frame;
  frame.set_stream_id(id);
  MetadataToFrame(call.headers, frame.mutable_response_headers());
  write(frame);
}

void StandInRobot::close(int64_t id, int code, const std::string& message, const common::Metadata& trailers) {
  ServerToClient frame;
  frame.set_stream_id(id);
  auto* close = frame.mutable_close_stream();
  MetadataToFrame(trailers, close->mutable_response_trailers());
  // Code 0 leaves the status unset; the trailers field is filled even when empty.
  if (code != 0) {
    close->mutable_status()->set_code(code);
    close->mutable_status()->set_message(message);
  }
  write(frame);
}

// Every caller holds mu_, so writes on the stream never overlap.
void StandInRobot::write(const ServerToClient& frame) { stream_->Write(frame); }

std::vector<std::string> StandInRobot::Negotiate() {
  std::unique_lock<std::mutex> lock(mu_);
  // After kLimit without headers, returns whatever was gathered, which is then empty.
  cv_.wait_for(lock, kLimit, [this] { return headersSeen_; });
  return negotiate_;
}

std::vector<ClientToServer> StandInRobot::Frames() {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

uint64_t StandInRobot::Received(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown id gets a zero entry and returns 0.
  return received_[id];
}

uint64_t StandInRobot::Violations() {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

bool StandInRobot::WaitFrames(const std::function<bool(const std::vector<ClientToServer>&)>& done) {
  std::unique_lock<std::mutex> lock(mu_);
  // `done` is evaluated under mu_ after each notification; false means it still did not hold after
  // kLimit.
  return cv_.wait_for(lock, kLimit, [&] { return done(frames_); });
}

void StandInRobot::Grant(int64_t id, uint32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(id);
  // The local window grows only if the call is still open, but the update frame is sent
  // regardless.
  if (it != calls_.end()) it->second.window += n;
  ServerToClient update;
  update.set_stream_id(id);
  update.set_window_update(n);
  write(update);
}

void StandInRobot::SendRaw(const ServerToClient& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  write(frame);
}

void StandInRobot::CloseSend() {
  std::lock_guard<std::mutex> lock(mu_);
  // Half-closes the robot's writing side; once the peer ends the stream, run() records the status.
  stream_->WritesDone();
}

std::optional<grpc::Status> StandInRobot::WaitStatus() {
  std::unique_lock<std::mutex> lock(mu_);
  // Empty if the stream has not finished within kLimit.
  cv_.wait_for(lock, kLimit, [this] { return status_.has_value(); });
  return status_;
}

}  // namespace cloudsim::testing
