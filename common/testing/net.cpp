#include "common/testing/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace common::testing {

namespace {

// The lowest port that FreePort gives; below are the well-known services'.
constexpr int kLowestPick = 20000;
constexpr int kTries = 200;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// The range from which the kernel takes the local ports of outgoing
// connections and of binds to port 0.
std::pair<int, int> ephemeralRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (in >> lo >> hi && lo > 0 && lo <= hi && hi <= 65535) return {lo, hi};
  return {32768, 60999};  // Linux's default
}

// Binds 127.0.0.1:`port` (0: any) and returns the port bound, or 0.
int bindNow(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace

int FreePort() {
  // A port from the ephemeral range could be taken by any outgoing
  // connection between this pick and the caller's listen; one from outside
  // it only by another listener, and picking at random keeps the callers
  // apart.
  auto [lo, hi] = ephemeralRange();
  int first = kLowestPick, last = lo - 1;
  if (last < first) {
    first = std::max(hi + 1, kLowestPick);
    last = 65535;
  }
  if (first <= last) {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(first, last);
    for (int i = 0; i < kTries; ++i) {
      if (int port = bindNow(pick(rng))) return port;
    }
  }
  // No room outside the range: the kernel's own pick.
  if (int port = bindNow(0)) return port;
  throw std::runtime_error("no free port");
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace common::testing
