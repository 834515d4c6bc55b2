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
#include "reverse-tunnel/tunnel_client.h"

namespace tunnel {

// A gRPC call option: applied to the call that opens a tunnel.
using CallOption = std::function<void(grpc::ClientContext& cc)>;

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
