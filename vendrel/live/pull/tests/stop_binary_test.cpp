// The built service on SIGTERM and SIGINT: one log line, the running
// stream's encoder ended (even one that ignores SIGTERM and reads nothing),
// and exit status 0.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "cloud/vendrel.grpc.pb.h"
#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/net.h"
#include "common/testing/resources.h"
#include "common/testing/tls.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/live/pull/testing/relay_testing.h"
#include "vendrel/testing/vendrel_run.h"

namespace {

using namespace std::chrono_literals;
using common::testing::eventually;

// The service serves its API on `serverPort`, the loopback port the test later dials for StartPull
// and EndPull; each case gets a fresh port.
std::string conf(int serverPort) {
  return "Server:\n  RunMode: info\n  ServerAddr: 127.0.0.1:" + std::to_string(serverPort) +
         "\n  OtaAddr: 127.0.0.1:1\n  CheckInterval: 3600\n  KeepTime: 60\n  WatchInterval: 1\n"
         "  LiveTopic: /camera/h26x\nDatabase:\n  Type: mysql\n";
}

// Wall-clock seconds since the epoch, given as the creation time of each live token.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// For each case, the test runs the built service and starts a pull whose encoder writes its pid to
// a file. In the idle case it ends the pull first. Then it signals the service and checks for exit
// status 0, the expected stderr line, and an encoder that is gone.
TEST(StopSignals, EndTheStreamsEncoderAndExitWithStatusZero) {
  common::testing::TestCerts certs;
  cloudsim::CloudSim sim({});
  ASSERT_FALSE(sim.Start());
  struct Case {
    const char* name;
    int sig;
    bool streaming;  // a stream runs when the signal comes (else it has ended)
    std::string line;
  };
  const Case cases[] = {
      {"SIGTERM while streaming", SIGTERM, true, "[INFO] received SIGTERM, stopping"},
      {"SIGINT while streaming", SIGINT, true, "[INFO] received SIGINT, stopping"},
      {"SIGTERM while idle", SIGTERM, false, "[INFO] received SIGTERM, stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = sim.liveTokens().Create(1, nowSeconds());
    const int serverPort = common::testing::FreePort();
    common::testing::TempDir dir;
    auto spec = vendreltest::StreamingSpec(dir, conf(serverPort), sim.port(), certs.caFile());
    spec.timeout = 60s;
    auto run = std::async(std::launch::async, [spec] { return common::testing::RunProcess(spec); });

    // The encoder reads nothing, ignores SIGTERM, and runs in a process
    // group of its own, so only the service can have ended it.
    const std::string pidFile = dir / "pid";
    const std::string query = c.streaming ? "mode=stall&term=ignore&session=new&pid=" : "session=new&pid=";
    grpc::Status st =
        vendreltest::StartPullWhenReady(serverPort, "rtmp://127.0.0.1:1935/live/key?" + query + pidFile, token);
    ASSERT_TRUE(st.ok()) << st.error_message();
    const pid_t encoder = pull::testing::ReadPid(pidFile);
    ASSERT_GT(encoder, 0);
    // The service's pid is taken as the encoder's parent, so the signal goes to the process that
    // spawned the encoder.
    const pid_t service = common::testing::ParentOf(encoder);
    ASSERT_GT(service, 0);
    // Waiting here until the encoder has exited makes sure no stream is running when the signal
    // arrives.
    if (!c.streaming) {
      auto stub = vendrel::Vendrel::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(serverPort), grpc::InsecureChannelCredentials()));
      grpc::ClientContext endCtx;
      endCtx.set_deadline(std::chrono::system_clock::now() + 30s);
      vendrel::EndPullResp endResp;
      ASSERT_TRUE(stub->EndPull(&endCtx, vendrel::EndPullReq(), &endResp).ok());
      ASSERT_TRUE(eventually([&] { return !common::testing::ProcessAlive(encoder); }));
    }

    ASSERT_EQ(::kill(service, c.sig), 0);
    // The wait matches `spec.timeout`; a service that never exits fails here instead of blocking
    // run.get().
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    common::testing::ProcessResult r = run.get();
    SCOPED_TRACE(common::testing::Describe(r));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(c.line), std::string::npos);
    const bool ended = eventually([&] { return !common::testing::ProcessAlive(encoder); }, 10s);
    EXPECT_TRUE(ended) << "the encoder outlived the service";
    // The encoder ignores SIGTERM, so SIGKILL is the only way to keep a failed case from leaving
    // it running.
    if (!ended) ::kill(encoder, SIGKILL);
  }
}

}  // namespace
