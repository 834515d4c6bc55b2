// The cloud clients' step in process: the three cloud connections against the cloud stand-in
// (plain and TLS) on 127.0.0.1, with a CA made by openssl for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "common/testing/env.h"
#include "common/testing/grpc_lifetime.h"
#include "common/testing/net.h"
#include "common/testing/tls.h"
#include "common/uuid.h"
#include "robot-libs/log/testing/log_capture.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/conf/conf.h"
#include "vendrel/grpc_client/grpc_client.h"
#include "vendrel/grpc_client/setup.h"
#include "vendrel/grpc_client/testing/cloud_clients.h"

namespace {

// gRPC stays up until the process exits (see common/testing/grpc_lifetime.h).
[[maybe_unused]] const bool grpcHeld = (common::testing::HoldGrpcUntilExit(), true);

using common::testing::FreePort;
using common::testing::ScopedEnv;
using common::testing::TestCerts;
using rlog::testing::LogCapture;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

// Under a ScopedCloudClients fixture, which restores what this changes.
void setEndpoints(const std::string& api, const std::string& ota, const std::string& gorm, bool gormSecure) {
  // Starting from a default Config clears any field an earlier call or case set, so each call
  // describes the whole configuration.
  conf::globalConfig = {};
  conf::globalConfig.EnvsConfig.ApiServer.Addr = {api, false};
  conf::globalConfig.RunConfig.Server.OtaAddr = ota;
  conf::globalConfig.EnvsConfig.GormServer.Addr = {gorm, gormSecure};
}

// Runs Setup with a generous bound (its record-keeping dial blocks).
common::Error setupWithin(std::chrono::seconds bound = 20s) {
  // Runs on its own thread so a hung dial can be detected; a future from std::async blocks in its
  // destructor, so on timeout the test aborts rather than returning and hanging.
  auto fut = std::async(std::launch::async, [] { return entry::Setup(); });
  if (fut.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "Setup did not return";
    std::abort();
  }
  return fut.get();
}

// Established TCP connections to `port` (client ends; gRPC's sockets are
// dual-stack, so IPv4 peers may show in either table).
int connectionsTo(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the header row of each table.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string slot, localAddr, remAddr, state;
      // Only the first four columns are read: slot, local address, remote address and state, with
      // addresses as hex IP:port.
      s >> slot >> localAddr >> remAddr >> state;
      // The port after the colon is hex, e.g. a remote address 0100007F:1F90 gives port 8080.
      unsigned remPort = std::stoul(remAddr.substr(remAddr.find(':') + 1), nullptr, 16);
      n += (state == "01" && remPort == static_cast<unsigned>(port));
    }
  }
  return n;
}

// A cloud stand-in on `listen`, TLS when `certs` is given.
std::unique_ptr<cloudsim::CloudSim> startSim(const std::string& listen = "127.0.0.1:0", const TestCerts* certs = nullptr) {
  cloudsim::Options o;
  o.listen = listen;
  if (certs != nullptr) {
    o.certFile = certs->certFile();
    o.keyFile = certs->keyFile();
  }
  auto sim = std::make_unique<cloudsim::CloudSim>(o);
  common::Error err = sim->Start();
  EXPECT_FALSE(err) << err.text();
  return sim;
}

grpc::Status readToken(const std::string& id, manage_task_map::ReadLiveTokenResp& resp) {
  manage_task_map::ReadLiveTokenReq req;
  req.mutable_id()->set_uuid(std::string(common::Uuid::Parse(id)->view()));
  grpc::ClientContext ctx;
  // Bounds each read, so a client that cannot connect fails the call instead of hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  return grpc_client::liveTokenClient->ReadLiveToken(&ctx, req, &resp);
}

class SetupTest : public ::testing::Test {
 protected:
  // The log recorder is process-wide, so lines left by earlier tests are dropped.
  void SetUp() override { LogCapture::get().clear(); }
  // Declared first, so it is built before and destroyed after the certificates and the environment
  // override, and the process's clients come back last.
  grpc_client::testing::ScopedCloudClients clients_;
  TestCerts certs_;
  // Declared after `certs_` so the CA file exists when its path is read; it points SSL_CERT_FILE
  // at the test CA for every test.
  ScopedEnv bundle_{"SSL_CERT_FILE", certs_.caFile()};
};

// The record-keeping API down at start: Setup waits without a line and goes
// on once it comes up; the robot API and update service stay down throughout.
TEST_F(SetupTest, WaitsForTheRecordKeepingApiOnly) {
  // The port is reserved but nothing listens on it until `startSim` below; the robot API and
  // update-service ports are free too, so nothing answers there.
  const int gormPort = FreePort();
  setEndpoints(local(FreePort()), local(FreePort()), local(gormPort), false);
  auto fut = std::async(std::launch::async, [] { return entry::Setup(); });
  // Setup must still be blocked after 1.5 s, which shows it waits on the record-keeping dial
  // instead of failing on it.
  EXPECT_EQ(fut.wait_for(1500ms), std::future_status::timeout);

  auto sim = startSim(local(gormPort));
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  common::Error err = fut.get();
  EXPECT_FALSE(err) << err.text();
  // An empty log shows that neither the wait nor the unreachable robot API and update service
  // produced an error line.
  EXPECT_THAT(LogCapture::get().lines(), ElementsAre());

  std::string id = sim->liveTokens().Create(1, 1234);
  manage_task_map::ReadLiveTokenResp resp;
  ASSERT_TRUE(readToken(id, resp).ok());
  EXPECT_EQ(resp.result().last_check().seconds(), 1234);
}

TEST_F(SetupTest, TransportOfEachConnection) {
  auto tls = startSim("127.0.0.1:0", &certs_);
  auto plain = startSim();
  const std::string tlsByName = "localhost:" + std::to_string(tls->port());

  // The robot API is TLS although its IsSecure is false; the update service
  // is plain; the record-keeping API follows IsSecure.
  setEndpoints(tlsByName, plain->addr(), tlsByName, true);
  ASSERT_FALSE(setupWithin());
  // Reaching the connected state shows each connection's transport matched its server.
  EXPECT_TRUE(grpc_client::robotApiConn->WaitForConnected(std::chrono::system_clock::now() + 10s));
  EXPECT_TRUE(grpc_client::otaConn->WaitForConnected(std::chrono::system_clock::now() + 10s));
  manage_task_map::ReadLiveTokenResp resp;
  EXPECT_TRUE(readToken(tls->liveTokens().Create(1, 5), resp).ok());

  setEndpoints(tlsByName, plain->addr(), plain->addr(), false);
  ASSERT_FALSE(setupWithin());
  EXPECT_TRUE(readToken(plain->liveTokens().Create(1, 5), resp).ok());
}

TEST_F(SetupTest, ElevenClientsShareOneConnection) {
  auto sim = startSim();
  setEndpoints(local(FreePort()), local(FreePort()), sim->addr(), false);
  ASSERT_FALSE(setupWithin());
  std::string id = sim->liveTokens().Create(1, 5);
  manage_task_map::ReadLiveTokenResp resp;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(readToken(id, resp).ok());
  EXPECT_EQ(connectionsTo(sim->port()), 1);
  // The other ten record-keeping clients must exist as well; with the live-token client they make
  // eleven.
  for (const void* client :
       {static_cast<const void*>(grpc_client::taskScheduleClient.get()), static_cast<const void*>(grpc_client::taskClient.get()),
        static_cast<const void*>(grpc_client::subTaskClient.get()), static_cast<const void*>(grpc_client::mapClient.get()),
        static_cast<const void*>(grpc_client::zoneClient.get()), static_cast<const void*>(grpc_client::poiClient.get()),
        static_cast<const void*>(grpc_client::segClient.get()), static_cast<const void*>(grpc_client::editLayoutClient.get()),
        static_cast<const void*>(grpc_client::taskReportClient.get()),
        static_cast<const void*>(grpc_client::robotLocationClient.get())}) {
    EXPECT_NE(client, nullptr);
  }
}

TEST_F(SetupTest, FailuresAndTheirLines) {
  const std::string missing = certs_.dir() + "/missing.crt";
  // A zero-byte bundle file, the case where opening succeeds but no certificate can be added.
  const std::string empty = certs_.Write("empty.crt", "");
  const std::string openErr = "open " + missing + ": No such file or directory";
  struct Case {
    const char* name;
    std::string bundle, ota, gorm;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"missing bundle", missing, local(1), local(1), openErr,
       {"ERROR net.crt err: " + openErr, "ERROR set robot api fail,err is " + openErr}},
      {"empty bundle", empty, local(1), local(1), "credentials: failed to append certificates",
       {"ERROR net.crt err: credentials: failed to append certificates",
        "ERROR set robot api fail,err is credentials: failed to append certificates"}},
      {"update service target refused", certs_.caFile(), "dns:///", local(1),
       "the target uri is not valid: dns:///", {"ERROR set ota fail,err is the target uri is not valid: dns:///"}},
      {"record-keeping target refused", certs_.caFile(), local(1), "ipv4:nonsense",
       "failed to dial gRPC server: the target uri is not valid: ipv4:nonsense",
       {"ERROR net.Connect err: failed to dial gRPC server: the target uri is not valid: ipv4:nonsense",
        "ERROR set operate task map fail,err is failed to dial gRPC server: the target uri is not valid: "
        "ipv4:nonsense"}},
  };
  // Each case stops before any dial to local(1) could block: the bundle cases fail at the robot
  // API, the update-service case fails before the record-keeping step, and the last case has an
  // invalid record-keeping target.
  for (const Case& c : cases) {
    LogCapture::get().clear();
    // Overrides the fixture's bundle for this case only, restored at the end of each iteration.
    ScopedEnv env("SSL_CERT_FILE", c.bundle);
    setEndpoints(local(1), c.ota, c.gorm, false);
    common::Error err = setupWithin();
    // Error text and captured lines must match exactly; the lines show which step failed and that
    // no later step logged anything.
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(LogCapture::get().lines(), c.lines) << c.name;
  }
}

}  // namespace
