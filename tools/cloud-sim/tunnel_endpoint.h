// The stand-in cloud's tunnel endpoint: `tunnel.v1.TunnelService` on the
// cloud-sim server. Every `OpenReverseTunnel` that a robot opens is answered
// with the chosen "tunnel-negotiate" response headers and becomes a `Tunnel`
// (tools/cloud-sim/tunnel.h) that tests and tools take from here, unless the
// endpoint is set to refuse tunnels with a status; the forward tunnel
// `OpenTunnel` answers UNIMPLEMENTED.
//
// Serving: `Register` on the server's builder, `Start` once the server runs,
// `StopAccepting` before it shuts down, `Stop` once it has shut down (which
// ends what is left of every tunnel).
// The tunnels' gRPC streams run on one loop thread of the endpoint. The rest
// is thread-safe; tunnels stay readable after they have ended and after the
// endpoint is gone.
#pragma once

#include <grpcpp/server_builder.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/cloud-sim/call_loop.h"
#include "tools/cloud-sim/tunnel.h"
#include "tunnel/v1/tunnel.grpc.pb.h"

namespace cloudsim {

class TunnelEndpoint {
 public:
  // `negotiate`: the values of the "tunnel-negotiate" response header, in
  // order; empty sends no such header.
  explicit TunnelEndpoint(std::vector<std::string> negotiate = {"on"});
  ~TunnelEndpoint();
  TunnelEndpoint(const TunnelEndpoint&) = delete;
  TunnelEndpoint& operator=(const TunnelEndpoint&) = delete;

  void Register(grpc::ServerBuilder& builder);
  void Start();
  void StopAccepting();
  void Stop();

  // The answer for the tunnels opened from now on.
  void SetNegotiate(std::vector<std::string> negotiate);
  // With a status, the tunnels opened from now on are refused with it before
  // any response header, and no `Tunnel` is made of them; without, they are
  // accepted again.
  void SetRefusal(std::optional<grpc::Status> status);

  // The oldest tunnel that no earlier WaitTunnel has returned, waiting for
  // one to be opened; null after `limit`.
  std::shared_ptr<Tunnel> WaitTunnel(std::chrono::milliseconds limit = kWaitLimit);
  // Every tunnel opened so far, oldest first, live or ended.
  std::vector<std::shared_ptr<Tunnel>> Tunnels() const;
  // The tunnels that are still live, oldest first.
  std::vector<std::shared_ptr<Tunnel>> LiveTunnels() const;
  // The newest live tunnel; null when there is none.
  std::shared_ptr<Tunnel> Current() const;
  // Ends every live tunnel with `status`.
  void EndAll(const grpc::Status& status);

 private:
  class Service final : public tunnel::v1::TunnelService::WithAsyncMethod_OpenReverseTunnel<
                            tunnel::v1::TunnelService::Service> {
    grpc::Status OpenTunnel(grpc::ServerContext*,
                            grpc::ServerReaderWriter<tunnel::v1::ServerToClient, tunnel::v1::ClientToServer>*) override {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "the forward tunnel is not served");
    }
  };
  // On the loop thread: waits for the next robot, then opens its tunnel.
  void acceptNext();

  Service service_;
  std::shared_ptr<CallLoop> loop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> negotiate_;
  std::optional<grpc::Status> refusal_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  size_t taken_ = 0;  // tunnels_ handed out by WaitTunnel
};

}  // namespace cloudsim
