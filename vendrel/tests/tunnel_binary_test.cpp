// The tunnel loop in the built service: it waits for an endpoint that cannot
// be reached (the TCP listener serving meanwhile), backs off after attempts
// that fail right after connecting, reconnects after a tunnel ends, and a
// stream outlives the tunnel that started it.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "cloud/vendrel.grpc.pb.h"
#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/net.h"
#include "common/testing/process.h"
#include "common/testing/resources.h"
#include "common/testing/tls.h"
#include "common/uuid.h"
#include "platform/ros2/testing/dds_env.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/testing/vendrel_run.h"

// Under TSan: the system's gRPC and Abseil are not instrumented; judge only
// our code.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1:report_thread_leaks=0";
}

namespace {

using namespace std::chrono_literals;
using common::testing::BackgroundProcess;
using common::testing::eventually;
using common::testing::ProcessAlive;

constexpr char kHwUuid[] = "5eedc0de0b1e4a7e9c3b5e2a1f6d7c80";
constexpr char kHostname[] = "5eedc0de-0b1e-4a7e-9c3b-5e2a1f6d7c80";
const std::string kTunnelSource = VENDREL_SOURCE_DIR "/vendrel/tunnel/tunnel.cpp";
// Bound for waits on what must happen; never a verdict on speed.
constexpr auto kLong = 30s;

// Seconds of the day of a log line's time ("2026-12-14 09:30:01.12").
double secondsOfDay(const std::string& time) {
  int h = 0, m = 0;
  double s = 0;
  std::sscanf(time.c_str() + 11, "%d:%d:%lf", &h, &m, &s);
  return h * 3600 + m * 60 + s;
}

// Seconds from one log line's time to a later one's, also across midnight.
double secondsBetween(const std::string& earlier, const std::string& later) {
  const double d = secondsOfDay(later) - secondsOfDay(earlier);
  return d < 0 ? d + 24 * 3600 : d;
}

// Established TCP connections whose local port is `port` (the server's side
// of the connections made to it).
int establishedTo(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      unsigned local = 0, state = 0;
      char addr[64];
      if (std::sscanf(line.c_str(), "%*d: %63[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", addr, &local, &state) == 3 &&
          local == static_cast<unsigned>(port) && state == 0x01) {
        ++n;
      }
    }
  }
  return n;
}

class TunnelBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record-keeping and robot APIs, and apart from them the tunnel
    // endpoint, both over TLS from the test CA.
    cloud_ = startSim("127.0.0.1:0", false);
    endpoint_ = startSim("127.0.0.1:0", true);
    std::filesystem::create_symlink(VENDREL_BIN_DIR "/fake-ffmpeg", encoderDir_ / "ffmpeg");
  }
  void TearDown() override {
    if (robot_) robot_->Stop();
  }

  std::unique_ptr<cloudsim::CloudSim> startSim(const std::string& listen, bool tunnel) {
    auto sim = std::make_unique<cloudsim::CloudSim>(cloudsim::Options{
        .listen = listen, .certFile = certs_.certFile(), .keyFile = certs_.keyFile(), .tunnel = tunnel});
    common::Error err = sim->Start();
    EXPECT_FALSE(err) << err.text();
    return err ? nullptr : std::move(sim);
  }

  // Starts the service with its tunnel endpoint at `tunnelAddr` and its
  // hardware library giving `hwUuid`.
  void startRobot(const std::string& tunnelAddr, const std::string& hwUuid = kHwUuid) {
    tcpAddr_ = "127.0.0.1:" + std::to_string(common::testing::FreePort());
    const std::string conf = "Server:\n  RunMode: info\n  ServerAddr: " + tcpAddr_ +
                             "\n  OtaAddr: 127.0.0.1:" + std::to_string(common::testing::FreePort()) +
                             "\n  CheckInterval: 600\n  KeepTime: 600\n  WatchInterval: 1\n"
                             "  LiveTopic: /camera/h26x\nDatabase:\n  Type: mysql\n";
    auto spec = vendreltest::VendrelSpec({"-c", dir_.Write("conf", conf)});
    vendreltest::PutEndpoints(spec, "ApiServer:\n  Addr:\n    Url: " + cloud_->addr() +
                                        "\n    IsSecure: true\nGormServer:\n  Addr:\n    Url: " + cloud_->addr() +
                                        "\n    IsSecure: true\nTunnel:\n  Addr:\n    Url: " + tunnelAddr +
                                        "\n    IsSecure: false\n");
    spec.env = {"SSL_CERT_FILE=" + certs_.caFile(),
                "KELVANOR_HW_UUID=" + hwUuid,
                "ROS_DOMAIN_ID=" + std::to_string(ros2::ddstest::ExclusiveDomain()),
                "CYCLONEDDS_URI=" + ros2::ddstest::LoopbackConfig(),
                "PATH=" + encoderDir_.path() + ":/usr/bin:/bin"};
    spec.timeout = 300s;  // only keeps a broken run from hanging
    robot_ = std::make_unique<BackgroundProcess>(std::move(spec));
  }

  std::string logged() const { return robot_ ? robot_->Err() : std::string(); }

  std::shared_ptr<cloudsim::Tunnel> waitTunnel() {
    auto tunnel = endpoint_->tunnels().WaitTunnel(kLong);
    EXPECT_NE(tunnel, nullptr) << "no tunnel\n" << logged();
    if (tunnel) {
      EXPECT_EQ(tunnel->Hostname(), kHostname);
    }
    return tunnel;
  }

  // StartPull and EndPull through `tunnel`: the status code and message.
  std::pair<int, std::string> startPull(cloudsim::Tunnel& tunnel, const std::string& url,
                                        const common::Uuid& token) {
    vendrel::StartPullReq req;
    req.set_url(url);
    req.mutable_token()->set_uuid(std::string(token.view()));
    return call(tunnel, "StartPull", req.SerializeAsString());
  }
  std::pair<int, std::string> endPull(cloudsim::Tunnel& tunnel) {
    return call(tunnel, "EndPull", vendrel::EndPullReq().SerializeAsString());
  }
  std::pair<int, std::string> call(cloudsim::Tunnel& tunnel, const std::string& method, std::string req) {
    auto reply = tunnel.Unary({.method = "/vendrel.Vendrel/" + method}, std::move(req));
    if (!reply.ok()) return {-1, reply.error().text()};
    return {reply->code(), reply->message()};
  }

  common::testing::TestCerts certs_;
  common::testing::TempDir dir_;
  common::testing::TempDir encoderDir_{"vendrel-encoder"};
  std::unique_ptr<cloudsim::CloudSim> cloud_, endpoint_;
  std::string tcpAddr_;
  std::unique_ptr<BackgroundProcess> robot_;
};

TEST_F(TunnelBinaryTest, UnreachableEndpointHoldsTheFirstAttemptWhileTcpServes) {
  // Refused until the endpoint listens there, and nobody else's meanwhile.
  common::testing::HeldPort port;
  const std::string addr = "127.0.0.1:" + std::to_string(port.port());
  startRobot(addr);
  ASSERT_TRUE(robot_->WaitForErr(tcpAddr_ + " net.Listing...", 1, kLong)) << logged();

  // The TCP listener answers while the main task waits in the dial.
  auto stub = vendrel::Vendrel::NewStub(grpc::CreateChannel(tcpAddr_, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kLong);
  ctx.set_wait_for_ready(true);
  vendrel::EndPullResp resp;
  grpc::Status st = stub->EndPull(&ctx, vendrel::EndPullReq(), &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // Let the dial be refused a few times.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(robot_->Count("Connected"), 0) << logged();
  EXPECT_EQ(robot_->Count("TunnelServer"), 0) << logged();

  // Once the endpoint is there, the same attempt connects.
  port.Release();
  endpoint_ = startSim(addr, true);
  ASSERT_NE(endpoint_, nullptr);
  ASSERT_NE(waitTunnel(), nullptr);
  ASSERT_TRUE(robot_->WaitForErr("Serving", 1, kLong));
  std::vector<std::string> tunnelLines;
  for (const auto& l : vendreltest::LogLines(logged())) {
    if (l.file == kTunnelSource) tunnelLines.push_back("[" + l.level + "] " + l.message);
  }
  EXPECT_THAT(tunnelLines, ::testing::ElementsAre("[INFO] " + addr + " Connected", "[INFO] Serving"));
}

TEST_F(TunnelBinaryTest, AttemptsWithoutHardwareUuidBackOff) {
  startRobot(endpoint_->addr(), /*hwUuid=*/"");
  const std::string failure = "TunnelServer error:  invalid UUID (got 0 bytes)";
  // Attempts start 1 and then 2 more seconds apart, and the fourth 4
  // seconds after the third.
  ASSERT_TRUE(robot_->WaitForErr(failure, 3, kLong)) << logged();
  // Every attempt closed its connection before pausing: in the pause after
  // the third the endpoint has none open.
  EXPECT_TRUE(eventually([&] { return establishedTo(endpoint_->port()) == 0; }, kLong))
      << establishedTo(endpoint_->port()) << " connections to the endpoint are open";
  auto run = robot_->Stop();

  std::vector<vendreltest::LogLine> lines;
  for (const auto& l : vendreltest::LogLines(run.err)) {
    if (l.file == kTunnelSource) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 6u) << run.err;
  lines.resize(6);  // the first three attempts
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back("[" + l.level + "] " + l.message);
  const std::string connected = "[INFO] " + endpoint_->addr() + " Connected";
  const std::string failed = "[ERROR] " + failure;
  EXPECT_THAT(texts, ::testing::ElementsAre(connected, failed, connected, failed, connected, failed));
  // The pauses from each failure to the next attempt, as the log's own
  // clock shows them (sleeps never end early); a loop without a pause
  // makes its attempts within milliseconds.
  EXPECT_GE(secondsBetween(lines[1].time, lines[2].time), 0.95);
  EXPECT_GE(secondsBetween(lines[3].time, lines[4].time), 1.95);
  // No attempt got as far as opening a tunnel.
  EXPECT_TRUE(endpoint_->tunnels().Tunnels().empty());
}

TEST_F(TunnelBinaryTest, ProtocolFaultsEndTheTunnelAndTheRobotReconnects) {
  auto newStream = [](int64_t id, const std::string& method) {
    tunnel::v1::ClientToServer open;
    open.set_stream_id(id);
    open.mutable_new_stream()->set_method_name(method);
    open.mutable_new_stream()->set_protocol_revision(tunnel::v1::REVISION_ONE);
    open.mutable_new_stream()->set_initial_window_size(65536);
    return open;
  };
  struct Fault {
    const char* name;
    std::vector<tunnel::v1::ClientToServer> frames;
    std::string error;
  } faults[] = {
      // A call that waits for its request, then a second one on its id.
      {"a stream id in use",
       {newStream(1, "/vendrel.Vendrel/EndPull"), newStream(1, "/vendrel.Vendrel/EndPull")},
       "cannot create stream ID 1: already exists"},
      // A method name must be UTF-8; the id is the lowest there is.
      {"a frame that does not decode",
       {newStream(std::numeric_limits<int64_t>::min(), "/vendrel.Vendrel/\xff")},
       "failed to unmarshal a tunnel frame from the peer"},
  };
  startRobot(endpoint_->addr());
  const std::string connected = "[INFO] " + endpoint_->addr() + " Connected";
  std::vector<std::string> expected;
  auto tunnel = waitTunnel();
  ASSERT_NE(tunnel, nullptr);
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    for (const auto& frame : f.frames) ASSERT_FALSE(tunnel->SendFrame(frame));
    // The robot ends the tunnel itself, logs why and dials again.
    auto next = waitTunnel();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(tunnel->WaitEnded(kLong));
    expected.insert(expected.end(), {connected, "[INFO] Serving", "[ERROR] TunnelServer error:  " + f.error});
    tunnel = next;
  }
  EXPECT_EQ(endPull(*tunnel), std::make_pair(0, std::string()));
  expected.insert(expected.end(), {connected, "[INFO] Serving"});
  // The robot's standard error reaches the test a little later.
  EXPECT_TRUE(robot_->WaitForErr("Serving", static_cast<int>(std::size(faults)) + 1, kLong)) << logged();
  std::vector<std::string> tunnelLines;
  for (const auto& l : vendreltest::LogLines(logged())) {
    if (l.file == kTunnelSource) tunnelLines.push_back("[" + l.level + "] " + l.message);
  }
  EXPECT_EQ(tunnelLines, expected);
}

TEST_F(TunnelBinaryTest, StreamOutlivesTheTunnelThatStartedIt) {
  // A viewer who keeps checking, so that only EndPull ends the stream.
  const std::string tokenId = cloud_->liveTokens().Create(1, std::time(nullptr));
  const common::Uuid token = *common::Uuid::Parse(tokenId);
  const std::string pidFile = dir_ / "encoder.pid";
  startRobot(endpoint_->addr());

  auto first = waitTunnel();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(startPull(*first, "rtmp://127.0.0.1:1935/live/key?pid=" + pidFile, token),
            std::make_pair(0, std::string()));
  ASSERT_TRUE(eventually([&] { return !common::testing::ReadFile(pidFile).empty(); }, kLong)) << logged();
  const pid_t encoder = std::stoi(common::testing::ReadFile(pidFile));

  first->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the cloud dropped the tunnel"));
  auto second = waitTunnel();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(robot_->Count("TunnelServer error:  the cloud dropped the tunnel"), 1) << logged();

  // The stream goes on: its encoder runs, and a new stream is refused.
  EXPECT_TRUE(ProcessAlive(encoder));
  EXPECT_EQ(robot_->Count("ffmpeg exit"), 0);
  EXPECT_EQ(startPull(*second, "rtmp://127.0.0.1:1935/live/other", token),
            std::make_pair(2, std::string("live is pulling")));
  // EndPull through the new tunnel ends it.
  EXPECT_EQ(endPull(*second), std::make_pair(0, std::string()));
  EXPECT_TRUE(robot_->WaitForErr("ffmpeg exit", 1, kLong)) << logged();
  EXPECT_TRUE(eventually([&] { return !ProcessAlive(encoder); }, kLong)) << "the encoder still runs";
  EXPECT_EQ(robot_->Count("keep live token fail"), 0) << logged();
}

}  // namespace
