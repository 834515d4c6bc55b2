// A plain gRPC port on 127.0.0.1 that carries every call it receives (any
// method, unary or streaming) into the newest live tunnel of a
// `TunnelEndpoint`, so that an ordinary gRPC client reaches the robot's
// services through the tunnel: request metadata and messages go in, and the
// robot's headers, messages, trailers and status come back. The client's
// deadline travels as "grpc-timeout" and its cancellation as `cancel`.
// Binary ("-bin") request metadata stays behind: the tunnel carries text
// values only. With no live tunnel a call ends with UNAVAILABLE.
// Start once, shut down once; the endpoint must outlive the forwarder. The
// forwarded calls run on one loop thread of the forwarder.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "tools/cloud-sim/call_loop.h"
#include "tools/cloud-sim/tunnel_endpoint.h"

namespace cloudsim {

struct ForwarderOptions {
  std::string listen = "127.0.0.1:0";  // port 0 picks a free one
  int revision = 1;                    // protocol revision of the tunnelled calls
};

class Forwarder {
 public:
  Forwarder(TunnelEndpoint& tunnels, ForwarderOptions options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  common::Error Start();
  // Stops serving; calls in flight get a short grace, then are cancelled.
  void Shutdown();

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string addr() const;

 private:
  class Call;
  // On the loop thread: waits for the next call, then forwards it.
  void acceptNext();

  TunnelEndpoint& tunnels_;
  ForwarderOptions options_;
  grpc::AsyncGenericService service_;
  std::shared_ptr<CallLoop> loop_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace cloudsim
