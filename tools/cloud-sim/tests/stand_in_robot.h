// Test support: a minimal robot for the tunnel peer's own tests. It opens
// the reverse tunnel with the robot's metadata, sends a settings frame when
// the peer accepts one, and echoes every request message of every call back
// as a response message, chunked by 16384 bytes and, under revision 1, kept
// within the peer's window. Its response headers are the call's request
// headers and its trailers "echo-trailer: done". A method ending in
// "/Refuse" is refused with code 12 "refused"; one ending in "/Hang" is
// accepted and never answered until the peer cancels it, which, like every
// cancel, is answered with code 2 "context canceled". It enforces its own
// receive window per call and counts the bytes beyond it, and records every
// frame it receives. It is test code, deliberately simple: one lock held
// also while writing, one reader thread. Thread-safe.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/metadata.h"
#include "tunnel/v1/tunnel.grpc.pb.h"

namespace cloudsim::testing {

inline constexpr const char* kRobotHostname = "0b5f3c2e-8d41-4a7e-9c3b-5e2a1f6d7c80";

class StandInRobot {
 public:
  struct Options {
    uint32_t window = 65536;  // its receive window per call when it sends a settings frame (else 65536)
    bool grant = true;        // gives window back as soon as it has read a frame
  };

  StandInRobot(const std::string& target, Options options,
               const std::shared_ptr<grpc::ChannelCredentials>& creds = grpc::InsecureChannelCredentials());
  ~StandInRobot();

  // The "tunnel-negotiate" values of the peer's response headers.
  std::vector<std::string> Negotiate();
  // Every frame received so far, in order.
  std::vector<tunnel::v1::ClientToServer> Frames();
  // Request data bytes received on a call, and bytes that broke its window.
  uint64_t Received(int64_t id);
  uint64_t Violations();
  // Waits (30 s at most) until `done` holds over the frames received.
  bool WaitFrames(const std::function<bool(const std::vector<tunnel::v1::ClientToServer>&)>& done);

  // Gives the peer `n` more bytes of window on call `id`.
  void Grant(int64_t id, uint32_t n);
  void SendRaw(const tunnel::v1::ServerToClient& frame);
  // Half-closes the tunnel stream.
  void CloseSend();
  // The tunnel stream's status once the peer has ended it; empty after 30 s.
  std::optional<grpc::Status> WaitStatus();

 private:
  struct Call {
    int revision = 0;
    uint64_t window = 0;      // what the peer may still send
    uint64_t peerWindow = 0;  // what we may still send
    bool hang = false;
    bool halfClosed = false;
    bool sentHeaders = false;
    common::Metadata headers;
    bool assembling = false;
    uint64_t expected = 0;
    std::string buffer;
    std::deque<std::pair<std::string, size_t>> out;  // echoes and how much of each is sent
  };

  void run();
  // Under mu_.
  void handle(const tunnel::v1::ClientToServer& frame);
  void takeData(int64_t id, Call& call, const std::string& data);
  bool flush(int64_t id, Call& call);  // true once the call is closed
  void sendHeaders(int64_t id, Call& call);
  void close(int64_t id, int code, const std::string& message, const common::Metadata& trailers);
  void write(const tunnel::v1::ServerToClient& frame);

  const Options options_;
  grpc::ClientContext ctx_;
  std::unique_ptr<tunnel::v1::TunnelService::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<tunnel::v1::ServerToClient, tunnel::v1::ClientToServer>> stream_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool headersSeen_ = false;
  std::vector<std::string> negotiate_;
  uint64_t callWindow_ = 65536;
  std::vector<tunnel::v1::ClientToServer> frames_;
  std::map<int64_t, Call> calls_;
  std::map<int64_t, uint64_t> received_;
  uint64_t violations_ = 0;
  std::optional<grpc::Status> status_;
  std::thread reader_;
};

}  // namespace cloudsim::testing
