#include "tools/cloud-sim/tunnel_endpoint.h"

#include <grpcpp/server_context.h>

namespace cloudsim {
namespace {

// Answers a call with a status and nothing else.
class Refusal final : public grpc::ServerBidiReactor<tunnel::v1::ClientToServer, tunnel::v1::ServerToClient> {
 public:
  explicit Refusal(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

}  // namespace

TunnelEndpoint::TunnelEndpoint(std::vector<std::string> negotiate) : negotiate_(std::move(negotiate)) {}

void TunnelEndpoint::SetNegotiate(std::vector<std::string> negotiate) {
  std::lock_guard<std::mutex> lock(mu_);
  negotiate_ = std::move(negotiate);
}

std::shared_ptr<Tunnel> TunnelEndpoint::WaitTunnel(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return taken_ < tunnels_.size(); })) return nullptr;
  return tunnels_[taken_++];
}

std::vector<std::shared_ptr<Tunnel>> TunnelEndpoint::Tunnels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tunnels_;
}

std::vector<std::shared_ptr<Tunnel>> TunnelEndpoint::LiveTunnels() const {
  std::vector<std::shared_ptr<Tunnel>> live;
  for (auto& t : Tunnels()) {
    if (t->Live()) live.push_back(t);
  }
  return live;
}

std::shared_ptr<Tunnel> TunnelEndpoint::Current() const {
  auto live = LiveTunnels();
  return live.empty() ? nullptr : live.back();
}

void TunnelEndpoint::EndAll(const grpc::Status& status) {
  for (auto& t : LiveTunnels()) t->End(status);
}

grpc::ServerBidiReactor<tunnel::v1::ServerToClient, tunnel::v1::ClientToServer>* TunnelEndpoint::OpenReverseTunnel(
    grpc::CallbackServerContext* ctx) {
  common::Metadata md;
  for (const auto& [key, value] : ctx->client_metadata()) {
    md[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto tunnel = std::shared_ptr<Tunnel>(new Tunnel(static_cast<int64_t>(tunnels_.size()) + 1, std::move(md), negotiate_));
  auto* reactor = Tunnel::Serve(tunnel, ctx);
  tunnels_.push_back(std::move(tunnel));
  cv_.notify_all();
  return reactor;
}

grpc::ServerBidiReactor<tunnel::v1::ClientToServer, tunnel::v1::ServerToClient>* TunnelEndpoint::OpenTunnel(
    grpc::CallbackServerContext*) {
  return new Refusal(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "the forward tunnel is not served"));
}

}  // namespace cloudsim
