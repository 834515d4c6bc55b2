// Stage 4 in the built service: a missing or empty CA bundle stops the
// start-up at the robot API step.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "vendrel/tests/vendrel_run.h"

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
    vendreltest::TempDir dir;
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
    testproc::Result r = testproc::Run(spec);
    SCOPED_TRACE(std::string(c.name) + "\n" + testproc::Describe(r));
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

}  // namespace
