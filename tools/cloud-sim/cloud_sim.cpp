/*
 * Runs the simulator's one gRPC server. Start chooses plain or TLS credentials and registers the
 * live-token service, the tunnel endpoint when asked, and any added services. It then starts the
 * tunnels and an optional forwarder that shares them. Shutdown tears these down in reverse order.
 */
#include "tools/cloud-sim/cloud_sim.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace cloudsim {
namespace {

// Reads the whole file as bytes; a path that cannot be opened is an error, and an empty file gives
// an empty string.
common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Errorf("cannot read %s", path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

common::Error CloudSim::Start() {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!options_.certFile.empty() || !options_.keyFile.empty()) {
    auto cert = readFile(options_.certFile);
    if (!cert) return cert.error();
    auto key = readFile(options_.keyFile);
    if (!key) return key.error();
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  // Accept the keep-alive pings of idle robot connections (a ping every 10
  // seconds, also without calls) instead of answering them with
  // "too_many_pings", as the cloud's own endpoints do.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Pings that arrive closer than 5 seconds apart count as bad pings; the robots' 10-second pings
  // stay clear of that.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddListeningPort(options_.listen, creds, &port_);
  builder.RegisterService(&liveTokens_);
  if (options_.servesTunnel()) tunnels_.Register(builder);
  for (grpc::Service* s : extra_) builder.RegisterService(s);
  server_ = builder.BuildAndStart();
  // BuildAndStart fills port_, which stays 0 when the address could not be bound.
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    tunnels_.Stop();
    return common::Errorf("cannot listen on %s", options_.listen);
  }
  if (options_.servesTunnel()) tunnels_.Start();
  if (!options_.forwardListen.empty()) {
    forwarder_ = std::make_unique<Forwarder>(tunnels_, ForwarderOptions{.listen = options_.forwardListen});
    if (common::Error err = forwarder_->Start()) {
      forwarder_.reset();
      // Stops the main server too, so a failed Start leaves nothing serving.
      Shutdown();
      return err;
    }
  }
  return {};
}

void CloudSim::Shutdown() {
  if (forwarder_ != nullptr) forwarder_->Shutdown();
  // Returns at once when the server never started or was already shut down, so the destructor's
  // call then does nothing.
  if (server_ == nullptr) return;
  // Released reads answer now instead of polling until the grace ends.
  liveTokens_.HoldReads(false);
  // A tunnel lives until one side ends it: end them rather than wait out the grace.
  tunnels_.EndAll(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud-sim is shutting down"));
  tunnels_.StopAccepting();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  tunnels_.Stop();
  server_->Wait();
  server_.reset();
}

std::string CloudSim::addr() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace cloudsim
