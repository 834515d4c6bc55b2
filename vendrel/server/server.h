// The relay service `vendrel.Vendrel` and its plain TCP listener.
//
// `VendrelServer` is the handler interface, free of any transport: the TCP
// server below and the reverse tunnel register the very same value. The
// implementation (`NewServer`) holds no state of its own; the relay state
// lives in vendrel/live/pull. Errors come back as `common::Error`; a peer
// sees `ToStatus` of them (the error's code, else 2 UNKNOWN, with its text).
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/vendrel.grpc.pb.h"
#include "common/context.h"
#include "common/error.h"
#include "reverse-tunnel/registry.h"
#include "vendrel/conf/conf.h"
#include "vendrel/live/pull/pull.h"

namespace server {

class VendrelServer : public tunnel::ServiceImpl {
 public:
  virtual ~VendrelServer() = default;
  // Posts an end request to the current stream; never fails.
  virtual common::Result<vendrel::EndPullResp> EndPull(const common::ContextPtr& ctx,
                                                       const vendrel::EndPullReq& req) = 0;
  // Starts a stream; the stream outlives the call and ignores `ctx`.
  virtual common::Result<vendrel::StartPullResp> StartPull(const common::ContextPtr& ctx,
                                                           const vendrel::StartPullReq& req) = 0;
};

// The implementation. `intervals` gives the intervals a new stream copies
// (asked at each StartPull); by default `CheckInterval`, `KeepTime` and
// `WatchInterval` of `conf::globalConfig`.
std::shared_ptr<VendrelServer> NewServer(std::function<pull::Intervals()> intervals = nullptr);

// The gRPC status a peer sees for `err`.
grpc::Status ToStatus(const common::Error& err);

// The service as described to registrars other than the gRPC server (the
// reverse tunnel): its handlers decode the request with the transport's
// decoder, call the implementation and give the response or the error.
const tunnel::ServiceDesc& Vendrel_ServiceDesc();

// Registers `impl` on any service registrar (the reverse tunnel server).
void RegisterVendrelServer(tunnel::ServiceRegistrar& registrar, std::shared_ptr<VendrelServer> impl);

// A gRPC service that serves `impl`; keep it alive while the server runs.
std::unique_ptr<grpc::Service> RegisterVendrelServer(grpc::ServerBuilder& builder,
                                                     std::shared_ptr<VendrelServer> impl);

// Opens a TCP listener on "host:port" (an empty host listens on every
// interface). The port is a decimal number from 0 to 65535, a TCP service
// name of the system's service list ("http"), or empty for 0 (any free
// port); anything else fails with "listen tcp ADDR: address PORT: invalid
// port". Other errors read like "listen tcp ADDR: bind: address already in
// use".
common::Result<int> Listen(std::string_view addr);

// Serves `impl` on the open listener `fd` (taken over) until accepting
// fails; returns that error.
common::Error Serve(int fd, std::shared_ptr<VendrelServer> impl);

// The TCP server of the start-up: listens on `ServerAddr` of `config` and
// serves `impl` there.
// Listen and serve failures end the process with code 101300007; returns
// only when serving ends without an error.
common::Error TcpServer(const conf::Config& config, std::shared_ptr<VendrelServer> impl);

}  // namespace server
