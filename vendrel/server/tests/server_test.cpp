// The relay service over a real gRPC channel on the TCP listener: statuses,
// faults, and a stream through the real encoder into a real RTMP server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/media.h"
#include "common/testing/net.h"
#include "common/testing/process.h"
#include "common/testing/resources.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "robot-libs/log/testing/log_capture.h"
#include "tools/annexb/annexb.h"
#include "reverse-tunnel/reflection/reflection.h"
#include "reverse-tunnel/reverse_server.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/testing/relay_testing.h"
#include "vendrel/server/server.h"

// Under TSan: the system's gRPC and Abseil are not instrumented, and their
// own locking is invisible to TSan; judge only our code. The server of this
// program runs until exit, so gRPC's pool threads are never joined either.
// (TSAN_OPTIONS from the environment still applies on top.)
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1:report_thread_leaks=0";
}

namespace {

using namespace std::chrono_literals;
using common::testing::eventually;
using common::testing::FreePort;
using common::testing::ReadFile;
using common::testing::RunCommand;
using common::testing::TempDir;
using pull::testing::EncoderPath;
using pull::testing::FakeEncoder;
using pull::testing::FrameOf;
using pull::testing::kLong;
using pull::testing::SettleRelay;
using pull::testing::StreamerOptionsScope;
using rlog::testing::LogCapture;

// Port of a listener that the OS picked.
int portOf(int fd) {
  // The address is zeroed first, so if getsockname fills nothing in, the result is port 0.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // sin_port is in network byte order. For example, the bytes 0x1F 0x90 come back from ntohs as
  // 8080.
  return ntohs(a.sin_port);
}

// Builds a token of n copies of one byte. A length of 16 is accepted as a UUID, and 15 is refused
// with "invalid UUID (got 15 bytes)", as the table below checks.
std::string uuidBytes(int n) { return std::string(static_cast<size_t>(n), '\x5a'); }

// One TCP server for the whole test program, as the service has one.
class ServerTest : public ::testing::Test {
 protected:
  // Runs once per suite before its first test. Listening on port 0 lets the OS choose the port,
  // and SetUp of every test dials the port_ read back here. The configuration must be written
  // before any stream exists, because a stream copies the intervals when it is made.
  static void SetUpTestSuite() {
    pull::InitRelay();
    auto fd = server::Listen("127.0.0.1:0");
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    port_ = portOf(*fd);
    // Streams copy their intervals from the configuration.
    conf::globalConfig.RunConfig.Server.CheckInterval = 30;
    conf::globalConfig.RunConfig.Server.KeepTime = 60;
    // These three values come back on the stream record as 30, 60 and 0, which
    // SecondStartPullWhileStreamingIsRefused checks.
    conf::globalConfig.RunConfig.Server.WatchInterval = 0;
    // Serves until the test program exits, as the service's server does.
    std::thread([fd = *fd] { (void)server::Serve(fd, server::NewServer()); }).detach();
  }

  // Clears the captured log, so waitFor and count only see lines from this test. Each test gets
  // its own channel and stub to the listener shared by the suite.
  void SetUp() override {
    LogCapture::get().clear();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = vendrel::Vendrel::NewStub(channel_);
  }
  // Settles the relay after every test. RefusedRequestsChangeNothing expects the current stream to
  // be idle at its start.
  void TearDown() override { SettleRelay(); }

  // A nullopt token leaves the token field unset, which the server reports as "pbUuid is nil". A
  // null resp sends the answer into a local response that is then dropped. kLong bounds each call,
  // so a hung server fails the call instead of the suite.
  grpc::Status startPull(const std::string& url, std::optional<std::string> token, vendrel::StartPullResp* resp = nullptr) {
    vendrel::StartPullReq req;
    req.set_url(url);
    if (token) req.mutable_token()->set_uuid(*token);
    vendrel::StartPullResp local;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kLong);
    return stub_->StartPull(&ctx, req, resp ? resp : &local);
  }
  // By default sends a 16-byte token. EndPullsWhileIdle shows that the token does not pick which
  // stream ends.
  grpc::Status endPull(const std::string& token = uuidBytes(16)) {
    vendrel::EndPullReq req;
    req.mutable_token()->set_uuid(token);
    vendrel::EndPullResp resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kLong);
    return stub_->EndPull(&ctx, req, &resp);
  }
  // Polls the current record until it reports pullStreaming. On timeout, the EXPECT prints the
  // captured log, and the record is still returned for further checks.
  std::shared_ptr<pull::liveStream> waitStreaming() {
    auto rec = pull::currentLiveStream();
    EXPECT_TRUE(eventually([&] { return rec->pullStatus() == pull::pullStreaming; })) << LogCapture::get().all();
    return rec;
  }

  // Written by SetUpTestSuite and read by SetUp to build the channel address.
  static inline int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vendrel::Vendrel::Stub> stub_;
};

// Statuses with the stand-in encoder.
class ServiceStatusTest : public ServerTest {
 protected:
  // Being a member, this lives from before SetUp until after TearDown, so it covers every call the
  // test makes.
  EncoderPath encoder_{FakeEncoder()};
  const std::string url_ = "rtmp://127.0.0.1:1935/live/key";
};

// For every case, checks the code, that the message contains the expected text, the error-level
// log line when one is given, and that the current record is the same object and still idle.
TEST_F(ServiceStatusTest, RefusedRequestsChangeNothing) {
  auto before = pull::currentLiveStream();
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> token;
    grpc::StatusCode code;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"no token", url_, std::nullopt, grpc::UNKNOWN, "pbUuid is nil", "[StartPull] get token err is pbUuid is nil"},
      {"15-byte token", url_, uuidBytes(15), grpc::UNKNOWN, "invalid UUID (got 15 bytes)",
       "[StartPull] get token err is invalid UUID (got 15 bytes)"},
      {"empty url", "", uuidBytes(16), grpc::INVALID_ARGUMENT, "invalid stream url", "[StartPull] pull err is invalid"},
      {"option url", "-y", uuidBytes(16), grpc::INVALID_ARGUMENT, "invalid stream url", "[StartPull] pull err is"},
      {"local file", "/tmp/x.flv", uuidBytes(16), grpc::INVALID_ARGUMENT, "invalid stream url", ""},
      {"pipe", "pipe:1", uuidBytes(16), grpc::INVALID_ARGUMENT, "invalid stream url", ""},
      {"file url", "file:///tmp/x.flv", uuidBytes(16), grpc::INVALID_ARGUMENT, "invalid stream url", ""},
      {"no host", "rtmp:///live/key", uuidBytes(16), grpc::INVALID_ARGUMENT, "invalid stream url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vendrel::StartPullResp resp;
    grpc::Status st = startPull(c.url, c.token, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    // This is a substring match, so the server may append detail after "invalid stream url".
    EXPECT_NE(st.error_message().find(c.message), std::string::npos) << st.error_message();
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogCapture::get().waitFor(c.logged, 1, rlog::ErrorLevel)) << LogCapture::get().all();
    }
    // Compares pointers: a refused request must not replace the current record.
    EXPECT_EQ(pull::currentLiveStream(), before);
    EXPECT_EQ(before->pullStatus(), pull::pullIdle);
  }
}

// The first call answers success with an empty reason, and the record carries the configured
// intervals, the URL and the token. A second StartPull is refused with UNKNOWN "live is pulling"
// and leaves that record streaming.
TEST_F(ServiceStatusTest, SecondStartPullWhileStreamingIsRefused) {
  vendrel::StartPullResp resp;
  ASSERT_TRUE(startPull(url_, uuidBytes(16), &resp).ok());
  EXPECT_TRUE(resp.success());
  EXPECT_EQ(resp.reason(), "");
  auto rec = waitStreaming();
  EXPECT_EQ(rec->checkInterval, 30);
  EXPECT_EQ(rec->keepTime, 60);
  EXPECT_EQ(rec->watchInterval, 0);
  EXPECT_EQ(rec->url, url_);
  EXPECT_EQ(rec->token->uuid(), uuidBytes(16));

  grpc::Status st = startPull(url_, uuidBytes(16));
  EXPECT_EQ(st.error_code(), grpc::UNKNOWN);
  EXPECT_EQ(st.error_message(), "live is pulling");
  EXPECT_TRUE(LogCapture::get().waitFor("[StartPull] pull err is live is pulling", 1, rlog::ErrorLevel));
  EXPECT_EQ(pull::currentLiveStream(), rec);
  EXPECT_EQ(rec->pullStatus(), pull::pullStreaming);
}

// Twelve callers race StartPull. Exactly one may succeed, and each of the other eleven must be
// refused with "live is pulling". Both counts are checked, so a caller that fails any other way
// makes one of them fall short.
TEST_F(ServiceStatusTest, ConcurrentStartPullsAcceptExactlyOne) {
  constexpr int kCallers = 12;
  std::atomic<int> ok{0}, pulling{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      grpc::Status st = startPull(url_, uuidBytes(16));
      // The counters are atomic because all callers increment them concurrently.
      if (st.ok()) ++ok;
      if (st.error_code() == grpc::UNKNOWN && st.error_message() == "live is pulling") ++pulling;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(pulling.load(), kCallers - 1);
}

// Eleven EndPulls on an idle relay each answer OK. The stream started afterwards still takes a
// frame (times() reaches 1), so no idle EndPull was left pending to end it.
TEST_F(ServiceStatusTest, EndPullsWhileIdleAnswerAndDoNotEndALaterStream) {
  for (int i = 0; i < 11; ++i) {
    grpc::Status st = endPull();
    ASSERT_TRUE(st.ok()) << i << ": " << st.error_message();
  }
  ASSERT_TRUE(startPull(url_, uuidBytes(16)).ok());
  auto rec = waitStreaming();
  ASSERT_TRUE(rec->postFrame(FrameOf("frame")));
  ASSERT_TRUE(eventually([&] { return rec->times() == 1; }));
  EXPECT_EQ(rec->pullStatus(), pull::pullStreaming);

  // Any EndPull ends the running stream, whatever its token.
  ASSERT_TRUE(endPull(uuidBytes(16).replace(0, 1, "\x01")).ok());
  // Returns once the record is back to idle. The "ffmpeg exit" line shows that the encoder child
  // ended too.
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  EXPECT_TRUE(LogCapture::get().waitFor("ffmpeg exit"));
}

// The plain TCP server has no reflection service, so the stream ends with UNIMPLEMENTED.
TEST_F(ServiceStatusTest, ReflectionIsNotOfferedOnTcp) {
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kLong);
  auto stream = stub->ServerReflectionInfo(&ctx);
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  stream->Write(req);
  stream->WritesDone();
  grpc::reflection::v1::ServerReflectionResponse resp;
  // Reads until Read returns false, as gRPC's synchronous stream requires before Finish.
  while (stream->Read(&resp)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::UNIMPLEMENTED);
}

// Calls the handlers through the descriptor, without gRPC: the lambda acts as the decoder and
// fills the request. The 15-byte token gives the same text as over TCP and maps to UNKNOWN.
TEST_F(ServiceStatusTest, ServiceDescriptionServesTheSameHandlers) {
  const tunnel::ServiceDesc& desc = server::Vendrel_ServiceDesc();
  EXPECT_EQ(desc.serviceName, "vendrel.Vendrel");
  EXPECT_EQ(desc.metadata, "cloud/vendrel.proto");
  ASSERT_EQ(desc.methods.size(), 2u);
  EXPECT_EQ(desc.methods[0].methodName, "StartPull");
  EXPECT_EQ(desc.methods[1].methodName, "EndPull");

  auto impl = server::NewServer();
  auto got = desc.methods[0].handler(*impl, common::Background(), [](google::protobuf::Message& m) {
    vendrel::StartPullReq req;
    req.set_url("rtmp://127.0.0.1/live/k");
    req.mutable_token()->set_uuid(std::string(15, 'x'));
    m.CopyFrom(req);
    return common::Error();
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid UUID (got 15 bytes)");
  EXPECT_EQ(server::ToStatus(got.error()).error_code(), grpc::UNKNOWN);

  auto decodeFails = desc.methods[1].handler(*impl, common::Background(), [](google::protobuf::Message&) {
    // A decoder error with code 13 is kept by ToStatus as gRPC's INTERNAL.
    return common::Error::WithCode(13, "bad frame");
  });
  ASSERT_FALSE(decodeFails.ok());
  EXPECT_EQ(server::ToStatus(decodeFails.error()).error_code(), grpc::INTERNAL);
}

// A tunnel server holding the relay and reflection lists exactly these two services. The relay
// methods come in the order StartPull, EndPull and are both unary; reflection has one method that
// streams both ways.
TEST(TunnelRegistration, RelayServiceAndReflectionOnTheTunnelServer) {
  auto tunnelServer = tunnel::NewReverseTunnelServer(nullptr);
  server::RegisterVendrelServer(*tunnelServer, server::NewServer());
  tunnel::reflection::Register(tunnelServer);
  tunnel::ServiceInfoMap info = tunnelServer->GetServiceInfo();
  ASSERT_EQ(info.size(), 2u);
  const auto& relay = info.at("vendrel.Vendrel");
  ASSERT_EQ(relay.methods.size(), 2u);
  EXPECT_EQ(relay.methods[0].name, "StartPull");
  EXPECT_EQ(relay.methods[1].name, "EndPull");
  for (const auto& m : relay.methods) EXPECT_FALSE(m.isClientStream || m.isServerStream) << m.name;
  EXPECT_EQ(relay.metadata, "cloud/vendrel.proto");
  const auto& reflection = info.at("grpc.reflection.v1.ServerReflection");
  ASSERT_EQ(reflection.methods.size(), 1u);
  EXPECT_TRUE(reflection.methods[0].isClientStream && reflection.methods[0].isServerStream);
}

// Only the server address is set; every other field keeps its default.
conf::Config configAt(const std::string& addr) {
  conf::Config c;
  c.RunConfig.Server.ServerAddr = addr;
  return c;
}

// The threadsafe style reruns the whole test body in the child. The child's own Listen holds a new
// port, and binding that same port makes TcpServer exit with code 1.
TEST(TcpServer, ListenFailureEndsTheProcessWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new process: the port differs.
  auto held = server::Listen("127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(portOf(*held));
  // The port in the expected message is matched as [0-9]+ because it differs between the child and
  // the parent.
  EXPECT_EXIT(server::TcpServer(configAt(addr), server::NewServer()), ::testing::ExitedWithCode(1),
              "ErrorCode: 101300007, net.Listen err: listen tcp 127.0.0.1:[0-9]+: bind: address already in use");
  EXPECT_EXIT(server::TcpServer(configAt("127.0.0.1"), server::NewServer()), ::testing::ExitedWithCode(1),
              "ErrorCode: 101300007, net.Listen err: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  ::close(*held);
}

// The port must be decimal digits up to 65535 or a service name from the system's list. An empty
// port means 0.
TEST(Listen, PortIsANumberUpTo65535OrAServiceName) {
  // Refused, never wrapped into some other port.
  struct Refused {
    std::string addr, port;
  } refused[] = {
      {"127.0.0.1:65536", "65536"},
      {":99999", "99999"},
      {"127.0.0.1:4294967376", "4294967376"},  // 2^32 + 80
      {"127.0.0.1:99999999999999999999999", "99999999999999999999999"},
      {"[::1]:70000", "70000"},
      {"127.0.0.1:-1", "-1"},
      {"127.0.0.1:+80", "+80"},
      {"127.0.0.1: 80", " 80"},
      {"127.0.0.1:80 ", "80 "},
      {"127.0.0.1:0x50", "0x50"},
      {"127.0.0.1:no-such-service", "no-such-service"},
  };
  for (const auto& c : refused) {
    auto fd = server::Listen(c.addr);
    // The message is built only when the assertion fails, that is when fd holds a listener, so *fd
    // is read only in that case.
    ASSERT_FALSE(fd.ok()) << c.addr << " listens on " << portOf(*fd);
    EXPECT_EQ(fd.error().text(), "listen tcp " + c.addr + ": address " + c.port + ": invalid port");
  }

  // Accepted: the listener is on exactly that port (unless something else
  // of the machine holds it).
  const int free = FreePort();
  struct Accepted {
    std::string addr;
    int port;  // 0: any free port
  } accepted[] = {
      {"127.0.0.1:0", 0},
      {"127.0.0.1:", 0},
      {"127.0.0.1:" + std::to_string(free), free},
      {"127.0.0.1:000" + std::to_string(free), free},
      {"127.0.0.1:65535", 65535},
      {"127.0.0.1:gopher", 70},  // from the system's service list
  };
  for (const auto& c : accepted) {
    auto fd = server::Listen(c.addr);
    // A fixed port may already be taken, and then only the bind error is accepted. A request for
    // port 0 must never fail this way.
    if (!fd.ok()) {
      EXPECT_NE(c.port, 0) << c.addr;
      EXPECT_EQ(fd.error().text(), "listen tcp " + c.addr + ": bind: address already in use");
      continue;
    }
    if (c.port == 0) {
      EXPECT_GT(portOf(*fd), 0) << c.addr;
    } else {
      EXPECT_EQ(portOf(*fd), c.port) << c.addr;
    }
    ::close(*fd);
  }
}

// TcpServer logs "<addr> net.Listing..." at info level. Waiting for that line means the server is
// listening before the stub dials. An EndPull with no token still answers OK.
TEST(TcpServer, ServesOnItsAddressAndLogsIt) {
  LogCapture::get().clear();
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  // Serves until the test program exits; a failure ends the process.
  std::thread([addr] { (void)server::TcpServer(configAt(addr), server::NewServer()); }).detach();
  ASSERT_TRUE(LogCapture::get().waitFor(addr + " net.Listing...", 1, rlog::InfoLevel));
  auto stub = vendrel::Vendrel::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kLong);
  vendrel::EndPullResp resp;
  EXPECT_TRUE(stub->EndPull(&ctx, vendrel::EndPullReq(), &resp).ok());
}

// The read end of a pipe is not a socket, so accept fails with ENOTSOCK. Serve returns that error
// as "accept tcp: " plus the system message.
TEST(Serve, AcceptFailureIsReturned) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  common::Error err = server::Serve(p[0], server::NewServer());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "accept tcp: socket operation on non-socket");
  ::close(p[1]);
}

// With the real encoder and a real RTMP server.
class RealEncoderTest : public ServerTest {
 protected:
  // Each test gets its own RTMP server, started after the base SetUp. If it fails to start, the
  // ASSERT skips the test body.
  void SetUp() override {
    ServerTest::SetUp();
    auto nginx = common::testing::NginxRtmp::Start();
    ASSERT_TRUE(nginx.ok()) << nginx.error().text();
    nginx_ = std::move(nginx.value());
  }
  // The relay is settled first, while the RTMP server still runs, and nginx_ is released
  // afterwards.
  void TearDown() override {
    ServerTest::TearDown();
    nginx_.reset();
  }

  std::string rtmp(const std::string& path) { return nginx_->url(path); }

  // Access units of a short H.264 test stream made now by the real encoder.
  std::vector<std::string> testStream() {
    const std::string file = tmp_ / "in.h264";
    // Asks for 90 frames at 320x240. Splitting the Annex B stream yields one access unit per
    // frame, hence the expected count of 90.
    common::Error err = common::testing::MakeTestStream(file, "320x240", 90);
    EXPECT_FALSE(err) << err.text();
    std::string bytes = ReadFile(file);
    std::vector<std::string> units;
    for (auto u : annexb::SplitAccessUnits(bytes)) units.emplace_back(u);
    EXPECT_EQ(units.size(), 90u);
    return units;
  }

  // Feeds the units over and over at about 30 frames per second until
  // `stop` is set.
  std::thread feed(std::shared_ptr<pull::liveStream> rec, std::vector<std::string> units, std::atomic<bool>& stop) {
    // The units are moved into the thread, but stop is captured by reference, so the caller must
    // join before stop goes out of scope. A refused postFrame ends the thread early. At 33 ms a
    // frame, the 90 units repeat about every 3 s.
    return std::thread([rec, units = std::move(units), &stop] {
      for (size_t i = 0; !stop.load(); ++i) {
        if (!rec->postFrame(FrameOf(units[i % units.size()]))) return;
        std::this_thread::sleep_for(33ms);
      }
    });
  }

  // The encoder child of the running stream.
  pid_t encoderPid() {
    std::vector<pid_t> pids;
    // Polls until exactly one child named ffmpeg exists. Otherwise it returns -1, which the
    // callers reject with ASSERT_GT.
    eventually([&] { return (pids = common::testing::ChildrenNamed("ffmpeg")).size() == 1; });
    return pids.size() == 1 ? pids[0] : -1;
  }

  TempDir tmp_;
  std::unique_ptr<common::testing::NginxRtmp> nginx_;
};

// Publishes through the real encoder while ffprobe plays the stream back from the same URL, with
// the feeder running throughout. After EndPull, there must be exactly one "ffmpeg exit", no
// encoder errors, and the child must be gone.
TEST_F(RealEncoderTest, PublishesAStreamThatPlaysBack) {
  auto units = testStream();
  ASSERT_FALSE(units.empty());
  const std::string url = rtmp("/live/robot-cam");
  ASSERT_TRUE(startPull(url, uuidBytes(16)).ok());
  auto rec = waitStreaming();
  pid_t child = encoderPid();
  ASSERT_GT(child, 0);

  std::atomic<bool> stop{false};
  std::thread feeder = feed(rec, units, stop);
  auto [st, probe] = RunCommand("timeout 60 ffprobe -hide_banner -v error -analyzeduration 1000000 -probesize 65536 "
                                "-show_entries stream=codec_name,width,height -of csv=p=0 " +
                                url);
  stop = true;
  feeder.join();
  EXPECT_EQ(st, 0) << probe;
  // With csv=p=0, ffprobe prints the fields alone, comma-separated: codec, width, height.
  EXPECT_EQ(probe, "h264,320,240\n");

  ASSERT_TRUE(endPull().ok());
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(eventually([] { return pull::testing::RunningStreamers() == 0; }));
  EXPECT_EQ(LogCapture::get().count("ffmpeg exit"), 1);
  EXPECT_EQ(LogCapture::get().count("FFmpeg process finished with error"), 0) << LogCapture::get().all();
  EXPECT_EQ(LogCapture::get().count("write data to ffmpeg"), 0) << LogCapture::get().all();
  EXPECT_GT(rec->times(), 0);
  // Signal 0 only tests whether the pid exists. The call fails once the child has been reaped.
  EXPECT_NE(::kill(child, 0), 0);  // reaped
}

// Three faults in turn. After each one, nextStreamWorks shows that a new stream still starts,
// takes 30 frames and ends without an encoder error.
TEST_F(RealEncoderTest, FaultsLeaveTheServiceReady) {
  auto units = testStream();
  ASSERT_FALSE(units.empty());
  // Each fault, then a stream that starts and streams.
  auto nextStreamWorks = [&] {
    LogCapture::get().clear();
    ASSERT_TRUE(startPull(rtmp("/live/after"), uuidBytes(16)).ok());
    auto rec = waitStreaming();
    // Sends 30 of the 90 units without a feeder thread. times() counts the frames written, which
    // is what the wait below relies on.
    for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(rec->postFrame(FrameOf(units[i])));
    // An end request goes before queued frames: let them be written first.
    ASSERT_TRUE(eventually([&] { return rec->times() == 30; }));
    ASSERT_TRUE(endPull().ok());
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    ASSERT_TRUE(eventually([] { return pull::testing::RunningStreamers() == 0; }));
    EXPECT_EQ(LogCapture::get().count("FFmpeg process finished with error"), 0) << LogCapture::get().all();
  };

  {
    SCOPED_TRACE("no ffmpeg on the search path");
    {
      TempDir empty;
      // The search path points to an empty directory, so no encoder is found. The inner block
      // limits the scope, and nextStreamWorks runs outside it.
      StreamerOptionsScope noEncoder([&](pull::StreamerOptions& o) { o.searchPath = empty.path(); });
      // StartPull still answers OK, because the start failure appears only in the error log.
      ASSERT_TRUE(startPull(rtmp("/live/x"), uuidBytes(16)).ok());
      ASSERT_TRUE(LogCapture::get().waitFor("Error starting FFmpeg: ", 1, rlog::ErrorLevel));
      ASSERT_TRUE(eventually([] { return pull::testing::RunningStreamers() == 0; }));
    }
    nextStreamWorks();
  }
  {
    SCOPED_TRACE("a URL the server refuses");
    LogCapture::get().clear();
    // The RTMP server refuses the unknown application. The encoder child exits with a status, and
    // the stream goes idle without an EndPull.
    ASSERT_TRUE(startPull(rtmp("/no-such-app/key"), uuidBytes(16)).ok());
    auto rec = waitStreaming();
    std::atomic<bool> stop{false};
    std::thread feeder = feed(rec, units, stop);
    // The child gives up by itself; the stream ends without an EndPull.
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    stop = true;
    feeder.join();
    ASSERT_TRUE(LogCapture::get().waitFor("FFmpeg process finished with error: exit status", 1, rlog::ErrorLevel))
        << LogCapture::get().all();
    // At most one failed write may be logged once the child is gone.
    EXPECT_LE(LogCapture::get().count("write data to ffmpeg fail"), 1);
    nextStreamWorks();
  }
  {
    SCOPED_TRACE("the child killed mid-stream");
    LogCapture::get().clear();
    ASSERT_TRUE(startPull(rtmp("/live/killed"), uuidBytes(16)).ok());
    auto rec = waitStreaming();
    std::atomic<bool> stop{false};
    std::thread feeder = feed(rec, units, stop);
    // Waits for at least 10 written frames, so the kill lands mid-stream. SIGKILL is then reported
    // as "signal: killed".
    ASSERT_TRUE(eventually([&] { return rec->times() >= 10; }));
    pid_t child = encoderPid();
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    stop = true;
    feeder.join();
    ASSERT_TRUE(LogCapture::get().waitFor("FFmpeg process finished with error: signal: killed", 1,
                                           rlog::ErrorLevel));
    nextStreamWorks();
  }
}

}  // namespace
