#include "reverse-tunnel/tunnel_client.h"

#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <utility>

namespace tunnel {

namespace {

const grpc::internal::RpcMethod& openReverseTunnelMethod() {
  static const grpc::internal::RpcMethod method("/tunnel.v1.TunnelService/OpenReverseTunnel",
                                                grpc::internal::RpcMethod::BIDI_STREAMING);
  return method;
}

common::Metadata toMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  common::Metadata out;
  // Values of one key stay in the order received.
  for (const auto& [key, value] : md) out[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  return out;
}

// Whether the call ended without response headers: the peer answered with
// its status alone, or the call broke before any headers came. The runtime
// tells this to the reactors of its callback interface, while the blocking
// stream's wait for the headers returns the same way in every case; so the
// call is asked the question that the runtime asks for its reactors.
bool endedBeforeHeaders(grpc::ClientContext& cc) {
  struct question final : grpc::internal::ClientReactor {
    void OnDone(const grpc::Status&) override {}
  };
  return question().InternalTrailersOnly(cc.c_call());
}

}  // namespace

// ---------------------------------------------------- TunnelServiceClient

TunnelServiceClient::TunnelServiceClient(std::shared_ptr<grpc::ChannelInterface> conn) : conn_(std::move(conn)) {}

std::unique_ptr<rawTunnelStream> TunnelServiceClient::OpenReverseTunnel(grpc::ClientContext* cc) {
  // The call that the generated client makes, with the frames from the
  // peer left undecoded.
  return std::unique_ptr<rawTunnelStream>(
      grpc::internal::ClientReaderWriterFactory<v1::ServerToClient, grpc::ByteBuffer>::Create(
          conn_.get(), openReverseTunnelMethod(), cc));
}

std::shared_ptr<TunnelServiceClient> NewTunnelServiceClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return std::make_shared<TunnelServiceClient>(std::move(conn));
}

// ------------------------------------- threadSafeOpenReverseTunnelClient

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

bool threadSafeOpenReverseTunnelClient::awaitHeaders() {
  // Once, and before the first read: the runtime allows no other order.
  std::call_once(headersOnce_, [this] {
    stream_->WaitForInitialMetadata();
    headersCame_ = !ctx_->Done() && !endedBeforeHeaders(*cc_);
  });
  return headersCame_;
}

common::Result<common::Metadata> threadSafeOpenReverseTunnelClient::Header() {
  if (!awaitHeaders()) return endOfCall();
  return toMetadata(cc_->GetServerInitialMetadata());
}

common::Result<std::unique_ptr<v1::ClientToServer>> threadSafeOpenReverseTunnelClient::Recv() {
  std::lock_guard<std::mutex> lock(recvMu_);
  if (recvErr_) return recvErr_;
  grpc::ByteBuffer bytes;
  if (!awaitHeaders() || !stream_->Read(&bytes)) return recvErr_ = endOfCall();
  auto frame = std::make_unique<v1::ClientToServer>();
  if (grpc::SerializationTraits<v1::ClientToServer>::Deserialize(&bytes, frame.get()).ok()) return frame;
  // Whatever the frame carries, the frames after it cannot be trusted: the
  // tunnel ends here, without waiting for the peer to end it.
  cc_->TryCancel();
  (void)endOfCall();  // the call's end is known; the frame is the reason
  return recvErr_ =
             common::Error::WithCode(grpc::StatusCode::INTERNAL, "failed to unmarshal a tunnel frame from the peer");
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
  return ended_.load() ? toMetadata(cc_->GetServerTrailingMetadata()) : common::Metadata{};
}

void threadSafeOpenReverseTunnelClient::cancel() { cc_->TryCancel(); }

common::Error threadSafeOpenReverseTunnelClient::endOfCall() {
  std::call_once(endOnce_, [this] {
    grpc::Status status;
    {
      // The runtime collects the status once nothing is being sent.
      std::lock_guard<std::mutex> send(sendMu_);
      status = stream_->Finish();
    }
    ended_ = true;
    if (common::Error err = ctx_->Err()) {
      endErr_ = err;
    } else if (status.ok()) {
      endErr_ = common::ErrEOF();
    } else {
      endErr_ = common::Error::WithCode(status.error_code(), status.error_message());
    }
  });
  return endErr_;
}

}  // namespace tunnel
