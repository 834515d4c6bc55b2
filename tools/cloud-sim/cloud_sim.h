// A local stand-in of the cloud on 127.0.0.1: one gRPC server, plain or TLS,
// that carries the record-keeping API's live tokens (`LiveTokenService`), on
// request the tunnel endpoint (`TunnelEndpoint`), and any further services
// given to it; beside it, on request, a plain port that forwards gRPC calls
// into the robot's tunnel (`Forwarder`). Start once, stop once; the services
// must outlive the server.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/cloud-sim/forwarder.h"
#include "tools/cloud-sim/live_tokens.h"
#include "tools/cloud-sim/tunnel_endpoint.h"

namespace cloudsim {

struct Options {
  std::string listen = "127.0.0.1:0";  // port 0 picks a free one
  std::string certFile{};              // both set: TLS with this certificate chain
  std::string keyFile{};
  bool tunnel = false;                          // serve tunnel.v1.TunnelService
  std::vector<std::string> negotiate = {"on"};  // its "tunnel-negotiate" answer; empty: none
  std::string forwardListen{};                  // set: forward calls from here into the tunnel (implies tunnel)

  bool servesTunnel() const { return tunnel || !forwardListen.empty(); }
};

class CloudSim {
 public:
  explicit CloudSim(Options options) : options_(std::move(options)), tunnels_(options_.negotiate) {}
  ~CloudSim() { Shutdown(); }
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  // Registers another service; call before Start.
  void AddService(grpc::Service* service) { extra_.push_back(service); }

  common::Error Start();
  // Stops serving; calls in flight get a short grace.
  void Shutdown();

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string addr() const;
  LiveTokenService& liveTokens() { return liveTokens_; }
  // Registered only when the options ask for the tunnel.
  TunnelEndpoint& tunnels() { return tunnels_; }
  // 0 and "" without a forwarding port.
  int forwardPort() const { return forwarder_ ? forwarder_->port() : 0; }
  std::string forwardAddr() const { return forwarder_ ? forwarder_->addr() : std::string(); }

 private:
  Options options_;
  LiveTokenService liveTokens_;
  TunnelEndpoint tunnels_;
  std::unique_ptr<Forwarder> forwarder_;
  std::vector<grpc::Service*> extra_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace cloudsim
