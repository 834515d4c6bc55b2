#include "reverse-tunnel/reverse_server.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "reverse-tunnel/protocol.h"
#include "reverse-tunnel/tunnel_server.h"

namespace tunnel {

namespace {

constexpr int kInternal = 13;
constexpr int kUnavailable = 14;

// The stream id that no decoded frame has: see Recv.
constexpr int64_t kNoFrameMark = std::numeric_limits<int64_t>::min();

common::Metadata toMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  common::Metadata out;
  // Values of one key stay in the order received.
  for (const auto& [key, value] : md) out[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  return out;
}

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The peer accepts settings when the first value of "tunnel-negotiate" in
// its response headers is exactly "on".
bool clientAcceptsSettings(const common::Metadata& header) {
  auto it = header.find(std::string(kNegotiateKey));
  return it != header.end() && !it->second.empty() && it->second.front() == kNegotiateValue;
}

}  // namespace

// -------------------------------------- threadSafeOpenReverseTunnelClient

threadSafeOpenReverseTunnelClient::threadSafeOpenReverseTunnelClient(common::ContextPtr ctx,
                                                                     std::unique_ptr<grpc::ClientContext> cc,
                                                                     const opener& open)
    : ctx_(std::move(ctx)), cc_(std::move(cc)) {
  grpc::ClientContext* call = cc_.get();
  cancelOnDone_ = ctx_->OnDone([call] { call->TryCancel(); });
  if (!cancelOnDone_) cc_->TryCancel();
  stream_ = open(cc_.get());
}

threadSafeOpenReverseTunnelClient::~threadSafeOpenReverseTunnelClient() {
  // Waits for a running callback, which touches the call context.
  if (cancelOnDone_) cancelOnDone_->Stop();
  stream_.reset();
}

common::Error threadSafeOpenReverseTunnelClient::CloseSend() {
  std::lock_guard<std::mutex> lock(sendMu_);
  // The runtime allows one half-close per call.
  if (closed_) return {};
  closed_ = true;
  return stream_->WritesDone() ? common::Error() : common::ErrEOF();
}

common::ContextPtr threadSafeOpenReverseTunnelClient::Context() { return ctx_; }

common::Result<common::Metadata> threadSafeOpenReverseTunnelClient::Header() {
  std::lock_guard<std::mutex> lock(recvMu_);
  if (!headersAwaited_) {
    stream_->WaitForInitialMetadata();
    headersAwaited_ = true;
  }
  // The runtime does not report a failed wait; an ended context is the
  // failure that the caller can tell apart from headers.
  if (common::Error err = ctx_->Err()) return err;
  return toMetadata(cc_->GetServerInitialMetadata());
}

common::Result<std::unique_ptr<v1::ClientToServer>> threadSafeOpenReverseTunnelClient::Recv() {
  std::lock_guard<std::mutex> lock(recvMu_);
  if (recvErr_) return recvErr_;
  auto frame = std::make_unique<v1::ClientToServer>();
  // Decoding clears the frame first, so a frame that still carries this
  // mark after a failed read received no message at all.
  frame->set_stream_id(kNoFrameMark);
  headersAwaited_ = true;  // a read receives the headers first
  if (stream_->Read(frame.get())) return frame;
  // A frame arrived that does not decode (a string that is not UTF-8, say).
  // The runtime leaves the call open then, and its Finish would wait for a
  // peer that may never end the call: end it here.
  const bool undecodable = frame->stream_id() != kNoFrameMark;
  if (undecodable) cc_->TryCancel();
  // The call is over; its status tells how. The runtime's Finish may not
  // overlap a send.
  grpc::Status status;
  {
    std::lock_guard<std::mutex> send(sendMu_);
    status = stream_->Finish();
  }
  if (undecodable) {
    recvErr_ = common::Error::WithCode(kInternal, "failed to unmarshal a tunnel frame from the peer");
  } else if (status.ok()) {
    recvErr_ = common::ErrEOF();
  } else if (common::Error err = ctx_->Err()) {
    recvErr_ = err;
  } else {
    recvErr_ = common::Error::WithCode(status.error_code(), status.error_message());
  }
  return recvErr_;
}

common::Error threadSafeOpenReverseTunnelClient::RecvMsg(v1::ClientToServer& msg) {
  common::Result<std::unique_ptr<v1::ClientToServer>> got = Recv();
  if (!got.ok()) return got.error();
  msg = std::move(*got.value());
  return {};
}

common::Error threadSafeOpenReverseTunnelClient::Send(const v1::ServerToClient& frame) { return SendMsg(frame); }

common::Error threadSafeOpenReverseTunnelClient::SendMsg(const v1::ServerToClient& msg) {
  return write(msg, grpc::WriteOptions());
}

common::Error threadSafeOpenReverseTunnelClient::SendBuffered(const v1::ServerToClient& frame) {
  return write(frame, grpc::WriteOptions().set_buffer_hint());
}

common::Error threadSafeOpenReverseTunnelClient::write(const v1::ServerToClient& msg, grpc::WriteOptions options) {
  std::lock_guard<std::mutex> lock(sendMu_);
  if (closed_) return common::ErrEOF();
  // A failed write means the call has ended; a receive tells why.
  return stream_->Write(msg, options) ? common::Error() : common::ErrEOF();
}

common::Metadata threadSafeOpenReverseTunnelClient::Trailer() {
  std::lock_guard<std::mutex> lock(recvMu_);
  return recvErr_ ? toMetadata(cc_->GetServerTrailingMetadata()) : common::Metadata{};
}

void threadSafeOpenReverseTunnelClient::cancel() { cc_->TryCancel(); }

// --------------------------------------------------- ReverseTunnelServer

ReverseTunnelServer::ReverseTunnelServer(std::shared_ptr<TunnelServiceClient> stub,
                                         const std::vector<ServerOption>& opts)
    : stub_(std::move(stub)), handlers_(std::make_shared<serviceTable>()) {
  for (const ServerOption& opt : opts) opt(opts_);
}

std::shared_ptr<ReverseTunnelServer> NewReverseTunnelServer(std::shared_ptr<TunnelServiceClient> stub,
                                                            std::vector<ServerOption> opts) {
  return std::make_shared<ReverseTunnelServer>(std::move(stub), opts);
}

void ReverseTunnelServer::RegisterService(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl) {
  handlers_->add(desc, std::move(impl));
}

ServiceInfoMap ReverseTunnelServer::GetServiceInfo() const { return handlers_->info(); }

std::pair<bool, common::Error> ReverseTunnelServer::Serve(const common::ContextPtr& ctx,
                                                          const std::vector<CallOption>& opts) {
  const common::ContextPtr derived =
      common::AppendToOutgoingContext(ctx, {{std::string(kNegotiateKey), {std::string(kNegotiateValue)}}});
  const common::Metadata md = common::FromOutgoingContext(derived).value_or(common::Metadata{});

  auto cc = std::make_unique<grpc::ClientContext>();
  // Header names travel in lower case.
  for (const auto& [key, values] : md) {
    for (const std::string& value : values) cc->AddMetadata(lowerCase(key), value);
  }
  // No deadline for the runtime: the context's end cancels the call, so
  // that its error is the context's own.
  for (const CallOption& opt : opts) opt(*cc);

  auto tunnel = std::make_shared<threadSafeOpenReverseTunnelClient>(
      derived, std::move(cc), [this](grpc::ClientContext* call) { return stub_->OpenReverseTunnel(call); });
  common::Result<common::Metadata> header = tunnel->Header();
  if (!header.ok()) return {false, header.error()};
  const bool acceptsSettings = clientAcceptsSettings(*header);

  // A refused tunnel ends here: dropping the wrapper ends its call.
  if (common::Error err = addInstance(tunnel)) return {false, err};
  struct onExit {
    ReverseTunnelServer& server;
    const std::shared_ptr<threadSafeOpenReverseTunnelClient>& tunnel;
    ~onExit() { server.removeInstance(tunnel); }
  } exit{*this, tunnel};

  auto session = std::make_shared<tunnelServer>(tunnel, handlers_, acceptsSettings, opts_,
                                                [this] { return isClosing(); });
  common::Error err = session->serve(md);
  // The tunnel has ended: end its gRPC call too, so that sends still
  // blocked on it return and nothing waits for a peer that is gone.
  tunnel->cancel();
  if (err == common::ErrCanceled() && !derived->Done() && isClosed()) err = {};
  return {true, err};
}

common::Error ReverseTunnelServer::addInstance(const std::shared_ptr<threadSafeOpenReverseTunnelClient>& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ > serving) return common::Error::WithCode(kUnavailable, "server is shutting down");
  ++wg_;
  instances_.insert(stream);
  return {};
}

void ReverseTunnelServer::removeInstance(const std::shared_ptr<threadSafeOpenReverseTunnelClient>& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  instances_.erase(stream);
  if (--wg_ == 0) idle_.notify_all();
}

bool ReverseTunnelServer::isClosing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ > serving;
}

bool ReverseTunnelServer::isClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ >= closed;
}

void ReverseTunnelServer::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ != closed) {
    state_ = closed;
    for (const auto& stream : instances_) {
      // A tunnel that cannot be half-closed has ended already.
      (void)stream->CloseSend();
    }
  }
  idle_.wait(lock, [this] { return wg_ == 0; });
}

void ReverseTunnelServer::GracefulStop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ == serving) state_ = closing;
  idle_.wait(lock, [this] { return wg_ == 0; });
}

}  // namespace tunnel
