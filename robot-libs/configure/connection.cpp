#include "robot-libs/configure/connection.h"

#include <grpc/support/time.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>

#include "robot-libs/configure/credentials.h"

namespace configure {
namespace {

// The ping time we ask for, and the floor that gRPC clients keep to: pings
// go out after the larger of the two.
constexpr std::chrono::milliseconds kKeepaliveTime{5000};
constexpr std::chrono::milliseconds kKeepaliveMinTime{10000};
constexpr std::chrono::milliseconds kKeepaliveTimeout{1000};
// gRPC's wait for a state change cannot be woken from outside: a blocking
// dial whose context can end waits in slices of this length and looks at
// the context between them.
constexpr std::chrono::milliseconds kDialSlice{1000};

common::Result<std::shared_ptr<grpc::ChannelCredentials>> endpointCredentials(const GrpcEndpoint& endpoint) {
  if (!endpoint.IsSecure) return grpc::InsecureChannelCredentials();
  auto creds = NewClientTLSFromFile(CaBundlePath());
  if (!creds) return common::Errorf("unable to load ca-certificates: %w", creds.error());
  return creds;
}

bool isLame(const Connection& conn) {
  // A channel that gRPC could not build (an invalid target) reports a
  // failure before any attempt; a usable new channel starts idle.
  return conn->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE;
}

}  // namespace

void AddKeepalive(grpc::ChannelArguments& args) { AddKeepalive(args, kKeepaliveTime, kKeepaliveTimeout); }

void AddKeepalive(grpc::ChannelArguments& args, std::chrono::milliseconds time, std::chrono::milliseconds timeout) {
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::max(time, kKeepaliveMinTime).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // gRPC stops pinging after two pings without data by default; the
  // keep-alive has to go on for the life of an idle connection.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

common::Result<Connection> Dial(const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                const grpc::ChannelArguments& args, bool block, const common::ContextPtr& ctx) {
  Connection conn = grpc::CreateCustomChannel(target, creds, args);
  if (conn == nullptr) return common::Errorf("cannot create a channel for %q", target);
  // An empty target is an address that never answers, not a refused one:
  // it is left to fail in the background like any unreachable address.
  if (!target.empty() && isLame(conn)) return common::Errorf("the target uri is not valid: %s", target);
  grpc_connectivity_state state = conn->GetState(true);  // start connecting now
  if (!block) return conn;
  // The root context never ends: then only gRPC's own wait, without end.
  const bool canEnd = ctx != common::Background();
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_SHUTDOWN) return common::Errorf("connection to %s was shut down", target);
    if (canEnd) {
      if (common::Error err = ctx->Err()) return err;
      conn->WaitForStateChange(state, std::chrono::system_clock::now() + kDialSlice);
    } else {
      conn->WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME));
    }
    state = conn->GetState(true);
  }
  return conn;
}

common::Result<Connection> GetGrpcConnectionWithKeepalive(const GrpcEndpoint& endpoint) {
  auto creds = endpointCredentials(endpoint);
  if (!creds) return creds.error();
  grpc::ChannelArguments args;
  AddKeepalive(args);
  auto conn = Dial(endpoint.Url, *creds, args, /*block=*/true);
  if (!conn) return common::Errorf("failed to dial gRPC server: %w", conn.error());
  return conn;
}

common::Result<Connection> GetGrpcConnection(const GrpcEndpoint& endpoint) {
  auto creds = endpointCredentials(endpoint);
  if (!creds) return creds.error();
  Connection conn = grpc::CreateCustomChannel(endpoint.Url, *creds, grpc::ChannelArguments());
  if (conn == nullptr || (!endpoint.Url.empty() && isLame(conn))) {
    return common::Errorf("failed to dial gRPC server: %w",
                          common::Errorf("the target uri is not valid: %s", endpoint.Url));
  }
  return conn;
}

}  // namespace configure
