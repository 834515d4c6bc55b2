// The last start-up step of the service: the reverse tunnel to the cloud.
//
// `TunnelServer` makes one attempt: it dials the tunnel endpoint (`Url` of
// the endpoints file's `Tunnel`; always TLS, trusting the CA bundle of
// robot-libs/configure, whatever `IsSecure` says), registers the relay
// service and server reflection on a fresh reverse tunnel server, announces
// the robot with the metadata `hostname` (its hardware UUID), `services` and
// `boardtype`, and serves the tunnel until it ends. The connection is closed
// on every way out. `TunnelLoop` runs attempts for the life of the process,
// logging each error and pausing after failed or short ones (backoff.h).
//
// Both run on the main task; the calls that a tunnel carries run on tasks of
// the tunnel transport and share `impl` with the TCP server.
#pragma once

#include <chrono>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "vendrel/conf/conf.h"
#include "vendrel/server/server.h"

namespace entry {

// One attempt, from dial to the tunnel's end. Returns the error that ended
// it (none when the peer ended the tunnel cleanly). The dial waits, without
// a deadline, until the endpoint can be reached. `served`, when given,
// receives how long the tunnel was served (zero when the attempt ended
// before serving). `parent` is the parent of the tunnel's call context: its
// end ends the attempt with its error, in the dial as well (noticed there
// within about a second). The service passes none: the root context, which
// never ends.
common::Error TunnelServer(const conf::Config& config, std::shared_ptr<server::VendrelServer> impl,
                           std::chrono::steady_clock::duration* served = nullptr,
                           const common::ContextPtr& parent = common::Background());

// Runs `TunnelServer` over and over; never returns.
[[noreturn]] void TunnelLoop(const conf::Config& config, std::shared_ptr<server::VendrelServer> impl);

}  // namespace entry
