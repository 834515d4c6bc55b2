#include "common/testing/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <tuple>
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

// A socket bound to 127.0.0.1:`port` (0: any), not listening, and the port
// it holds; a descriptor of -1 when the port cannot be bound.
std::pair<int, int> bindNow(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0};
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(a.sin_port)};
}

// A port bound right now, with its socket. A port from the ephemeral range
// could be taken by any outgoing connection between this pick and the
// caller's listen; one from outside it only by another listener, and
// picking at random keeps the callers apart.
std::pair<int, int> pickAndBind() {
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
      if (auto bound = bindNow(pick(rng)); bound.first >= 0) return bound;
    }
  }
  // No room outside the range: the kernel's own pick.
  if (auto bound = bindNow(0); bound.first >= 0) return bound;
  throw std::runtime_error("no free port");
}

}  // namespace

int FreePort() {
  auto [fd, port] = pickAndBind();
  ::close(fd);
  return port;
}

HeldPort::HeldPort() { std::tie(fd_, port_) = pickAndBind(); }

HeldPort::~HeldPort() { Release(); }

void HeldPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
