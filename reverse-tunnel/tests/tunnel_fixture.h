// Test support for the tunnel: an in-memory tunnel stream, a small test
// service whose handlers each test supplies, frame builders, frames
// written as short texts so that whole exchanges compare as lists, and a
// fixture with the stand-in cloud's tunnel endpoint.
#pragma once

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"
#include "reverse-tunnel/registry.h"
#include "reverse-tunnel/tunnel_client.h"
#include "reverse-tunnel/tunnel_server.h"
#include "reverse-tunnel/tunnel_stream.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunneltest {

using namespace std::chrono_literals;
using tunnel::v1::ClientToServer;
using tunnel::v1::ServerToClient;

// Generous bound on anything that must end; never a verdict on speed.
constexpr auto kMustEnd = std::chrono::seconds(20);

// A wait past kMustEnd is a lost wake-up or a deadlock: stop the process
// with a message rather than hang the suite.
[[noreturn]] inline void hung(const std::string& what) {
  std::fprintf(stderr, "did not finish within %lld s: %s\n", static_cast<long long>(kMustEnd.count()), what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

template <class T>
T await(std::future<T>& f, const std::string& what) {
  if (f.wait_for(kMustEnd) != std::future_status::ready) hung(what);
  return f.get();
}

// A one-shot signal between a test and a handler.
class latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kMustEnd, [this] { return open_; })) hung("latch");
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ------------------------------------------------------------ frames

std::string describe(const ServerToClient& f);
std::string describe(const tunnel::v1::Metadata& md);

// A request message encoding: StringValue{value}.
std::string req(const std::string& value);

ClientToServer newStream(int64_t id, const std::string& method, int revision = 1, uint32_t window = 65536,
                         const std::optional<common::Metadata>& headers = std::nullopt);
ClientToServer requestMessage(int64_t id, uint32_t size, const std::string& data);
// One whole message in one frame.
ClientToServer requestMessage(int64_t id, const std::string& data);
ClientToServer moreRequestData(int64_t id, const std::string& data);
ClientToServer halfClose(int64_t id);
ClientToServer cancelFrame(int64_t id);
ClientToServer windowUpdate(int64_t id, uint32_t n);
ClientToServer noKind(int64_t id);

// ------------------------------------------------------ in-memory tunnel

// The tunnel stream without a network: the test queues the peer's frames and
// reads what the robot sent.
class fakeTunnel final : public tunnel::tunnelStreamServer {
 public:
  fakeTunnel() : ctx_(common::Background()) {}
  explicit fakeTunnel(common::ContextPtr ctx) : ctx_(std::move(ctx)) {}

  common::ContextPtr Context() override { return ctx_; }
  common::Result<std::unique_ptr<ClientToServer>> Recv() override;
  common::Error Send(const ServerToClient& frame) override;
  // Held back, as the real transport may hold it, until the next Send: a
  // frame that nothing follows is never seen.
  common::Error SendBuffered(const ServerToClient& frame) override;

  void push(const ClientToServer& frame);
  void push(std::initializer_list<ClientToServer> frames) {
    for (const auto& f : frames) push(f);
  }
  // The peer ends its side: Recv gives `err` once the queue is empty.
  void end(common::Error err = common::ErrEOF());
  // Every later Send fails with `err`.
  void failSends(common::Error err);

  std::vector<ServerToClient> sent();
  // The frames sent on `id`, described.
  std::vector<std::string> framesOf(int64_t id);
  // Waits until `id` got its close_stream; returns its frames, described.
  std::vector<std::string> waitClosed(int64_t id);
  // Waits until `pred` holds over the frames sent so far.
  void waitUntil(const std::function<bool(const std::vector<ServerToClient>&)>& pred, const std::string& what);
  // Waits until a frame on `id` with this description has been sent.
  void waitFrame(int64_t id, const std::string& description);

 private:
  const common::ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ClientToServer> in_;
  common::Error end_;
  std::vector<ServerToClient> out_;
  std::vector<ServerToClient> held_;  // sent buffered, not yet out
  common::Error sendErr_;
};

// -------------------------------------------------------- test service

// test.Svc: Unary (unary), Bidi (both streams), Upload (client streams),
// Download (server streams). Its handlers call the functions below, which a
// test replaces; by default they echo.
class testService final : public tunnel::ServiceImpl {
 public:
  using unaryFunc = std::function<common::Result<std::unique_ptr<google::protobuf::Message>>(
      const common::ContextPtr& ctx, const tunnel::Decoder& decode)>;
  using streamFunc = std::function<common::Error(tunnel::ServerStream& stream)>;

  testService();
  unaryFunc unary;
  streamFunc stream;
};

const tunnel::ServiceDesc& testServiceDesc();

// A second, distinct service (other.Svc with unary Ping) for listings.
class otherService final : public tunnel::ServiceImpl {};
const tunnel::ServiceDesc& otherServiceDesc();

std::unique_ptr<google::protobuf::Message> stringValue(const std::string& v);

// ------------------------------------------------------------- session

// One tunnel session over a fakeTunnel, its reader on a thread of its own.
class session {
 public:
  struct options {
    bool acceptsSettings = false;
    tunnel::tunnelOpts opts;
    std::function<bool()> isClosing;
    common::ContextPtr ctx = common::Background();
  };

  explicit session(std::shared_ptr<testService> svc, options o);
  explicit session(std::shared_ptr<testService> svc) : session(std::move(svc), options()) {}
  ~session();

  fakeTunnel& tunnel() { return *tunnel_; }
  tunnel::tunnelServer& server() { return *server_; }
  // Ends the peer's side and returns what serve returned.
  common::Error finish(common::Error end = common::ErrEOF());
  // What serve returned, once it has (without ending the peer's side).
  common::Error result();

 private:
  std::shared_ptr<fakeTunnel> tunnel_;
  std::shared_ptr<tunnel::tunnelServer> server_;
  std::future<common::Error> result_;
  bool done_ = false;
  common::Error err_;
};

// ------------------------------------------------- stand-in cloud

// Tests against the stand-in cloud's tunnel endpoint on 127.0.0.1: the
// endpoint, a tunnel service client connected to it, and the test service
// to register on the robot's side.
class cloudTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<cloudsim::CloudSim> sim_;
  std::shared_ptr<tunnel::TunnelServiceClient> stub_;
  std::shared_ptr<testService> svc_;
};

}  // namespace tunneltest
