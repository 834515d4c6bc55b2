// The live-token keeper against the cloud stand-in on 127.0.0.1: single
// checks (`keep`) and the watcher beside a running stream (stand-in encoder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/uuid.h"
#include "robot-libs/log/testing/log_capture.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/grpc_client/grpc_client.h"
#include "vendrel/grpc_client/testing/cloud_clients.h"
#include "vendrel/live/pull/keeper.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/testing/relay_testing.h"

namespace {

using pull::testing::EncoderPath;
using pull::testing::FakeEncoder;
using pull::testing::kLong;
using pull::testing::SettleRelay;
using rlog::testing::LogCapture;
using manage_task_map::LiveToken;

// The status the keeper accepts. The refusal cases use 0, 2 and 7: known statuses are named in the
// error text, and an unknown one appears as a number.
constexpr int kPlaying = 1;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits until the wall clock is early in a second, so that a check made
// right after sees the same whole second as the test.
int64_t startOfSecond() {
  using namespace std::chrono;
  // Example: at 12.750 s this sleeps in 20 ms steps until between 13.000 and 13.300 s, then
  // returns 13. A case built as now - 30 is then still exactly 30 seconds old when keep reads the
  // clock, not 31 after a rollover.
  while (duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000 > 300) {
    std::this_thread::sleep_for(20ms);
  }
  return nowSeconds();
}

// Builds the protobuf UUID from the parsed id's raw bytes. The text must be a valid id, because
// the parse result is dereferenced.
utils::UUID uuidOf(const std::string& text) {
  utils::UUID u;
  u.set_uuid(std::string(common::Uuid::Parse(text)->view()));
  return u;
}

// The intervals are {checkInterval, keepTime, watchInterval}, in that order, as the record fields
// in pull_test show.
std::unique_ptr<pull::liveStream> record(const std::string& token, pull::Intervals iv) {
  return std::make_unique<pull::liveStream>(uuidOf(token), "rtmp://127.0.0.1/live/k", iv);
}

// One cloud stand-in for the whole suite; the service's clients point at it
// while the suite runs and are put back afterwards.
class KeeperTest : public ::testing::Test {
 protected:
  // Runs once per suite. The sim must start (a falsy error means success), and the record-keeping
  // clients are aimed at its address before any test runs.
  static void SetUpTestSuite() {
    sim_ = new cloudsim::CloudSim({});
    ASSERT_FALSE(sim_->Start());
    clients_ = new grpc_client::testing::ScopedCloudClients();
    ASSERT_FALSE(clients_->UseRecordKeeping(sim_->addr()));
  }
  // The clients are deleted first, so the service gets its earlier clients back before the sim
  // they pointed at goes away.
  static void TearDownTestSuite() {
    delete clients_;
    clients_ = nullptr;
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    // Each test gets a fresh relay state and an empty log capture, so log counts cover only that
    // test.
    pull::InitRelay();
    LogCapture::get().clear();
  }
  cloudsim::LiveTokenService& tokens() { return sim_->liveTokens(); }

  static cloudsim::CloudSim* sim_;
  static grpc_client::testing::ScopedCloudClients* clients_;
};
cloudsim::CloudSim* KeeperTest::sim_ = nullptr;
grpc_client::testing::ScopedCloudClients* KeeperTest::clients_ = nullptr;

TEST_F(KeeperTest, RefusedTokens) {
  const int64_t now = startOfSecond();
  struct Case {
    const char* name;
    int status;
    std::optional<int64_t> lastCheck;
    int64_t checkInterval;
    std::string error;
  } cases[] = {
      {"not yet playing", 0, now, 30, "live token status is LiveTokenStatusCanUse"},
      {"failed", 2, now, 30, "live token status is LiveTokenStatusFail"},
      {"unknown status", 7, now, 30, "live token status is 7"},
      {"one second too old", kPlaying, now - 31, 30, "client is offline"},
      {"never checked", kPlaying, std::nullopt, 30, "client is offline"},
  };
  // Every case must be refused with its own text. Example: a last check at now - 31 against a
  // checkInterval of 30 is one second too old, and a token never checked is treated the same way.
  for (const Case& c : cases) {
    std::string id = tokens().Create(c.status, c.lastCheck);
    auto rec = record(id, {c.checkInterval, 60, 1});
    common::Error err = pull::keep(*rec);
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_FALSE(tokens().Get(id)->has_expired_at()) << c.name << ": a refused token must not be extended";
  }

  // A record without any token is refused with its own text.
  pull::liveStream noToken(std::nullopt, "", {30, 60, 1});
  EXPECT_EQ(pull::keep(noToken).text(), "live token is nil");

  // A well-formed id the sim never created: the read's NotFound status is folded into the error
  // text.
  auto unknown = record("00000000-0000-4000-8000-000000000001", {30, 60, 1});
  EXPECT_EQ(pull::keep(*unknown).text(),
            "read live token fail,err is rpc error: code = NotFound desc = live token not found");
}

TEST_F(KeeperTest, ExtendsAcceptedTokens) {
  const int64_t now = startOfSecond();
  struct Case {
    const char* name;
    std::optional<int64_t> lastCheck;
    int64_t keepTime;
  } cases[] = {
      {"checked exactly checkInterval ago", now - 30, 60},
      {"checked in the future", now + 3600, 60},
      {"keep time 0", now, 0},
  };
  // Accepted cases: a last check exactly checkInterval old (now - 30 with 30), one in the future,
  // and a keepTime of 0, which puts the expiry at the moment of the call.
  for (const Case& c : cases) {
    std::string id = tokens().Create(kPlaying, c.lastCheck);
    auto rec = record(id, {30, c.keepTime, 1});
    // Bracketing the call with before and after lets the expiry be checked as call time + keepTime
    // without knowing the exact instant.
    const auto before = std::chrono::system_clock::now();
    common::Error err = pull::keep(*rec);
    const auto after = std::chrono::system_clock::now();
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    auto t = tokens().Get(id);
    ASSERT_TRUE(t->has_expired_at()) << c.name;
    // The expiry is rebuilt as a time_point from its seconds and nanos.
    const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(t->expired_at().seconds()) +
                                                              std::chrono::nanoseconds(t->expired_at().nanos()));
    EXPECT_GE(expiry, before + std::chrono::seconds(c.keepTime)) << c.name;
    EXPECT_LE(expiry, after + std::chrono::seconds(c.keepTime)) << c.name;
  }
}

TEST_F(KeeperTest, WritesBackTheRecordAsReadButForTheExpiry) {
  // Every field is set, so a write-back that drops or changes any field shows up in the byte
  // comparison below.
  LiveToken full;
  full.mutable_id()->set_uuid(uuidOf("6a1f0c2e-1111-4222-8333-444455556666").uuid());
  full.mutable_device_id()->set_uuid(uuidOf("6a1f0c2e-9999-4222-8333-444455556666").uuid());
  full.set_rtmp_key("publish-key");
  full.set_web_key("view-key");
  full.set_status(manage_task_map::LiveTokenStatusPlaying);
  full.set_fail_reason("none");
  full.mutable_last_check()->set_seconds(nowSeconds());
  full.mutable_last_check()->set_nanos(123);
  // An expiry 5 seconds after the epoch, so any real extension is larger.
  full.mutable_expired_at()->set_seconds(5);
  {
    grpc::ClientContext ctx;
    manage_task_map::CreateLiveTokenReq req;
    *req.mutable_payload() = full;
    manage_task_map::CreateLiveTokenResp resp;
    // The token is created through the service's own client, which points at the sim.
    ASSERT_TRUE(grpc_client::liveTokenClient->CreateLiveToken(&ctx, req, &resp).ok());
  }
  auto rec = record("6a1f0c2e-1111-4222-8333-444455556666", {30, 60, 1});
  ASSERT_FALSE(pull::keep(*rec));
  LiveToken stored = *tokens().Get("6a1f0c2e-1111-4222-8333-444455556666");
  EXPECT_GT(stored.expired_at().seconds(), 5);
  // Clearing the expiry on both sides, then comparing the serialized bytes, checks every other
  // field byte for byte, including last_check's nanos.
  stored.clear_expired_at();
  full.clear_expired_at();
  EXPECT_EQ(stored.SerializeAsString(), full.SerializeAsString()) << stored.DebugString();
}

// The 10-second deadline itself: a read that gets no answer fails the check.
TEST_F(KeeperTest, UnansweredReadFailsAtTheDeadline) {
  std::string id = tokens().Create(kPlaying, nowSeconds());
  auto rec = record(id, {30, 60, 1});
  // The sim leaves reads unanswered until they are released. They are released right after the
  // call so later tests are unaffected.
  tokens().HoldReads(true);
  common::Error err = pull::keep(*rec);
  tokens().HoldReads(false);
  EXPECT_EQ(err.text(), "read live token fail,err is rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
}

// A record-keeping API that notes what the keeper sends: each call's
// deadline as the server sees it, and whether a field selection or a field
// mask came along. Its reads answer late, with a playing token.
class CallRecorder final : public manage_task_map::OperateLiveTokenServer::Service {
 public:
  // Three seconds is well above the tolerance of the deadline checks, so a separate deadline for
  // the update would stand out.
  static constexpr auto kReadDelay = std::chrono::seconds(3);

  grpc::Status ReadLiveToken(grpc::ServerContext* ctx, const manage_task_map::ReadLiveTokenReq* req,
                             manage_task_map::ReadLiveTokenResp* resp) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      // The server-side deadline is an absolute time, comparable with the test's system_clock
      // readings.
      readDeadline = ctx->deadline();
      readHadFields = req->has_fields();
    }
    // Sleeping after the deadline is noted pushes the update call at least 3 s later than the
    // read.
    std::this_thread::sleep_for(kReadDelay);
    resp->mutable_result()->mutable_id()->set_uuid(req->id().uuid());
    resp->mutable_result()->set_status(manage_task_map::LiveTokenStatusPlaying);
    resp->mutable_result()->mutable_last_check()->set_seconds(nowSeconds());
    return grpc::Status::OK;
  }
  grpc::Status UpdateLiveToken(grpc::ServerContext* ctx, const manage_task_map::UpdateLiveTokenReq* req,
                               manage_task_map::UpdateLiveTokenResp*) override {
    std::lock_guard<std::mutex> lk(mu);
    updateDeadline = ctx->deadline();
    updateHadMask = req->has_gerogeri_gegege();
    return grpc::Status::OK;
  }

  std::mutex mu;
  std::chrono::system_clock::time_point readDeadline, updateDeadline;
  // These start as true, so the assertions fail if a call never arrives.
  bool readHadFields = true, updateHadMask = true;
};

// The read and the update run under one deadline, so a slow read leaves the
// update only what remains of the 10 seconds; neither call narrows the
// record with a field selection or a mask.
TEST_F(KeeperTest, ReadAndUpdateShareOneDeadline) {
  CallRecorder recorder;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, which is written into port once the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&recorder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_GT(port, 0);
  std::unique_ptr<manage_task_map::OperateLiveTokenServer::StubInterface> stub =
      manage_task_map::OperateLiveTokenServer::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // UseLiveTokenClient installs the recorder's stub and returns the suite's client, so that client
  // can be put back.
  std::unique_ptr<manage_task_map::OperateLiveTokenServer::StubInterface> suiteClient =
      clients_->UseLiveTokenClient(std::move(stub));

  auto rec = record("6a1f0c2e-7777-4222-8333-444455556666", {30, 60, 1});
  const auto before = std::chrono::system_clock::now();
  common::Error err = pull::keep(*rec);
  // The suite's client is restored before any assertion, so a failing ASSERT cannot leave later
  // tests on a server that has shut down.
  clients_->UseLiveTokenClient(std::move(suiteClient));  // the recorder's client is dropped
  server->Shutdown();

  ASSERT_FALSE(err) << err.text();
  std::lock_guard<std::mutex> lk(recorder.mu);
  // The deadline falls 9 to 11 s after the start: one 10 s deadline is set before the read begins.
  EXPECT_GE(recorder.readDeadline, before + std::chrono::seconds(9));
  EXPECT_LE(recorder.readDeadline, before + std::chrono::seconds(11));
  // A deadline of its own would lie a whole read delay later.
  const auto gap = recorder.updateDeadline - recorder.readDeadline;
  // Example: the read's deadline is T+10 s. A fresh 10 s deadline for the update after the 3 s
  // read would land near T+13 s, a 3 s gap, which is more than the 1.5 s allowed.
  EXPECT_LT(std::chrono::abs(gap), CallRecorder::kReadDelay / 2)
      << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms apart";
  EXPECT_FALSE(recorder.readHadFields);
  EXPECT_FALSE(recorder.updateHadMask);
}

// Watcher tests run real streams through the stand-in encoder.
class WatcherTest : public KeeperTest {
 protected:
  // Each watcher test ends its stream and waits out the streamer before the next test's InitRelay.
  void TearDown() override { SettleRelay(); }

  std::shared_ptr<pull::liveStream> start(const std::string& token, pull::Intervals iv) {
    // Pull starts the stream that these tests watch; its record is then the relay's current one.
    common::Error err = pull::Pull(*common::Uuid::Parse(token), "rtmp://127.0.0.1:1935/live/key", iv);
    EXPECT_FALSE(err) << err.text();
    return pull::currentLiveStream();
  }

  // As a member, the encoder link stays on the search path for the test's whole life, TearDown
  // included.
  EncoderPath encoder_{FakeEncoder()};
};

TEST_F(WatcherTest, TokenNotPlayingEndsTheStreamAtTheFirstCheck) {
  // A watchInterval of 3600 leaves time for only the first check within the test.
  auto rec = start(tokens().Create(0, nowSeconds()), {30, 60, 3600});
  ASSERT_TRUE(LogCapture::get().waitFor("keep live token fail,err is live token status is LiveTokenStatusCanUse", 1,
                                         rlog::ErrorLevel))
      << LogCapture::get().all();
  // The streamer takes the end request and stops the child.
  EXPECT_TRUE(rec->waitIdleFor(kLong));
  EXPECT_TRUE(LogCapture::get().waitFor("ffmpeg exit"));
  // A single watch line at info level: the watcher ran its loop once before the failed check ended
  // the stream.
  EXPECT_EQ(LogCapture::get().count("watch live token,sub times is 0", rlog::InfoLevel), 1);
  // A count of zero sets this end, caused by the failed check, apart from the "live is closed"
  // line that EndPullStopsTheChecks waits for after an outside end request.
  EXPECT_EQ(LogCapture::get().count("live is closed"), 0);
}

// The viewer checks in for a while and then stops: the expiry moves forward
// on every check, and the stream ends by itself once the last check is older
// than CheckInterval.
TEST_F(WatcherTest, StreamLivesWhileTheViewerChecksIn) {
  // The keeper writes last_check back unchanged, so it stays at this whole second. With
  // checkInterval 2 and watchInterval 1, checks near t = 0, 1 and 2 pass and extend the expiry. At
  // t = 3 the check is 3 > 2 seconds old and fails as offline. startOfSecond gives the three
  // passing checks their full two seconds.
  const std::string id = tokens().Create(kPlaying, startOfSecond());
  const int64_t updates = tokens().Updates();
  auto rec = start(id, {2, 60, 1});
  // WaitForUpdates counts the sim's update calls. The first extension is awaited, then two more.
  ASSERT_TRUE(tokens().WaitForUpdates(updates + 1, kLong));
  const int64_t firstExpiry = tokens().Get(id)->expired_at().seconds();
  ASSERT_TRUE(tokens().WaitForUpdates(updates + 3, kLong));
  EXPECT_GT(tokens().Get(id)->expired_at().seconds(), firstExpiry);
  // Still streaming after three successful checks.
  EXPECT_NE(rec->pullStatus(), pull::pullIdle);

  ASSERT_TRUE(LogCapture::get().waitFor("keep live token fail,err is client is offline", 1, rlog::ErrorLevel))
      << LogCapture::get().all();
  EXPECT_TRUE(rec->waitIdleFor(kLong));
  EXPECT_EQ(LogCapture::get().count("live is closed"), 0);
}

TEST_F(WatcherTest, EndPullStopsTheChecks) {
  // A last check an hour ahead keeps every check passing, so only the end request can stop the
  // watcher.
  const std::string id = tokens().Create(kPlaying, nowSeconds() + 3600);
  const int64_t updates = tokens().Updates();
  auto rec = start(id, {30, 60, 1});
  ASSERT_TRUE(tokens().WaitForUpdates(updates + 1, kLong));
  rec->postEnd();
  ASSERT_TRUE(LogCapture::get().waitFor("live is closed", 1, rlog::InfoLevel)) << LogCapture::get().all();
  const int64_t reads = tokens().Reads();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // longer than WatchInterval
  // No further reads after the close line means the watcher has stopped, not merely that its
  // checks are failing.
  EXPECT_EQ(tokens().Reads(), reads);
  EXPECT_EQ(LogCapture::get().count("keep live token fail"), 0);
}

}  // namespace
