// The cloud's side of the reverse tunnel (tools/cloud-sim) against a minimal
// robot written for these tests: opening and negotiation, framing and
// reassembly across both windows, cancel, metadata, raw frames, ending the
// tunnel, and the forwarding port reached by an ordinary gRPC client.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/grpc_lifetime.h"
#include "common/testing/tls.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "tools/cloud-sim/tests/stand_in_robot.h"

namespace cloudsim {
namespace {

// gRPC stays up until the process exits (see common/testing/grpc_lifetime.h).
[[maybe_unused]] const bool grpcHeld = (common::testing::HoldGrpcUntilExit(), true);

using common::testing::eventually;
using testing::kRobotHostname;
using testing::StandInRobot;
using tunnel::v1::ClientToServer;
using tunnel::v1::ServerToClient;
using namespace std::chrono_literals;

// Distinct bytes, so that a chunk out of place shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Step 7 runs through all 26 letters, and i / 251 shifts the cycle every 251 bytes, so a
  // misplaced chunk differs: i=0 gives 'a', i=1 'h', i=251 'q'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The request frames of call `id` as the robot received them.
std::vector<ClientToServer> framesOf(const std::vector<ClientToServer>& frames, int64_t id) {
  std::vector<ClientToServer> out;
  for (const auto& f : frames) {
    // Keeps the received order, including the new_stream frame.
    if (f.stream_id() == id) out.push_back(f);
  }
  return out;
}

size_t dataBytes(const ClientToServer& f) {
  // Counts the data actually carried, not the envelope's announced size; other kinds count 0.
  if (f.has_request_message()) return f.request_message().data().size();
  if (f.has_more_request_data()) return f.more_request_data().size();
  return 0;
}

// Each test gets a fresh CloudSim with the tunnel enabled and a forwarding port on an ephemeral
// local port.
class TunnelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<CloudSim>(Options{.tunnel = true, .forwardListen = "127.0.0.1:0"});
    ASSERT_FALSE(sim_->Start()) << "cloud-sim did not start";
  }

  // Connects a new stand-in robot and returns its tunnel.
  std::shared_ptr<Tunnel> connect(StandInRobot::Options options = {}) {
    // The new robot opens its stream before the previous robot_ is destroyed by the assignment.
    robot_ = std::make_unique<StandInRobot>(sim_->addr(), options);
    auto tunnel = sim_->tunnels().WaitTunnel();
    // EXPECT rather than ASSERT, because ASSERT cannot return a value from this function; callers
    // check for nullptr.
    EXPECT_NE(tunnel, nullptr) << "the robot's tunnel did not arrive";
    return tunnel;
  }

  std::unique_ptr<CloudSim> sim_;
  std::unique_ptr<StandInRobot> robot_;
};

// --- opening and negotiation ---

TEST_F(TunnelPeerTest, RecordsTheOpeningMetadataAndAnswersTheChosenNegotiation) {
  struct Case {
    std::vector<std::string> answer;
    bool settings;  // the robot sends its settings only for a first value "on"
  } cases[] = {
      {{"on"}, true}, {{}, false}, {{"off"}, false}, {{"ON"}, false}, {{"off", "on"}, false}, {{"on", "off"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answer));
    sim_->tunnels().SetNegotiate(c.answer);
    // A window of 1000 makes the first request chunk show whether settings arrived.
    auto tunnel = connect({.window = 1000});
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(robot_->Negotiate(), c.answer);
    EXPECT_EQ(tunnel->NegotiateAnswer(), c.answer);
    const auto& md = tunnel->RequestMetadata();
    EXPECT_EQ(md.at("hostname"), std::vector<std::string>{kRobotHostname});
    EXPECT_EQ(md.at("services"), std::vector<std::string>{"{}"});
    EXPECT_EQ(md.at("boardtype"), std::vector<std::string>{"BOARD_AI"});
    EXPECT_EQ(md.at("tunnel-negotiate"), std::vector<std::string>{"on"});
    EXPECT_EQ(tunnel->Hostname(), kRobotHostname);

    // The robot writes its settings before anything else, so once a call has
    // made the round trip they are there or never come. The first request
    // chunk follows the window they announce (1000), else 16384.
    auto reply = tunnel->Unary({.method = "/echo.Echo/Say"}, pattern(20000));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->messages, std::vector<std::string>{pattern(20000)});
    // Index 1 skips the new_stream; each case has a fresh robot, so the call is always id 1.
    auto first = framesOf(robot_->Frames(), 1).at(1);
    ASSERT_TRUE(first.has_request_message());
    EXPECT_EQ(first.request_message().data().size(), c.settings ? 1000u : 16384u);
    auto settings = tunnel->Settings();
    ASSERT_EQ(settings.has_value(), c.settings);
    if (c.settings) {
      EXPECT_EQ(settings->initial_window_size(), 1000u);
      EXPECT_EQ(settings->supported_protocol_revisions_size(), 2);
      // The settings frame is also handed out as an unclaimed tunnel frame.
      auto frame = tunnel->NextFrame();
      ASSERT_TRUE(frame.ok());
      EXPECT_EQ(frame->stream_id(), -1);
      EXPECT_TRUE(frame->has_settings());
    }
    EXPECT_EQ(robot_->Violations(), 0u);
  }
}

TEST_F(TunnelPeerTest, TheForwardTunnelIsNotServed) {
  // Opens the forward-direction tunnel, which the sim does not serve.
  auto stub = tunnel::v1::TunnelService::NewStub(grpc::CreateChannel(sim_->addr(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto stream = stub->OpenTunnel(&ctx);
  ServerToClient frame;
  EXPECT_FALSE(stream->Read(&frame));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(TunnelPeerTest, ServesOverTls) {
  // The fixture's sim is destroyed before the TLS-configured one is built.
  sim_.reset();
  common::testing::TestCerts certs;
  sim_ = std::make_unique<CloudSim>(Options{.certFile = certs.certFile(), .keyFile = certs.keyFile(), .tunnel = true});
  ASSERT_FALSE(sim_->Start());
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = common::testing::ReadFile(certs.caFile());
  // The address it listens on, not "localhost": that name also resolves to
  // ::1, where nothing listens, and gRPC goes on retrying that address on a
  // timer of its own after the robot is gone, up to the process's exit.
  robot_ = std::make_unique<StandInRobot>(sim_->addr(), StandInRobot::Options{}, grpc::SslCredentials(ssl));
  auto tunnel = sim_->tunnels().WaitTunnel();
  ASSERT_NE(tunnel, nullptr);
  auto reply = tunnel->Unary({.method = "/echo.Echo/Say"}, "over tls");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->messages, std::vector<std::string>{"over tls"});
}

// --- calls ---

TEST_F(TunnelPeerTest, RequestHeadersTravelUnchangedAndTheEndComesBack) {
  auto tunnel = connect();
  ASSERT_NE(tunnel, nullptr);
  // Mixed case, two values and an empty value are all expected back unchanged.
  const common::Metadata headers = {
      {"grpc-timeout", {"5S"}}, {"X-Mixed-Case", {"a", "b"}}, {"plain", {""}}};
  // Revision 0 calls ignore windows, revision 1 calls keep them; both must carry the headers
  // through.
  for (int revision : {0, 1}) {
    SCOPED_TRACE(revision);
    auto reply = tunnel->Unary({.method = "/echo.Echo/Say", .headers = headers, .revision = revision,
                                .initialWindow = 5000},
                               "hello");
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->messages, std::vector<std::string>{"hello"});
    EXPECT_EQ(reply->headers, headers);  // the robot answers with what it received
    EXPECT_EQ(reply->trailers, (common::Metadata{{"echo-trailer", {"done"}}}));
    EXPECT_FALSE(reply->status.has_value());
    EXPECT_EQ(reply->code(), 0);
  }
  auto opened = robot_->Frames();
  ASSERT_TRUE(opened.at(0).has_new_stream());
  const auto& ns = opened.at(0).new_stream();
  EXPECT_EQ(ns.method_name(), "/echo.Echo/Say");
  // The first call in the loop was revision 0.
  EXPECT_EQ(ns.protocol_revision(), tunnel::v1::REVISION_ZERO);
  EXPECT_EQ(ns.initial_window_size(), 5000u);
  EXPECT_EQ(ns.request_headers().md().at("X-Mixed-Case").val_size(), 2);

  // A call without headers leaves the field out; a refusal carries only its status.
  auto refused = tunnel->Unary({.method = "/echo.Echo/Refuse"}, "x");
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(refused->code(), 12);
  EXPECT_EQ(refused->message(), "refused");
  EXPECT_FALSE(refused->headers.has_value());
  EXPECT_TRUE(refused->messages.empty());
  // Ids 1 and 2 went to the two revisions, so the refused call is id 3.
  EXPECT_FALSE(framesOf(robot_->Frames(), 3).at(0).new_stream().has_request_headers());
}

TEST_F(TunnelPeerTest, LargeMessagesCrossBothWindowsInChunks) {
  // The robot allows 1000 bytes per call and gives them back as it reads;
  // the peer allows the robot 3000.
  auto tunnel = connect({.window = 1000});
  ASSERT_NE(tunnel, nullptr);
  // 200000 bytes cross many windows, the empty message still needs an envelope, and 16385 is one
  // byte over the chunk size.
  std::vector<std::string> requests = {pattern(200000), "", pattern(16385)};
  auto reply = tunnel->Streaming({.method = "/echo.Echo/Chat", .initialWindow = 3000}, requests);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->messages, requests);
  EXPECT_EQ(reply->code(), 0);
  EXPECT_EQ(robot_->Violations(), 0u);

  auto frames = framesOf(robot_->Frames(), 1);
  ASSERT_TRUE(frames.at(1).has_request_message());
  // The envelope announces the whole message while its data is only the first chunk.
  EXPECT_EQ(frames.at(1).request_message().size(), 200000u);
  uint64_t sent = 0, givenBack = 0;
  std::vector<uint32_t> envelopes;
  for (const auto& f : frames) {
    // The robot grants back each frame as it reads it, so no frame ever exceeds its window of
    // 1000.
    EXPECT_LE(dataBytes(f), 1000u);
    sent += dataBytes(f);
    if (f.has_request_message()) envelopes.push_back(f.request_message().size());
    if (f.has_window_update()) givenBack += f.window_update();
  }
  EXPECT_EQ(sent, 200000u + 16385u);
  // The empty message appears as an envelope of size 0.
  EXPECT_EQ(envelopes, (std::vector<uint32_t>{200000, 0, 16385}));
  // The peer gives back what it read, while the call is open: at least what
  // the robot needed beyond the first 3000 bytes, never more than it got.
  EXPECT_LE(givenBack, 200000u + 16385u);
  // The robot's 216385 bytes of echo fit only in the initial 3000 plus what the peer gave back.
  EXPECT_GE(givenBack + 3000, 200000u + 16385u);
  auto halfClose = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.has_half_close(); });
  auto lastData = std::find_if(frames.rbegin(), frames.rend(), [](const auto& f) { return dataBytes(f) > 0; });
  ASSERT_NE(halfClose, frames.end());
  // Half-close comes after the last data frame; rend() - lastData - 1 turns the reverse iterator
  // into a forward index: with 5 frames and the last data at index 3, it gives 5 - 1 - 1 = 3.
  EXPECT_GT(halfClose - frames.begin(), frames.rend() - lastData - 1);
}

TEST_F(TunnelPeerTest, RevisionZeroChunksWithoutWindows) {
  auto tunnel = connect({.window = 1000});
  ASSERT_NE(tunnel, nullptr);
  // Under revision 0 the peer ignores windows entirely, even one of 0.
  auto reply = tunnel->Unary({.method = "/echo.Echo/Say", .revision = 0, .initialWindow = 0}, pattern(40000));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->messages, std::vector<std::string>{pattern(40000)});
  std::vector<size_t> chunks;
  for (const auto& f : framesOf(robot_->Frames(), 1)) {
    EXPECT_FALSE(f.has_window_update());
    if (dataBytes(f) > 0) chunks.push_back(dataBytes(f));
  }
  // 40000 = 16384 + 16384 + 7232.
  EXPECT_EQ(chunks, (std::vector<size_t>{16384, 16384, 7232}));
}

TEST_F(TunnelPeerTest, WithoutSettingsTheRobotAllows65536BytesUntilItGivesMore) {
  // Without settings the robot's window stays 65536, and with grant off it never gives any back.
  sim_->tunnels().SetNegotiate({});
  auto tunnel = connect({.grant = false});
  ASSERT_NE(tunnel, nullptr);
  auto call = tunnel->OpenCall({.method = "/echo.Echo/Say"});
  ASSERT_TRUE(call.ok());
  ASSERT_FALSE((*call)->Send(pattern(100000)));
  ASSERT_FALSE((*call)->HalfClose());
  ASSERT_TRUE(eventually([&] { return robot_->Received(1) >= 65536; }));
  // Exactly 65536: the peer stopped at the window, with no violation.
  EXPECT_EQ(robot_->Received(1), 65536u);
  EXPECT_FALSE((*call)->AllSent());

  // 100000 - 65536 = 34464, just enough for the rest of the message.
  robot_->Grant(1, 100000 - 65536);
  auto message = (*call)->Recv();
  ASSERT_TRUE(message.ok()) << message.error().text();
  EXPECT_EQ(*message, pattern(100000));
  // After its one echo, the call reports end of stream.
  EXPECT_TRUE(common::Is((*call)->Recv().error(), common::ErrEOF()));
  auto end = (*call)->Finish();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->code(), 0);
  EXPECT_FALSE((*call)->Flush());
  EXPECT_EQ(robot_->Violations(), 0u);
}

TEST_F(TunnelPeerTest, CancelReachesTheRobotAndEndsTheCall) {
  auto tunnel = connect();
  ASSERT_NE(tunnel, nullptr);
  // A Hang call is never echoed, so the call can only end through the cancel.
  auto call = tunnel->OpenCall({.method = "/echo.Echo/Hang"});
  ASSERT_TRUE(call.ok());
  ASSERT_FALSE((*call)->Send("first"));
  ASSERT_FALSE((*call)->Flush());
  ASSERT_FALSE((*call)->Cancel());
  // Sending after a cancel reports an error.
  EXPECT_TRUE((*call)->Send("second"));
  auto end = (*call)->Finish();
  ASSERT_TRUE(end.ok()) << end.error().text();
  EXPECT_EQ(end->code(), 2);
  EXPECT_EQ(end->message(), "context canceled");
  auto frames = framesOf(robot_->Frames(), 1);
  // new_stream, the "first" envelope and the cancel; nothing from the failed "second" send.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[1].has_request_message());
  EXPECT_TRUE(frames[2].has_cancel());
  EXPECT_FALSE((*call)->Cancel());  // nothing more to do once closed
}

TEST_F(TunnelPeerTest, ReportsWhereTheRobotBreaksTheResponseFraming) {
  struct Case {
    const char* name;
    std::vector<ServerToClient> frames;  // sent by the robot on call 1
    std::string error;
  };
  // Builds an envelope frame for call 1 whose announced size may differ from its data.
  auto envelope = [](uint32_t size, std::string data) {
    ServerToClient f;
    f.set_stream_id(1);
    f.mutable_response_message()->set_size(size);
    f.mutable_response_message()->set_data(std::move(data));
    return f;
  };
  auto more = [](std::string data) {
    ServerToClient f;
    f.set_stream_id(1);
    f.set_more_response_data(std::move(data));
    return f;
  };
  ServerToClient close;
  close.set_stream_id(1);
  // An empty close_stream: no status and no trailers.
  close.mutable_close_stream();
  const std::vector<Case> cases = {
      {"data beyond the envelope", {envelope(3, "abcde")}, "robot sent more response data than its envelope announced"},
      {"data without an envelope", {more("abc")}, "robot sent response data without a message envelope"},
      {"a second envelope too early", {envelope(10, "abcd"), envelope(2, "ab")},
       "robot started a response message before the previous one was complete (4/10)"},
      {"beyond the peer's window", {envelope(20, pattern(11))},
       "robot sent 11 bytes of response data with 10 left in the call's window"},
      {"closed in the middle of a message", {envelope(10, "abcd"), close},
       "call closed in the middle of a response message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->tunnels().SetNegotiate({});
    auto tunnel = connect();
    ASSERT_NE(tunnel, nullptr);
    // A Hang call, so the only response frames the call sees are the raw ones below.
    auto call = tunnel->OpenCall({.method = "/echo.Echo/Hang", .initialWindow = 10});
    ASSERT_TRUE(call.ok());
    // The raw frames are sent only after the robot has seen the call's new_stream.
    ASSERT_TRUE(robot_->WaitFrames([](const auto& frames) { return !frames.empty(); }));
    for (const auto& f : c.frames) robot_->SendRaw(f);
    auto message = (*call)->Recv();
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error().text(), c.error);
    EXPECT_EQ(message.error().code(), 13);
    // Once the framing breaks, later reads keep returning the same error.
    EXPECT_EQ((*call)->Recv().error(), message.error());  // sticky
  }
}

// --- raw frames and control ---

TEST_F(TunnelPeerTest, RawFramesGoOutAsGivenAndUnclaimedFramesComeBackInOrder) {
  // Window 1000 makes the robot send settings, the first unclaimed frame.
  auto tunnel = connect({.window = 1000});
  ASSERT_NE(tunnel, nullptr);
  auto settings = tunnel->NextFrame();
  ASSERT_TRUE(settings.ok());
  EXPECT_TRUE(settings->has_settings());

  ClientToServer refused;
  refused.set_stream_id(1);
  refused.mutable_new_stream()->set_method_name("/echo.Echo/Refuse");
  ClientToServer noKind;  // a kind this schema does not know: field 8
  noKind.set_stream_id(9);
  // Field 8 goes in as an unknown varint through reflection, so the frame has no known kind.
  noKind.GetReflection()->MutableUnknownFields(&noKind)->AddVarint(8, 1);
  ClientToServer stray;
  // A window update for id 77, where no call exists.
  stray.set_stream_id(77);
  stray.set_window_update(5);
  for (const auto& f : {refused, noKind, stray}) ASSERT_FALSE(tunnel->SendFrame(f));
  ASSERT_TRUE(robot_->WaitFrames([](const auto& frames) { return frames.size() >= 3; }));
  auto frames = robot_->Frames();
  EXPECT_EQ(frames[1].stream_id(), 9);
  // The unknown field reaches the robot intact, and the frame's kind stays unset.
  EXPECT_EQ(frames[1].frame_case(), ClientToServer::FRAME_NOT_SET);
  EXPECT_EQ(frames[1].GetReflection()->GetUnknownFields(frames[1]).field_count(), 1);
  EXPECT_EQ(frames[2].window_update(), 5u);

  // The robot's refusal of raw call 1 comes back unclaimed, since no call object owns id 1.
  auto answer = tunnel->NextFrame();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->stream_id(), 1);
  ASSERT_TRUE(answer->has_close_stream());
  EXPECT_EQ(answer->close_stream().status().code(), 12);

  // The call API leaves the raw id alone and keeps its own frames.
  auto call = tunnel->OpenCall({.method = "/echo.Echo/Say"});
  ASSERT_TRUE(call.ok());
  // The call API skips id 1, already used by the raw frame.
  EXPECT_EQ((*call)->StreamId(), 2);
  ASSERT_FALSE((*call)->Send("x"));
  ASSERT_FALSE((*call)->HalfClose());
  ASSERT_TRUE((*call)->Finish().ok());
  // Within 200 ms no unclaimed frame arrives, and the wait ends with code 4.
  EXPECT_EQ(tunnel->NextFrame(200ms).error().code(), 4);  // nothing unclaimed came
}

TEST_F(TunnelPeerTest, APausedTunnelReadsNoFurtherFrames) {
  sim_->tunnels().SetNegotiate({});
  auto tunnel = connect();
  ASSERT_NE(tunnel, nullptr);
  tunnel->PauseReading();
  // Two update frames for ids without calls, so both surface through NextFrame.
  for (int64_t id : {901, 902}) {
    ServerToClient f;
    f.set_stream_id(id);
    f.set_window_update(1);
    robot_->SendRaw(f);
  }
  // The read already in progress delivers the first frame; no other read is
  // made until reading resumes.
  auto first = tunnel->NextFrame();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->stream_id(), 901);
  // Paused, nothing more arrives within 300 ms.
  EXPECT_EQ(tunnel->NextFrame(300ms).error().code(), 4);
  tunnel->ResumeReading();
  auto second = tunnel->NextFrame();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->stream_id(), 902);
}

TEST_F(TunnelPeerTest, TheCloudEndsTheTunnelWithTheStatusItChooses) {
  struct Case {
    grpc::Status status;
    std::string reason;
  } cases[] = {
      {grpc::Status::OK, "ended by the cloud"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "bye"), "ended by the cloud with code 14: bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto tunnel = connect();
    ASSERT_NE(tunnel, nullptr);
    auto hanging = tunnel->OpenCall({.method = "/echo.Echo/Hang"});
    ASSERT_TRUE(hanging.ok());
    // Ends the tunnel while the Hang call is still open.
    tunnel->End(c.status);
    auto status = robot_->WaitStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error_code(), c.status.error_code());
    EXPECT_EQ(status->error_message(), c.status.error_message());
    ASSERT_TRUE(tunnel->WaitEnded());
    EXPECT_EQ(tunnel->EndReason().text(), c.reason);
    EXPECT_FALSE(tunnel->Live());
    // After the end, new and pending calls both fail with code 14.
    EXPECT_EQ(tunnel->OpenCall({.method = "/echo.Echo/Say"}).error().code(), 14);
    EXPECT_EQ((*hanging)->Finish().error().code(), 14);
    // The robot's frames, the new_stream above, were written before the end.
    EXPECT_EQ(robot_->Frames().size(), 1u);
  }
  // Both cases' tunnels stay recorded, but neither is live.
  EXPECT_EQ(sim_->tunnels().Tunnels().size(), 2u);
  EXPECT_TRUE(sim_->tunnels().LiveTunnels().empty());
}

TEST_F(TunnelPeerTest, WhenTheRobotClosesItsSideTheTunnelEnds) {
  auto tunnel = connect();
  ASSERT_NE(tunnel, nullptr);
  auto hanging = tunnel->OpenCall({.method = "/echo.Echo/Hang"});
  ASSERT_TRUE(hanging.ok());
  ASSERT_TRUE(robot_->WaitFrames([](const auto& frames) { return !frames.empty(); }));
  EXPECT_EQ(sim_->tunnels().Current(), tunnel);
  // The robot half-closes; the peer answers by ending the stream with an OK status.
  robot_->CloseSend();
  auto status = robot_->WaitStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ok());
  ASSERT_TRUE(tunnel->WaitEnded());
  EXPECT_EQ(tunnel->EndReason().text(), "robot closed the tunnel");
  EXPECT_EQ((*hanging)->Recv().error().code(), 14);
  // The ended tunnel no longer counts as current.
  EXPECT_EQ(sim_->tunnels().Current(), nullptr);
}

// --- the forwarding port ---

std::string toString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  // Dump copies the buffer into slices, which are then joined into one string.
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

struct GenericReply {
  grpc::Status status;
  std::multimap<std::string, std::string> headers;
  std::multimap<std::string, std::string> trailers;
  std::vector<std::string> messages;
};

std::multimap<std::string, std::string> plain(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  std::multimap<std::string, std::string> out;
  // string_ref is not null-terminated, so data() and size() are copied explicitly.
  for (const auto& [k, v] : md) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// An ordinary gRPC call of any method: sends `requests`, half-closes and
// reads every response. `ctx` is prepared by the caller.
GenericReply genericCall(const std::string& addr, const std::string& method, const std::vector<std::string>& requests,
                         grpc::ClientContext& ctx) {
  // An asynchronous generic call run one step at a time: every operation is followed by next(),
  // which waits for that single completion, so nullptr tags are enough.
  grpc::GenericStub stub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::CompletionQueue cq;
  auto next = [&cq] {
    void* tag = nullptr;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&tag, &ok));
    return ok;
  };
  GenericReply reply;
  auto call = stub.PrepareCall(&ctx, method, &cq);
  call->StartCall(nullptr);
  // If the call does not start, it goes straight to Finish for the status.
  if (next()) {
    for (const auto& r : requests) {
      grpc::Slice slice(r);
      call->Write(grpc::ByteBuffer(&slice, 1), nullptr);
      // A failed write ends the writing, but WritesDone is still sent.
      if (!next()) break;
    }
    call->WritesDone(nullptr);
    next();
    grpc::ByteBuffer in;
    for (;;) {
      call->Read(&in, nullptr);
      // A failed read marks the end of the responses.
      if (!next()) break;
      reply.messages.push_back(toString(in));
    }
  }
  call->Finish(&reply.status, nullptr);
  next();
  // Both metadata sets are read after Finish has completed.
  reply.headers = plain(ctx.GetServerInitialMetadata());
  reply.trailers = plain(ctx.GetServerTrailingMetadata());
  call.reset();
  // The completion queue is drained until Next returns false before it is destroyed, as gRPC
  // requires.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return reply;
}

TEST_F(TunnelPeerTest, ForwardsAnOrdinaryCallIntoTheTunnel) {
  auto tunnel = connect({.window = 1000});
  ASSERT_NE(tunnel, nullptr);
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-request", "r1");
  ctx.AddMetadata("x-request", "r2");
  // A -bin header with binary bytes; the robot's frame below shows it is not forwarded.
  ctx.AddMetadata("x-blob-bin", std::string("\0\1", 2));
  // The deadline makes gRPC send a grpc-timeout header, which the peer passes on.
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  std::vector<std::string> requests = {pattern(100000), "", pattern(20000)};
  auto reply = genericCall(sim_->forwardAddr(), "/echo.Echo/Chat", requests, ctx);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, requests);
  // The robot echoes the request headers as its response headers.
  EXPECT_EQ(reply.headers.count("x-request"), 2u);
  EXPECT_EQ(reply.trailers.count("echo-trailer"), 1u);

  auto frames = framesOf(robot_->Frames(), 1);
  const auto& ns = frames.at(0).new_stream();
  EXPECT_EQ(ns.method_name(), "/echo.Echo/Chat");
  EXPECT_EQ(ns.protocol_revision(), tunnel::v1::REVISION_ONE);
  const auto& md = ns.request_headers().md();
  ASSERT_EQ(md.count("x-request"), 1u);
  // The two x-request values arrive as one key with two values.
  EXPECT_EQ(md.at("x-request").val_size(), 2);
  EXPECT_EQ(md.count("x-blob-bin"), 0u);
  ASSERT_EQ(md.count("grpc-timeout"), 1u);
  std::string timeout = md.at("grpc-timeout").val(0);
  EXPECT_EQ(timeout.back(), 'u');  // 20 seconds in microseconds: the smallest unit that fits 8 digits
  int64_t micros = std::stoll(timeout.substr(0, timeout.size() - 1));
  EXPECT_GT(micros, 0);
  // No more than the client's own header allowed: gRPC sends it rounded up
  // to a tenth of a second at this size, and the client's 20 seconds may
  // come out a hair above 20 when its clock is converted.
  EXPECT_LE(micros, 20100000);
  EXPECT_EQ(robot_->Violations(), 0u);
}

TEST_F(TunnelPeerTest, ForwardsConcurrentCallsThroughOneTunnel) {
  // Frames of different calls interleave on the tunnel; each call gets its own answer.
  auto tunnel = connect({.window = 5000});
  ASSERT_NE(tunnel, nullptr);
  std::vector<std::future<GenericReply>> replies;
  for (int i = 0; i < 8; ++i) {
    // Eight calls at once, each with a different size and its own index message, so crossed
    // replies would show.
    replies.push_back(std::async(std::launch::async, [this, i] {
      grpc::ClientContext ctx;
      return genericCall(sim_->forwardAddr(), "/echo.Echo/Chat", {pattern(30000 + i), std::to_string(i)}, ctx);
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.status.ok()) << i << ": " << reply.status.error_message();
    EXPECT_EQ(reply.messages, (std::vector<std::string>{pattern(30000 + i), std::to_string(i)}));
  }
  EXPECT_EQ(robot_->Violations(), 0u);
}

TEST_F(TunnelPeerTest, ForwardsTheRobotsStatusAndTheClientsCancel) {
  auto tunnel = connect();
  ASSERT_NE(tunnel, nullptr);
  grpc::ClientContext refusedCtx;
  auto refused = genericCall(sim_->forwardAddr(), "/echo.Echo/Refuse", {"x"}, refusedCtx);
  // The robot's code 12 reaches the client as UNIMPLEMENTED, with the robot's message.
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(refused.status.error_message(), "refused");

  grpc::ClientContext ctx;
  auto hanging = std::async(std::launch::async, [&] { return genericCall(sim_->forwardAddr(), "/echo.Echo/Hang", {"x"}, ctx); });
  // Call 2 (the refused one was 1) has its new_stream, request and half-close at the robot before
  // the client cancels.
  ASSERT_TRUE(robot_->WaitFrames([](const auto& frames) { return framesOf(frames, 2).size() >= 3; }));
  ctx.TryCancel();
  EXPECT_EQ(hanging.get().status.error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(robot_->WaitFrames([](const auto& frames) {
    auto call = framesOf(frames, 2);
    // The client's cancel arrives at the robot as the call's last frame.
    return !call.empty() && call.back().has_cancel();
  }));
}

TEST_F(TunnelPeerTest, ForwardingWithoutATunnelIsUnavailable) {
  grpc::ClientContext ctx;
  // No robot has connected yet.
  auto reply = genericCall(sim_->forwardAddr(), "/echo.Echo/Say", {"x"}, ctx);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNAVAILABLE);

  // Nor after the robot's tunnel has ended.
  auto tunnel = connect();
  ASSERT_NE(tunnel, nullptr);
  // Ending the tunnel leaves the forwarding port with nowhere to send the call.
  tunnel->End();
  ASSERT_TRUE(tunnel->WaitEnded());
  grpc::ClientContext after;
  EXPECT_EQ(genericCall(sim_->forwardAddr(), "/echo.Echo/Say", {"x"}, after).status.error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

// --- the executable ---

// Runs the built cloud-sim with `args` and talks to it over its standard
// input and output; stopped with SIGTERM by its PID.
class CloudSimProcess {
 public:
  explicit CloudSimProcess(std::vector<std::string> args) {
    // The executable's path becomes argv[0].
    args.insert(args.begin(), std::string(VENDREL_BIN_DIR) + "/cloud-sim");
    std::vector<char*> argv;  // made before fork: the child may only exec
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // `in` carries the parent's writes to the child's standard input, `out` the child's standard
    // output back to the parent.
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // After dup2 the originals are closed, so only fds 0 and 1 hold the pipe ends.
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      execv(argv[0], argv.data());
      // Reached only if execv fails; _exit skips the parent's cleanup and test code in the child.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = fdopen(out[0], "r");
  }
  ~CloudSimProcess() {
    // The child is stopped and reaped before its pipes are closed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    ::close(toChild_);
    fclose(fromChild_);
  }

  // The next line it prints; empty once its output has ended.
  std::string ReadLine() {
    char buf[4096];
    // Returns "" at end of output; each call reads at most 4095 bytes.
    if (fgets(buf, sizeof buf, fromChild_) == nullptr) return "";
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string Command(const std::string& line) {
    std::string text = line + "\n";
    // Each command is expected to produce exactly one reply line.
    EXPECT_EQ(write(toChild_, text.data(), text.size()), ssize_t(text.size()));
    return ReadLine();
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  FILE* fromChild_ = nullptr;
};

TEST(CloudSimExecutableTest, PrintsItsPortsListsTheLiveTunnelsAndForwards) {
  CloudSimProcess sim({"--tunnel", "--forward-listen", "127.0.0.1:0"});
  std::string listening = sim.ReadLine();
  std::string forwarding = sim.ReadLine();
  // rfind with position 0 is a starts-with check.
  ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
  ASSERT_EQ(forwarding.rfind("forwarding on 127.0.0.1:", 0), 0u) << forwarding;
  std::string addr = listening.substr(std::string("listening on ").size());
  std::string forwardAddr = forwarding.substr(std::string("forwarding on ").size());
  EXPECT_EQ(sim.Command("tunnels"), "live=0");

  StandInRobot robot(addr, {});
  std::string expected = std::string("live=1 1:") + kRobotHostname;
  // The robot's tunnel registers asynchronously, so the listing is polled.
  EXPECT_TRUE(eventually([&] { return sim.Command("tunnels") == expected; }));
  grpc::ClientContext ctx;
  auto reply = genericCall(forwardAddr, "/echo.Echo/Say", {"through the binary"}, ctx);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{"through the binary"});
  EXPECT_EQ(sim.Command("calls"), "reads=0 updates=0");
}

// Each case checks the unit and the rounding: 100000000 ns is 9 digits, so it moves to
// microseconds; 100000001 ns rounds up to 100001u; negative durations give "0n"; 30000 hours is
// 1800000 minutes; the largest nanosecond count, about 2562047.8 hours, rounds up to 2562048H.
TEST(GrpcTimeoutTest, PicksTheFinestUnitThatFitsEightDigits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0ns, "0n"},
      {-5s, "0n"},
      {1ns, "1n"},
      {99999999ns, "99999999n"},
      {100000000ns, "100000u"},
      {100000001ns, "100001u"},  // rounded up: never a shorter deadline
      {1s, "1000000u"},
      {100s, "100000m"},
      {std::chrono::hours(30000), "1800000M"},
      {std::chrono::hours(2000000), "2000000H"},
      {std::chrono::nanoseconds::max(), "2562048H"},
  };
  // The duration's count is printed on failure to identify the case.
  for (const auto& c : cases) EXPECT_EQ(GrpcTimeout(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace cloudsim
