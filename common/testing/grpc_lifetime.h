// Test helper: keeps gRPC initialised, and OpenSSL's state in place, until
// the test process exits.
//
// gRPC shuts itself down on the thread that drops its last reference. In a
// test that is often one of gRPC's own threads, finishing a connection after
// the test has let go of its channel and server; the shutdown then runs on a
// detached thread while the process may already be exiting, and the gRPC
// threads that it ends can outlive OpenSSL's exit handler, which no longer
// frees their OpenSSL per-thread state (LeakSanitizer reports it). A test
// process that holds gRPC from its first test on, as the service does for
// its whole life, never shuts gRPC down: its threads are still waiting when
// the process ends. Those threads may still work while the process exits (a
// channel that reconnects starts a TLS handshake), so OpenSSL is also told
// not to tear its state down at exit; the service itself never runs the exit
// handlers. Call it before anything else uses OpenSSL (a static initializer
// of the test program). Idempotent and thread-safe.
#pragma once

namespace common::testing {

void HoldGrpcUntilExit();

}  // namespace common::testing
