#include "reverse-tunnel/reverse_server.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <cctype>

#include "reverse-tunnel/protocol.h"
#include "reverse-tunnel/tunnel_server.h"

namespace tunnel {

namespace {

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The peer accepts settings when the first value of "tunnel-negotiate" in
// its response headers is exactly "on".
bool clientAcceptsSettings(const common::Metadata& header) {
  auto it = header.find(std::string(kNegotiateKey));
  return it != header.end() && !it->second.empty() && it->second.front() == kNegotiateValue;
}

}  // namespace

// --------------------------------------------------- ReverseTunnelServer

ReverseTunnelServer::ReverseTunnelServer(std::shared_ptr<TunnelServiceClient> stub,
                                         const std::vector<ServerOption>& opts)
    : stub_(std::move(stub)), handlers_(std::make_shared<serviceTable>()) {
  for (const ServerOption& opt : opts) opt(opts_);
}

std::shared_ptr<ReverseTunnelServer> NewReverseTunnelServer(std::shared_ptr<TunnelServiceClient> stub,
                                                            std::vector<ServerOption> opts) {
  return std::make_shared<ReverseTunnelServer>(std::move(stub), opts);
}

void ReverseTunnelServer::RegisterService(const ServiceDesc* desc, std::shared_ptr<ServiceImpl> impl) {
  handlers_->add(desc, std::move(impl));
}

ServiceInfoMap ReverseTunnelServer::GetServiceInfo() const { return handlers_->info(); }

std::pair<bool, common::Error> ReverseTunnelServer::Serve(const common::ContextPtr& ctx,
                                                          const std::vector<CallOption>& opts) {
  const common::ContextPtr derived =
      common::AppendToOutgoingContext(ctx, {{std::string(kNegotiateKey), {std::string(kNegotiateValue)}}});
  const common::Metadata md = common::FromOutgoingContext(derived).value_or(common::Metadata{});

  auto cc = std::make_unique<grpc::ClientContext>();
  // Header names travel in lower case.
  for (const auto& [key, values] : md) {
    for (const std::string& value : values) cc->AddMetadata(lowerCase(key), value);
  }
  // No deadline for the runtime: the context's end cancels the call, so
  // that its error is the context's own.
  for (const CallOption& opt : opts) opt(*cc);

  auto tunnel = std::make_shared<threadSafeOpenReverseTunnelClient>(
      derived, std::move(cc), [this](grpc::ClientContext* call) { return stub_->OpenReverseTunnel(call); });
  common::Result<common::Metadata> header = tunnel->Header();
  if (!header.ok()) return {false, header.error()};
  const bool acceptsSettings = clientAcceptsSettings(*header);

  // A refused tunnel ends here: dropping the wrapper ends its call.
  if (common::Error err = addInstance(tunnel)) return {false, err};
  struct onExit {
    ReverseTunnelServer& server;
    const std::shared_ptr<threadSafeOpenReverseTunnelClient>& tunnel;
    ~onExit() { server.removeInstance(tunnel); }
  } exit{*this, tunnel};

  auto session = std::make_shared<tunnelServer>(tunnel, handlers_, acceptsSettings, opts_,
                                                [this] { return isClosing(); });
  common::Error err = session->serve(md);
  // The tunnel has ended: end its gRPC call too, so that sends still
  // blocked on it return and nothing waits for a peer that is gone.
  tunnel->cancel();
  if (err == common::ErrCanceled() && !derived->Done() && isClosed()) err = {};
  return {true, err};
}

common::Error ReverseTunnelServer::addInstance(const std::shared_ptr<threadSafeOpenReverseTunnelClient>& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ > serving) return common::Error::WithCode(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  ++wg_;
  instances_.insert(stream);
  return {};
}

void ReverseTunnelServer::removeInstance(const std::shared_ptr<threadSafeOpenReverseTunnelClient>& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  instances_.erase(stream);
  if (--wg_ == 0) idle_.notify_all();
}

bool ReverseTunnelServer::isClosing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ > serving;
}

bool ReverseTunnelServer::isClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ >= closed;
}

void ReverseTunnelServer::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ != closed) {
    state_ = closed;
    for (const auto& stream : instances_) {
      // A tunnel that cannot be half-closed has ended already.
      (void)stream->CloseSend();
    }
  }
  idle_.wait(lock, [this] { return wg_ == 0; });
}

void ReverseTunnelServer::GracefulStop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ == serving) state_ = closing;
  idle_.wait(lock, [this] { return wg_ == 0; });
}

}  // namespace tunnel
