// ReverseTunnelServer: hosts gRPC services over reverse tunnels.
//
// It is a gRPC client of a cloud tunnel endpoint: each `Serve` opens one
// `OpenReverseTunnel` stream there and serves, inside that stream, the calls
// that the endpoint makes to the services registered here, until the stream
// ends. To the code that registers services it is a service registrar that
// lists what it holds, so that server reflection can describe it.
//
// Thread-safety: register every service before the first `Serve`; after that
// `Serve` (any number at once, each with its own tunnel), `Stop`,
// `GracefulStop` and `GetServiceInfo` may be called from any thread. Calls
// that a tunnel carries may outlive their `Serve` and the server: they share
// ownership of what they use.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"
#include "reverse-tunnel/options.h"
#include "reverse-tunnel/registry.h"
#include "reverse-tunnel/tunnel_stream.h"
#include "tunnel/v1/tunnel.grpc.pb.h"

namespace tunnel {

// The tunnel service client of the cloud endpoint.
using TunnelServiceClient = v1::TunnelService::StubInterface;

// A gRPC call option: applied to the call that opens a tunnel.
using CallOption = std::function<void(grpc::ClientContext& cc)>;

// The opened tunnel: the gRPC client stream of `OpenReverseTunnel`, made
// safe for many senders and one receiver. Sends take `sendMu`, receives
// `recvMu`; `sendMu` is the innermost lock of the tunnel transport. After
// `CloseSend` every send fails with the end-of-stream error (common::ErrEOF())
// while receiving goes on. The caller's context ending cancels the call.
class threadSafeOpenReverseTunnelClient final : public tunnelStreamServer {
 public:
  using grpcStream = grpc::ClientReaderWriterInterface<v1::ServerToClient, v1::ClientToServer>;
  using opener = std::function<std::unique_ptr<grpcStream>(grpc::ClientContext* cc)>;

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
  // The peer's response headers, waiting for them on the first call. The
  // context's error when it has ended.
  common::Result<common::Metadata> Header();
  // The next frame; the end-of-stream error once the peer ended the tunnel
  // cleanly, else the call's status as an error (the context's own error
  // when the context has ended). A frame that does not decode ends the call
  // with code 13. Every later receive fails the same way.
  common::Result<std::unique_ptr<v1::ClientToServer>> Recv() override;
  common::Error RecvMsg(v1::ClientToServer& msg);
  common::Error Send(const v1::ServerToClient& frame) override;
  // The frame waits in the transport's write buffer for the next one.
  common::Error SendBuffered(const v1::ServerToClient& frame) override;
  common::Error SendMsg(const v1::ServerToClient& msg);
  // The peer's trailers (available once a receive has failed).
  common::Metadata Trailer();

  // Ends the gRPC call at once: blocked sends and receives return.
  void cancel();

 private:
  common::Error write(const v1::ServerToClient& msg, grpc::WriteOptions options);

  const common::ContextPtr ctx_;
  const std::unique_ptr<grpc::ClientContext> cc_;
  std::optional<common::Context::Registration> cancelOnDone_;
  std::unique_ptr<grpcStream> stream_;

  std::mutex sendMu_;
  bool closed_ = false;  // guarded by sendMu_
  std::mutex recvMu_;
  bool headersAwaited_ = false;  // guarded by recvMu_
  common::Error recvErr_;        // guarded by recvMu_; sticky once set
};

class ReverseTunnelServer final : public ServiceLister {
 public:
  ReverseTunnelServer(std::shared_ptr<TunnelServiceClient> stub, const std::vector<ServerOption>& opts);

  void RegisterService(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl) override;
  ServiceInfoMap GetServiceInfo() const override;

  // Opens one tunnel with the outgoing metadata of `ctx` plus
  // "tunnel-negotiate" = "on" and serves it until it ends. Returns whether
  // the tunnel was opened and admitted, and the error that ended it (none
  // when the peer ended it cleanly).
  std::pair<bool, common::Error> Serve(const common::ContextPtr& ctx, const std::vector<CallOption>& opts = {});

  // Half-closes every tunnel and waits for every running Serve.
  void Stop();
  // Refuses new tunnels and calls, and waits for every running Serve.
  void GracefulStop();

 private:
  enum reverseTunnelServerState : int64_t { serving = 0, closing = 1, closed = 2 };

  common::Error addInstance(const std::shared_ptr<threadSafeOpenReverseTunnelClient>& stream);
  void removeInstance(const std::shared_ptr<threadSafeOpenReverseTunnelClient>& stream);
  bool isClosing() const;
  bool isClosed() const;

  const std::shared_ptr<TunnelServiceClient> stub_;
  tunnelOpts opts_;
  const std::shared_ptr<serviceTable> handlers_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::shared_ptr<threadSafeOpenReverseTunnelClient>> instances_;  // guarded by mu_
  int64_t wg_ = 0;                                                            // guarded by mu_
  reverseTunnelServerState state_ = serving;                                 // guarded by mu_
};

std::shared_ptr<ReverseTunnelServer> NewReverseTunnelServer(std::shared_ptr<TunnelServiceClient> stub,
                                                            std::vector<ServerOption> opts = {});

}  // namespace tunnel
