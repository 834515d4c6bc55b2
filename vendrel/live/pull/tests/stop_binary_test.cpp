// The built service on SIGTERM and SIGINT: one log line, the running
// stream's encoder ended (even one that ignores SIGTERM and reads nothing),
// and exit status 0.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "cloud/vendrel.grpc.pb.h"
#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/net.h"
#include "common/testing/resources.h"
#include "common/testing/tls.h"
#include "common/uuid.h"
#include "platform/ros2/testing/dds_env.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/testing/vendrel_run.h"

namespace {

using namespace std::chrono_literals;
using common::testing::eventually;

std::string conf(int serverPort) {
  return "Server:\n  RunMode: info\n  ServerAddr: 127.0.0.1:" + std::to_string(serverPort) +
         "\n  OtaAddr: 127.0.0.1:1\n  CheckInterval: 3600\n  KeepTime: 60\n  WatchInterval: 1\n"
         "  LiveTopic: /camera/h26x\nDatabase:\n  Type: mysql\n";
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The PID the stand-in encoder wrote to `path`, once it is there.
pid_t readPid(const std::string& path) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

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
    std::filesystem::create_symlink(std::string(VENDREL_BIN_DIR) + "/fake-ffmpeg", dir.path() + "/ffmpeg");
    auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", conf(serverPort))});
    vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints(50071, sim.port(), 50073));
    spec.env.push_back("SSL_CERT_FILE=" + certs.caFile());
    spec.env.push_back("PATH=" + dir.path());
    spec.env.push_back("ROS_DOMAIN_ID=" + std::to_string(ros2::ddstest::ExclusiveDomain()));
    spec.env.push_back("CYCLONEDDS_URI=" + ros2::ddstest::LoopbackConfig());
    spec.timeout = 60s;
    auto run = std::async(std::launch::async, [spec] { return common::testing::RunProcess(spec); });

    // The encoder reads nothing, ignores SIGTERM, and runs in a process
    // group of its own, so only the service can have ended it.
    const std::string pidFile = dir / "pid";
    const std::string query = c.streaming ? "mode=stall&term=ignore&session=new&pid=" : "session=new&pid=";
    auto stub = vendrel::Vendrel::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(serverPort), grpc::InsecureChannelCredentials()));
    vendrel::StartPullReq req;
    req.set_url("rtmp://127.0.0.1:1935/live/key?" + query + pidFile);
    req.mutable_token()->set_uuid(std::string(common::Uuid::Parse(token)->view()));
    vendrel::StartPullResp resp;
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);  // the service listens only after the cloud clients and the ROS 2 side exist
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::Status st = stub->StartPull(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    const pid_t encoder = readPid(pidFile);
    ASSERT_GT(encoder, 0);
    const pid_t service = common::testing::ParentOf(encoder);
    ASSERT_GT(service, 0);
    if (!c.streaming) {
      grpc::ClientContext endCtx;
      endCtx.set_deadline(std::chrono::system_clock::now() + 30s);
      vendrel::EndPullResp endResp;
      ASSERT_TRUE(stub->EndPull(&endCtx, vendrel::EndPullReq(), &endResp).ok());
      ASSERT_TRUE(eventually([&] { return !common::testing::ProcessAlive(encoder); }));
    }

    ASSERT_EQ(::kill(service, c.sig), 0);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    common::testing::ProcessResult r = run.get();
    SCOPED_TRACE(common::testing::Describe(r));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(c.line), std::string::npos);
    const bool ended = eventually([&] { return !common::testing::ProcessAlive(encoder); }, 10s);
    EXPECT_TRUE(ended) << "the encoder outlived the service";
    if (!ended) ::kill(encoder, SIGKILL);
  }
}

}  // namespace
