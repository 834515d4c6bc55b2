// Client connections to the cloud's gRPC endpoints.
//
// The cloud clients' connections carry the same keep-alive: a ping after 10
// seconds without activity (the 5 seconds we ask for, raised to gRPC's
// minimum), a 1-second ping time-out, and pings also while no call is
// active. A target without a scheme ("127.0.0.1:50051", "cloud.example:443")
// is resolved as a host and port. Connections are shared handles, safe for
// concurrent calls; they reconnect by themselves after a loss.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "robot-libs/configure/endpoint.h"

namespace configure {

using Connection = std::shared_ptr<grpc::Channel>;

// Adds the keep-alive settings above to `args`.
void AddKeepalive(grpc::ChannelArguments& args);
// Adds keep-alive settings to `args`: a ping after `time` without activity
// (raised to gRPC's 10-second minimum), the connection counted as dead when
// the ping is not answered within `timeout`, and pings also while no call is
// active.
void AddKeepalive(grpc::ChannelArguments& args, std::chrono::milliseconds time, std::chrono::milliseconds timeout);

// Opens a connection to `target`. It starts connecting at once; with `block`
// it returns only when the connection is ready, waiting as long as that
// takes (gRPC keeps retrying with its back-off), or, for a `ctx` that can
// end, until `ctx` ends: then it fails with the context's error, noticed
// within about a second. Fails at once only for a target that gRPC rejects
// outright.
common::Result<Connection> Dial(const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                const grpc::ChannelArguments& args, bool block,
                                const common::ContextPtr& ctx = common::Background());

// Blocking dial of the endpoint with keep-alive; TLS from the CA bundle when
// IsSecure, else plain. Errors: "unable to load ca-certificates: %w",
// "failed to dial gRPC server: %w".
common::Result<Connection> GetGrpcConnectionWithKeepalive(const GrpcEndpoint& endpoint);

// A connection to the endpoint without keep-alive that makes no attempt to
// connect before its first call. Same credentials and errors as above.
common::Result<Connection> GetGrpcConnection(const GrpcEndpoint& endpoint);

}  // namespace configure
