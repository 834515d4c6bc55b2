// The robot's end of one opened tunnel: the client of the cloud's tunnel
// service, and the tunnel stream that ReverseTunnelServer serves.
//
// `TunnelServiceClient` opens `OpenReverseTunnel` on a connection with the
// peer's frames left as the bytes that came, so that the robot decodes them
// itself and knows a frame that does not decode for what it is. It never
// opens the forward tunnel.
//
// `threadSafeOpenReverseTunnelClient` is the opened tunnel made safe for
// many senders and one receiver. Sends take `sendMu`, receives `recvMu`;
// `sendMu` is the innermost lock of the tunnel transport. `Header` and
// `Trailer` take neither, so they never wait behind a receive. After
// `CloseSend` every send fails with the end-of-stream error
// (common::ErrEOF()) while receiving goes on. The end of the context that the
// tunnel belongs to cancels the call.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"
#include "reverse-tunnel/tunnel_stream.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunnel {

// The gRPC stream of an opened tunnel: frames to the peer as messages,
// frames from the peer as the bytes of their encoding.
using rawTunnelStream = grpc::ClientReaderWriter<v1::ServerToClient, grpc::ByteBuffer>;

// The client of the cloud's tunnel service, over one connection.
class TunnelServiceClient {
 public:
  explicit TunnelServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

  // Starts a "/tunnel.v1.TunnelService/OpenReverseTunnel" call on `cc`.
  std::unique_ptr<rawTunnelStream> OpenReverseTunnel(grpc::ClientContext* cc);

 private:
  const std::shared_ptr<grpc::ChannelInterface> conn_;
};

std::shared_ptr<TunnelServiceClient> NewTunnelServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

class threadSafeOpenReverseTunnelClient final : public tunnelStreamServer {
 public:
  using opener = std::function<std::unique_ptr<rawTunnelStream>(grpc::ClientContext* cc)>;

  // Opens the call with `open` on `cc`. `ctx` is the context that the call
  // belongs to: its end, even before the call is open, cancels the call.
  threadSafeOpenReverseTunnelClient(common::ContextPtr ctx, std::unique_ptr<grpc::ClientContext> cc,
                                    const opener& open);
  ~threadSafeOpenReverseTunnelClient() override;
  threadSafeOpenReverseTunnelClient(const threadSafeOpenReverseTunnelClient&) = delete;
  threadSafeOpenReverseTunnelClient& operator=(const threadSafeOpenReverseTunnelClient&) = delete;

  // Half-closes the tunnel; later sends return the end-of-stream error. The
  // stream is half-closed once: a second call changes nothing.
  common::Error CloseSend();
  common::ContextPtr Context() override;
  // The peer's response headers, waiting for them. When the call ends
  // before they come: the context's error when it has ended, else the
  // peer's status as an error (the end-of-stream error for a status of OK),
  // the same error that every receive then returns.
  common::Result<common::Metadata> Header();
  // The next frame; the end-of-stream error once the peer ended the tunnel
  // cleanly, else the call's status as an error (the context's own error
  // when the context has ended). A frame that does not decode, whatever it
  // carries, ends the call at once with code 13. Every later receive fails
  // the same way.
  common::Result<std::unique_ptr<v1::ClientToServer>> Recv() override;
  common::Error RecvMsg(v1::ClientToServer& msg);
  common::Error Send(const v1::ServerToClient& frame) override;
  // The frame waits in the transport's write buffer for the next one.
  common::Error SendBuffered(const v1::ServerToClient& frame) override;
  common::Error SendMsg(const v1::ServerToClient& msg);
  // The peer's trailers once the call has ended (a receive or the wait for
  // the headers has failed); empty before.
  common::Metadata Trailer();

  // Ends the gRPC call at once: blocked sends and receives return.
  void cancel();

 private:
  // Waits once for the response headers: false when the call ended first.
  bool awaitHeaders();
  common::Error write(const v1::ServerToClient& msg, grpc::WriteOptions options);
  // Collects the call's status once and says how the call ended.
  common::Error endOfCall();

  const common::ContextPtr ctx_;
  const std::unique_ptr<grpc::ClientContext> cc_;
  std::optional<common::Context::Registration> cancelOnDone_;
  std::unique_ptr<rawTunnelStream> stream_;

  std::once_flag headersOnce_;
  bool headersCame_ = false;  // written once, under headersOnce_

  std::mutex sendMu_;
  bool closed_ = false;  // guarded by sendMu_
  std::mutex recvMu_;
  common::Error recvErr_;  // guarded by recvMu_; sticky once set

  std::once_flag endOnce_;
  common::Error endErr_;           // written once, under endOnce_
  std::atomic<bool> ended_{false};  // the status and trailers are in
};

}  // namespace tunnel
