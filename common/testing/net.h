// Test helpers for loopback ports. Thread-safe (a HeldPort like any value).
#pragma once

namespace common::testing {

// A loopback port that nothing listened on a moment ago. Throws when the
// system gives none. It is picked at random among ports from 20000 up that
// lie outside the kernel's ephemeral range, so that no outgoing connection
// takes it before the caller listens.
int FreePort();

// A port picked as FreePort picks, kept bound without listening until it is
// released: connecting to it is refused, and no other pick can take it
// meanwhile. Release it right before a server listens there.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool CanConnect(int port);

}  // namespace common::testing
