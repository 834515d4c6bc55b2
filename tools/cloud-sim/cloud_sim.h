// A local stand-in of the cloud on 127.0.0.1: one gRPC server, plain or TLS,
// that carries the record-keeping API's live tokens (`LiveTokenService`) and
// any further services given to it (the cloud endpoints added later join
// here). Start once, stop once; the services must outlive the server.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/cloud-sim/live_tokens.h"

namespace cloudsim {

struct Options {
  std::string listen = "127.0.0.1:0";  // port 0 picks a free one
  std::string certFile;                // both set: TLS with this certificate chain
  std::string keyFile;
};

class CloudSim {
 public:
  explicit CloudSim(Options options) : options_(std::move(options)) {}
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

 private:
  Options options_;
  LiveTokenService liveTokens_;
  std::vector<grpc::Service*> extra_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace cloudsim
