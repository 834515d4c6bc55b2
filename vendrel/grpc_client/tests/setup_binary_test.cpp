// The cloud clients' step in the built service: a missing or empty CA bundle stops the
// start-up at the robot API step; with the cloud stand-in up, a stream
// started on the TCP port lives while the viewer checks in and ends by
// itself when the viewer stops.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "cloud/vendrel.grpc.pb.h"
#include "common/testing/files.h"
#include "common/testing/net.h"
#include "common/testing/tls.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/testing/vendrel_run.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string conf(int serverPort) {
  return "Server:\n  RunMode: info\n  ServerAddr: 127.0.0.1:" + std::to_string(serverPort) +
         "\n  OtaAddr: 127.0.0.1:1\n  CheckInterval: 2\n  KeepTime: 60\n  WatchInterval: 1\n"
         "  LiveTopic: /camera/h26x\nDatabase:\n  Type: mysql\n";
}

TEST(SetupBinary, UnusableCaBundleStopsAtTheRobotApi) {
  const std::string openErr = std::string("open ") + kSystemBundle + ": No such file or directory";
  const std::string appendErr = "credentials: failed to append certificates";
  struct Case {
    const char* name;
    bool emptyFile;
    std::string cause;
  } cases[] = {{"missing", false, openErr}, {"empty", true, appendErr}};
  for (const Case& c : cases) {
    common::testing::TempDir dir;
    auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", conf(1))});
    // The record-keeping API is plain and nothing listens there: getting
    // past the robot API would leave the service waiting, not stopped.
    vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints());
    spec.tmpfs.push_back("/etc/ssl");
    spec.env.push_back("SSL_CERT_FILE");
    if (c.emptyFile) {
      spec.dirs.push_back("/etc/ssl/certs");
      spec.files.emplace_back(kSystemBundle, "");
    }
    spec.timeout = 30s;
    common::testing::ProcessResult r = common::testing::RunProcess(spec);
    SCOPED_TRACE(std::string(c.name) + "\n" + common::testing::Describe(r));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGABRT);
    const std::string lines[] = {
        "[ERROR] net.crt err: " + c.cause,
        "[ERROR] set robot api fail,err is " + c.cause,
        "[PANIC] ErrorCode: 101300006, " + c.cause,
    };
    size_t at = 0;
    for (const std::string& l : lines) {
      size_t found = r.err.find(l, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << l;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(r.err.find("set ota fail"), std::string::npos);
  }
}

TEST(SetupBinary, StreamLivesWhileTheViewerChecksIn) {
  common::testing::TestCerts certs;
  cloudsim::CloudSim sim({});
  ASSERT_FALSE(sim.Start());
  const std::string token = sim.liveTokens().Create(1, std::nullopt);
  const int serverPort = common::testing::FreePort();

  common::testing::TempDir dir;
  auto spec = vendreltest::StreamingSpec(dir, conf(serverPort), sim.port(), certs.caFile());
  // The watcher posts the stream's end before it logs why, so the encoder's
  // "ffmpeg exit" may come first: stop on the reason, which comes last.
  spec.stopWhen = "[ERROR] keep live token fail,err is client is offline";
  spec.timeout = 60s;
  auto run = std::async(std::launch::async, [spec] { return common::testing::RunProcess(spec); });

  // The viewer checks in every 200 ms until told to stop.
  std::atomic<bool> viewing{true};
  std::thread viewer([&] {
    while (viewing) {
      sim.liveTokens().SetLastCheck(token, std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
      std::this_thread::sleep_for(200ms);
    }
  });

  vendrel::StartPullResp resp;
  grpc::Status st = vendreltest::StartPullWhenReady(serverPort, "rtmp://127.0.0.1:1935/live/key", token, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.success());

  // Three extensions while the viewer watches, each moving the expiry.
  if (st.ok()) {
    const int64_t updates = sim.liveTokens().Updates();
    EXPECT_TRUE(sim.liveTokens().WaitForUpdates(updates + 1, 20s));
    const int64_t first = sim.liveTokens().Get(token)->expired_at().seconds();
    EXPECT_TRUE(sim.liveTokens().WaitForUpdates(updates + 3, 20s));
    EXPECT_GT(sim.liveTokens().Get(token)->expired_at().seconds(), first);
  }
  viewing = false;
  viewer.join();

  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  common::testing::ProcessResult r = run.get();
  SCOPED_TRACE(common::testing::Describe(r));
  EXPECT_TRUE(r.stopped) << "the watcher did not end the stream";
  EXPECT_EQ(r.err.find("set robot api fail"), std::string::npos);
}

}  // namespace
