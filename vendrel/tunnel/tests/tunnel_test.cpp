// One tunnel attempt against the stand-in cloud's TLS tunnel endpoint: what
// the robot announces, the services it offers there, how the attempt ends;
// and the pause between attempts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "cloud/vendrel.grpc.pb.h"
#include "common/testing/eventually.h"
#include "common/testing/grpc_lifetime.h"
#include "common/testing/net.h"
#include "common/testing/tls.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "reverse-tunnel/introspection.h"
#include "robot-libs/log/testing/log_capture.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/testing/relay_testing.h"
#include "vendrel/server/server.h"
#include "vendrel/tunnel/backoff.h"
#include "vendrel/tunnel/tunnel.h"

// Under TSan: the system's gRPC and Abseil are not instrumented; judge only
// our code. The TCP server of this program runs until exit.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1:report_thread_leaks=0";
}

namespace {

// gRPC stays up until the process exits (see common/testing/grpc_lifetime.h):
// a channel of an ended attempt may still reconnect while the process exits.
[[maybe_unused]] const bool grpcHeld = (common::testing::HoldGrpcUntilExit(), true);

using namespace std::chrono_literals;
using pull::testing::kLong;
using rlog::testing::LogCapture;

constexpr char kHwUuid[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kHostname[] = "00112233-4455-6677-8899-aabbccddeeff";

// ---- The pause between attempts ----

TEST(Backoff, DoublesUpToItsCapAndResetsAfterAHealthyTunnel) {
  using std::chrono::seconds;
  struct Attempt {
    seconds served;
    bool failed;
    seconds pause;
  } attempts[] = {
      {0s, true, 1s},   {0s, true, 2s},   {59s, false, 4s}, {10s, true, 8s},  {0s, true, 16s},
      {0s, true, 30s},  {0s, true, 30s},  // capped
      {60s, true, 1s},                     // a tunnel that served a minute resets; it failed: the first pause
      {0s, true, 2s},   {3600s, false, 0s},  // a healthy tunnel that ended cleanly: dial again at once
      {0s, false, 1s},                       // a clean end right away is a short attempt
  };
  entry::Backoff backoff;
  for (size_t i = 0; i < std::size(attempts); ++i) {
    const Attempt& a = attempts[i];
    EXPECT_EQ(backoff.Next(a.served, a.failed), a.pause) << "attempt " << i;
  }
}

// ---- One attempt ----

// Made before any test runs (and so before any thread reads the
// environment): the test CA that the robot trusts, and its hardware UUID.
class RobotEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    certs = std::make_unique<common::testing::TestCerts>();
    ::setenv("SSL_CERT_FILE", certs->caFile().c_str(), 1);
    ::setenv("KELVANOR_HW_UUID", kHwUuid, 1);
  }
  static inline std::unique_ptr<common::testing::TestCerts> certs;
};
[[maybe_unused]] auto* const robotEnvironment = ::testing::AddGlobalTestEnvironment(new RobotEnvironment);

// An answer of the relay service, as either transport gives it.
struct Answer {
  int code = 0;
  std::string message;
  std::string response;  // the serialized response message; empty on failure
  friend bool operator==(const Answer&, const Answer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << "{code " << a.code << " \"" << a.message << "\" response " << a.response.size() << " bytes}";
  }
};

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pull::InitRelay();
    // The same relay service on a TCP listener, to compare with.
    auto fd = server::Listen("127.0.0.1:0");
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    tcpAddr_ = "127.0.0.1:" + std::to_string(localPort(*fd));
    std::thread([fd = *fd] { (void)server::Serve(fd, impl_); }).detach();
  }

  void SetUp() override {
    LogCapture::get().clear();
    const auto& certs = *RobotEnvironment::certs;
    sim_ = std::make_unique<cloudsim::CloudSim>(
        cloudsim::Options{.certFile = certs.certFile(), .keyFile = certs.keyFile(), .tunnel = true});
    ASSERT_FALSE(sim_->Start());
    // The endpoint speaks TLS only: IsSecure false must not turn it off.
    config_.EnvsConfig.Tunnel.Addr = {sim_->addr(), /*IsSecure=*/false};
  }

  void TearDown() override {
    pull::testing::SettleRelay();
    endAttempt();
    sim_->Shutdown();
    // The attempt does not wait for the calls it started: a handler may
    // still run, and must not run on into the process's exit, where the
    // service tables it reads are destroyed.
    EXPECT_TRUE(common::testing::eventually(
        [] { return tunnel::LiveTransportCounts() == tunnel::TransportCounts{}; }, kLong))
        << "a tunnelled call is still running";
  }

  // Starts one TunnelServer attempt on a thread of its own, under a context
  // of its own.
  void startAttempt() {
    auto [ctx, cancel] = common::WithCancel(common::Background());
    cancelAttempt_ = cancel;
    attempt_ = std::async(std::launch::async,
                          [this, ctx = ctx] { return entry::TunnelServer(config_, impl_, nullptr, ctx); });
  }
  // Ends a running attempt through its context, even one that still waits
  // in the dial, and waits until it has returned.
  void endAttempt() {
    if (cancelAttempt_) cancelAttempt_();
    if (attempt_.valid() && attempt_.wait_for(kLong) != std::future_status::ready) {
      ADD_FAILURE() << "the attempt did not end with its context";
      std::abort();  // its thread can be neither joined nor abandoned safely
    }
  }
  // The error the attempt ended by itself with.
  common::Error attemptResult() {
    if (attempt_.wait_for(kLong) != std::future_status::ready) {
      ADD_FAILURE() << "the attempt did not end";
      endAttempt();
    }
    return attempt_.get();
  }
  std::shared_ptr<cloudsim::Tunnel> waitTunnel() {
    auto tunnel = sim_->tunnels().WaitTunnel(kLong);
    EXPECT_NE(tunnel, nullptr) << "the robot opened no tunnel\n" << LogCapture::get().all();
    return tunnel;
  }

  static Answer viaTunnel(cloudsim::Tunnel& tunnel, const std::string& method, const google::protobuf::Message& req) {
    auto reply = tunnel.Unary({.method = "/vendrel.Vendrel/" + method}, req.SerializeAsString());
    if (!reply.ok()) return {-1, reply.error().text(), ""};
    return {reply->code(), reply->message(), reply->messages.empty() ? "" : reply->messages[0]};
  }
  static Answer viaTcp(const std::string& method, const google::protobuf::Message& req) {
    auto stub = vendrel::Vendrel::NewStub(grpc::CreateChannel(tcpAddr_, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kLong);
    grpc::Status st;
    std::string response;
    if (method == "StartPull") {
      vendrel::StartPullResp resp;
      st = stub->StartPull(&ctx, dynamic_cast<const vendrel::StartPullReq&>(req), &resp);
      response = resp.SerializeAsString();
    } else {
      vendrel::EndPullResp resp;
      st = stub->EndPull(&ctx, dynamic_cast<const vendrel::EndPullReq&>(req), &resp);
      response = resp.SerializeAsString();
    }
    return {st.error_code(), st.error_message(), st.ok() ? response : ""};
  }

  static int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  static inline std::shared_ptr<server::VendrelServer> impl_ = server::NewServer();
  static inline std::string tcpAddr_;
  conf::Config config_;
  std::unique_ptr<cloudsim::CloudSim> sim_;
  std::future<common::Error> attempt_;
  common::CancelFunc cancelAttempt_;
};

TEST_F(TunnelTest, AnnouncesTheRobotAndLogsTheSteps) {
  startAttempt();
  auto tunnel = waitTunnel();
  ASSERT_NE(tunnel, nullptr);
  // Exactly the robot's three entries and the negotiation, besides what
  // gRPC itself adds.
  common::Metadata md = tunnel->RequestMetadata();
  std::erase_if(md, [](const auto& kv) { return kv.first == "user-agent" || kv.first.rfind("grpc-", 0) == 0; });
  EXPECT_EQ(md, (common::Metadata{{"boardtype", {"BOARD_AI"}},
                                  {"hostname", {kHostname}},
                                  {"services", {"{}"}},
                                  {"tunnel-negotiate", {"on"}}}));
  EXPECT_THAT(LogCapture::get().lines(),
              ::testing::ElementsAre("INFO " + sim_->addr() + " Connected", "INFO Serving"));
}

TEST_F(TunnelTest, ReflectionListsItselfAndTheRelayService) {
  startAttempt();
  auto tunnel = waitTunnel();
  ASSERT_NE(tunnel, nullptr);
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  auto reply = tunnel->Streaming({.method = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"},
                                 {req.SerializeAsString()});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_EQ(reply->code(), 0) << reply->message();
  ASSERT_EQ(reply->messages.size(), 1u);
  grpc::reflection::v1::ServerReflectionResponse resp;
  ASSERT_TRUE(resp.ParseFromString(reply->messages[0]));
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  EXPECT_THAT(names, ::testing::ElementsAre("grpc.reflection.v1.ServerReflection", "vendrel.Vendrel"));
}

TEST_F(TunnelTest, RelayAnswersAsOnTcp) {
  pull::testing::EncoderPath encoder(pull::testing::FakeEncoder());
  startAttempt();
  auto tunnel = waitTunnel();
  ASSERT_NE(tunnel, nullptr);

  auto startReq = [](std::string url, std::optional<std::string> token) {
    vendrel::StartPullReq req;
    req.set_url(std::move(url));
    if (token) req.mutable_token()->set_uuid(*token);
    return req;
  };
  const std::string token(16, '\x5a');
  const std::string url = "rtmp://127.0.0.1:1935/live/key";
  vendrel::StartPullResp accepted;
  accepted.set_success(true);
  struct Step {
    const char* name;
    std::string method;
    std::shared_ptr<google::protobuf::Message> req;
    Answer expected;
    int64_t status;  // the relay's status after the step
  } steps[] = {
      {"no token", "StartPull", std::make_shared<vendrel::StartPullReq>(startReq(url, std::nullopt)),
       {2, "pbUuid is nil", ""}, pull::pullIdle},
      {"15-byte token", "StartPull", std::make_shared<vendrel::StartPullReq>(startReq(url, std::string(15, 'x'))),
       {2, "invalid UUID (got 15 bytes)", ""}, pull::pullIdle},
      {"accepted", "StartPull", std::make_shared<vendrel::StartPullReq>(startReq(url, token)),
       {0, "", accepted.SerializeAsString()}, pull::pullStreaming},
      {"while streaming", "StartPull", std::make_shared<vendrel::StartPullReq>(startReq(url, token)),
       {2, "live is pulling", ""}, pull::pullStreaming},
      {"end", "EndPull", std::make_shared<vendrel::EndPullReq>(), {0, "", ""}, pull::pullIdle},
      {"end while idle", "EndPull", std::make_shared<vendrel::EndPullReq>(), {0, "", ""}, pull::pullIdle},
  };
  for (const auto& via : {"tunnel", "tcp"}) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(via) + ": " + s.name);
      Answer got = std::string(via) == "tunnel" ? viaTunnel(*tunnel, s.method, *s.req) : viaTcp(s.method, *s.req);
      EXPECT_EQ(got, s.expected);
      auto rec = pull::currentLiveStream();
      EXPECT_TRUE(common::testing::eventually([&] { return rec->pullStatus() == s.status; }, kLong))
          << "status " << rec->pullStatus();
    }
  }
  // A refused URL is refused alike.
  auto refused = startReq("-y", token);
  Answer tunnelled = viaTunnel(*tunnel, "StartPull", refused);
  EXPECT_EQ(tunnelled, viaTcp("StartPull", refused));
  EXPECT_EQ(tunnelled.code, 3) << tunnelled;
}

TEST_F(TunnelTest, AttemptEndsWithTheTunnel) {
  struct Case {
    const char* name;
    std::function<void(cloudsim::Tunnel&)> end;
    std::string error;  // empty: none
  } cases[] = {
      {"the cloud ends it cleanly", [](cloudsim::Tunnel& t) { t.End(); }, ""},
      {"the cloud ends it with an error",
       [](cloudsim::Tunnel& t) { t.End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud restarts")); },
       "cloud restarts"},
      {"a duplicate stream id",
       [](cloudsim::Tunnel& t) {
         // A call that waits for its request, then a second one on its id.
         tunnel::v1::ClientToServer open;
         open.set_stream_id(1);
         open.mutable_new_stream()->set_method_name("/vendrel.Vendrel/EndPull");
         open.mutable_new_stream()->set_protocol_revision(tunnel::v1::REVISION_ONE);
         open.mutable_new_stream()->set_initial_window_size(65536);
         ASSERT_FALSE(t.SendFrame(open));
         ASSERT_FALSE(t.SendFrame(open));
       },
       "cannot create stream ID 1: already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startAttempt();
    auto tunnel = waitTunnel();
    ASSERT_NE(tunnel, nullptr);
    c.end(*tunnel);
    common::Error err = attemptResult();
    EXPECT_EQ(err.text(), c.error);
    EXPECT_TRUE(tunnel->WaitEnded(kLong));
  }
}

TEST_F(TunnelTest, AttemptEndsWithItsContext) {
  // Ended while it waits in the dial of an endpoint that is not there, and
  // while it serves a tunnel: the attempt returns the context's error.
  struct Case {
    const char* name;
    bool reachable;
  } cases[] = {{"dialling", false}, {"serving", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    config_.EnvsConfig.Tunnel.Addr.Url =
        c.reachable ? sim_->addr() : "127.0.0.1:" + std::to_string(common::testing::FreePort());
    startAttempt();
    std::shared_ptr<cloudsim::Tunnel> tunnel;
    if (c.reachable) {
      tunnel = waitTunnel();
      ASSERT_NE(tunnel, nullptr);
    } else {
      std::this_thread::sleep_for(300ms);  // into the dial's wait, most likely; the outcome is the same
    }
    cancelAttempt_();
    common::Error err = attemptResult();
    EXPECT_TRUE(err == common::ErrCanceled()) << err.text();
    if (tunnel) {
      EXPECT_TRUE(tunnel->WaitEnded(kLong));
    } else {
      EXPECT_THAT(LogCapture::get().lines(), ::testing::IsEmpty()) << "nothing is logged before the connection";
    }
  }
}

}  // namespace
