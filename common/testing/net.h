// Test helpers for loopback ports. Thread-safe.
#pragma once

namespace common::testing {

// A loopback port that nothing listened on a moment ago. Throws when the
// system gives none. It is picked at random among ports from 20000 up that
// lie outside the kernel's ephemeral range, so that no outgoing connection
// takes it before the caller listens.
int FreePort();

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool CanConnect(int port);

}  // namespace common::testing
