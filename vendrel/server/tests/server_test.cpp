// The relay service over a real gRPC channel on the TCP listener: statuses,
// faults, and a stream through the real encoder into a real RTMP server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <thread>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "tools/annexb/annexb.h"
#include "vendrel/live/pull/tests/relay_fixture.h"
#include "vendrel/server/server.h"

extern char** environ;

// Under TSan: the system's gRPC and Abseil are not instrumented, and their
// own locking is invisible to TSan; judge only our code. The server of this
// program runs until exit, so gRPC's pool threads are never joined either.
// (TSAN_OPTIONS from the environment still applies on top.)
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1:report_thread_leaks=0";
}

namespace {

using namespace relaytest;

// Port of a listener that the OS picked.
int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port that was free a moment ago.
int freePort() {
  auto fd = server::Listen("127.0.0.1:0");
  EXPECT_TRUE(fd.ok());
  int port = portOf(*fd);
  ::close(*fd);
  return port;
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process started by the test and stopped by its PID.
class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  ~Process() { stop(); }
  pid_t pid() const { return pid_; }
  // Exit status, once it has ended on its own.
  int wait() {
    int st = 0;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    wait();
  }

 private:
  pid_t pid_ = -1;
};

// Output of a shell command, with its exit status.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {st, out};
}

// The child processes of this process named `comm`.
std::vector<pid_t> childrenNamed(const std::string& comm) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm && state != 'Z') pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

std::string uuidBytes(int n) { return std::string(static_cast<size_t>(n), '\x5a'); }

// One TCP server for the whole test program, as the service has one.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pull::InitRelay();
    auto fd = server::Listen("127.0.0.1:0");
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    port_ = portOf(*fd);
    // Streams copy their intervals from the configuration.
    conf::globalConfig.RunConfig.Server.CheckInterval = 30;
    conf::globalConfig.RunConfig.Server.KeepTime = 60;
    conf::globalConfig.RunConfig.Server.WatchInterval = 0;
    std::thread([fd = *fd] { server::Serve(fd, server::NewServer()); }).detach();
  }

  void SetUp() override {
    LogRecorder::get().clear();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = vendrel::Vendrel::NewStub(channel_);
  }
  void TearDown() override { settleRelay(); }

  grpc::Status startPull(const std::string& url, std::optional<std::string> token, vendrel::StartPullResp* resp = nullptr) {
    vendrel::StartPullReq req;
    req.set_url(url);
    if (token) req.mutable_token()->set_uuid(*token);
    vendrel::StartPullResp local;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kLong);
    return stub_->StartPull(&ctx, req, resp ? resp : &local);
  }
  grpc::Status endPull(const std::string& token = uuidBytes(16)) {
    vendrel::EndPullReq req;
    req.mutable_token()->set_uuid(token);
    vendrel::EndPullResp resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kLong);
    return stub_->EndPull(&ctx, req, &resp);
  }
  std::shared_ptr<pull::liveStream> waitStreaming() {
    auto rec = pull::currentLiveStream();
    EXPECT_TRUE(eventually([&] { return rec->pullStatus() == pull::pullStreaming; })) << LogRecorder::get().all();
    return rec;
  }

  static inline int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vendrel::Vendrel::Stub> stub_;
};

// Statuses with the stand-in encoder.
class ServiceStatusTest : public ServerTest {
 protected:
  EncoderPath encoder_{fakeEncoder()};
  const std::string url_ = "rtmp://127.0.0.1:1935/live/key";
};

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
    EXPECT_NE(st.error_message().find(c.message), std::string::npos) << st.error_message();
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogRecorder::get().waitFor(c.logged, 1, rlog::ErrorLevel)) << LogRecorder::get().all();
    }
    EXPECT_EQ(pull::currentLiveStream(), before);
    EXPECT_EQ(before->pullStatus(), pull::pullIdle);
  }
}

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
  EXPECT_TRUE(LogRecorder::get().waitFor("[StartPull] pull err is live is pulling", 1, rlog::ErrorLevel));
  EXPECT_EQ(pull::currentLiveStream(), rec);
  EXPECT_EQ(rec->pullStatus(), pull::pullStreaming);
}

TEST_F(ServiceStatusTest, ConcurrentStartPullsAcceptExactlyOne) {
  constexpr int kCallers = 12;
  std::atomic<int> ok{0}, pulling{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      grpc::Status st = startPull(url_, uuidBytes(16));
      if (st.ok()) ++ok;
      if (st.error_code() == grpc::UNKNOWN && st.error_message() == "live is pulling") ++pulling;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(pulling.load(), kCallers - 1);
}

TEST_F(ServiceStatusTest, EndPullsWhileIdleAnswerAndDoNotEndALaterStream) {
  for (int i = 0; i < 11; ++i) {
    grpc::Status st = endPull();
    ASSERT_TRUE(st.ok()) << i << ": " << st.error_message();
  }
  ASSERT_TRUE(startPull(url_, uuidBytes(16)).ok());
  auto rec = waitStreaming();
  ASSERT_TRUE(rec->postFrame(frameOf("frame")));
  ASSERT_TRUE(eventually([&] { return rec->times() == 1; }));
  EXPECT_EQ(rec->pullStatus(), pull::pullStreaming);

  // Any EndPull ends the running stream, whatever its token.
  ASSERT_TRUE(endPull(uuidBytes(16).replace(0, 1, "\x01")).ok());
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  EXPECT_TRUE(LogRecorder::get().waitFor("ffmpeg exit"));
}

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
  while (stream->Read(&resp)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::UNIMPLEMENTED);
}

TEST_F(ServiceStatusTest, ServiceDescriptionServesTheSameHandlers) {
  const server::ServiceDesc& desc = server::Vendrel_ServiceDesc();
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
    return common::Error::WithCode(13, "bad frame");
  });
  ASSERT_FALSE(decodeFails.ok());
  EXPECT_EQ(server::ToStatus(decodeFails.error()).error_code(), grpc::INTERNAL);
}

conf::Config configAt(const std::string& addr) {
  conf::Config c;
  c.RunConfig.Server.ServerAddr = addr;
  return c;
}

TEST(TcpServer, ListenFailureEndsTheProcessWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new process: the port differs.
  auto held = server::Listen("127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(portOf(*held));
  EXPECT_EXIT(server::TcpServer(configAt(addr), server::NewServer()), ::testing::ExitedWithCode(1),
              "ErrorCode: 101300007, net.Listen err: listen tcp 127.0.0.1:[0-9]+: bind: address already in use");
  EXPECT_EXIT(server::TcpServer(configAt("127.0.0.1"), server::NewServer()), ::testing::ExitedWithCode(1),
              "ErrorCode: 101300007, net.Listen err: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  ::close(*held);
}

TEST(TcpServer, ServesOnItsAddressAndLogsIt) {
  LogRecorder::get().clear();
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  std::thread([addr] { server::TcpServer(configAt(addr), server::NewServer()); }).detach();
  ASSERT_TRUE(LogRecorder::get().waitFor(addr + " net.Listing...", 1, rlog::InfoLevel));
  auto stub = vendrel::Vendrel::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kLong);
  vendrel::EndPullResp resp;
  EXPECT_TRUE(stub->EndPull(&ctx, vendrel::EndPullReq(), &resp).ok());
}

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
  void SetUp() override {
    ServerTest::SetUp();
    rtmpPort_ = freePort();
    nginx_ = std::make_unique<Process>(std::vector<std::string>{
        std::string(VENDREL_SOURCE_DIR) + "/scripts/nginx-rtmp", "--dir", tmp_ / "nginx", "--port",
        std::to_string(rtmpPort_)});
    ASSERT_GT(nginx_->pid(), 0) << "cannot start nginx";
    ASSERT_TRUE(eventually([&] { return canConnect(rtmpPort_); })) << "nginx does not listen";
  }
  void TearDown() override {
    ServerTest::TearDown();
    nginx_.reset();
  }

  std::string rtmp(const std::string& path) { return "rtmp://127.0.0.1:" + std::to_string(rtmpPort_) + path; }

  // Access units of a short H.264 test stream made now by the real encoder.
  std::vector<std::string> testStream() {
    const std::string file = tmp_ / "in.h264";
    auto [st, out] = run(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 90 "
        "-pix_fmt yuv420p -g 30 -c:v libx264 -f h264 " +
        file + " 2>&1");
    EXPECT_EQ(st, 0) << out;
    std::string bytes = readFile(file);
    std::vector<std::string> units;
    for (auto u : annexb::SplitAccessUnits(bytes)) units.emplace_back(u);
    EXPECT_EQ(units.size(), 90u);
    return units;
  }

  // Feeds the units over and over at about 30 frames per second until
  // `stop` is set.
  std::thread feed(std::shared_ptr<pull::liveStream> rec, std::vector<std::string> units, std::atomic<bool>& stop) {
    return std::thread([rec, units = std::move(units), &stop] {
      for (size_t i = 0; !stop.load(); ++i) {
        if (!rec->postFrame(frameOf(units[i % units.size()]))) return;
        std::this_thread::sleep_for(33ms);
      }
    });
  }

  // The encoder child of the running stream.
  pid_t encoderPid() {
    std::vector<pid_t> pids;
    eventually([&] { return (pids = childrenNamed("ffmpeg")).size() == 1; });
    return pids.size() == 1 ? pids[0] : -1;
  }

  TempDir tmp_;
  int rtmpPort_ = 0;
  std::unique_ptr<Process> nginx_;
};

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
  auto [st, probe] = run("timeout 60 ffprobe -hide_banner -v error -analyzeduration 1000000 -probesize 65536 "
                         "-show_entries stream=codec_name,width,height -of csv=p=0 " +
                         url + " 2>&1");
  stop = true;
  feeder.join();
  EXPECT_EQ(st, 0) << probe;
  EXPECT_EQ(probe, "h264,320,240\n");

  ASSERT_TRUE(endPull().ok());
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(eventually([] { return pull::testing::RunningStreamers() == 0; }));
  EXPECT_EQ(LogRecorder::get().count("ffmpeg exit"), 1);
  EXPECT_EQ(LogRecorder::get().count("FFmpeg process finished with error"), 0) << LogRecorder::get().all();
  EXPECT_EQ(LogRecorder::get().count("write data to ffmpeg"), 0) << LogRecorder::get().all();
  EXPECT_GT(rec->times(), 0);
  EXPECT_NE(::kill(child, 0), 0);  // reaped
}

TEST_F(RealEncoderTest, FaultsLeaveTheServiceReady) {
  auto units = testStream();
  ASSERT_FALSE(units.empty());
  // Each fault, then a stream that starts and streams.
  auto nextStreamWorks = [&] {
    LogRecorder::get().clear();
    ASSERT_TRUE(startPull(rtmp("/live/after"), uuidBytes(16)).ok());
    auto rec = waitStreaming();
    for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(rec->postFrame(frameOf(units[i])));
    // An end request goes before queued frames: let them be written first.
    ASSERT_TRUE(eventually([&] { return rec->times() == 30; }));
    ASSERT_TRUE(endPull().ok());
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    ASSERT_TRUE(eventually([] { return pull::testing::RunningStreamers() == 0; }));
    EXPECT_EQ(LogRecorder::get().count("FFmpeg process finished with error"), 0) << LogRecorder::get().all();
  };

  {
    SCOPED_TRACE("no ffmpeg on the search path");
    {
      TempDir empty;
      StreamerOptionsScope noEncoder([&](pull::StreamerOptions& o) { o.searchPath = empty.path().string(); });
      ASSERT_TRUE(startPull(rtmp("/live/x"), uuidBytes(16)).ok());
      ASSERT_TRUE(LogRecorder::get().waitFor("Error starting FFmpeg: ", 1, rlog::ErrorLevel));
      ASSERT_TRUE(eventually([] { return pull::testing::RunningStreamers() == 0; }));
    }
    nextStreamWorks();
  }
  {
    SCOPED_TRACE("a URL the server refuses");
    LogRecorder::get().clear();
    ASSERT_TRUE(startPull(rtmp("/no-such-app/key"), uuidBytes(16)).ok());
    auto rec = waitStreaming();
    std::atomic<bool> stop{false};
    std::thread feeder = feed(rec, units, stop);
    // The child gives up by itself; the stream ends without an EndPull.
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    stop = true;
    feeder.join();
    ASSERT_TRUE(LogRecorder::get().waitFor("FFmpeg process finished with error: exit status", 1, rlog::ErrorLevel))
        << LogRecorder::get().all();
    EXPECT_LE(LogRecorder::get().count("write data to ffmpeg fail"), 1);
    nextStreamWorks();
  }
  {
    SCOPED_TRACE("the child killed mid-stream");
    LogRecorder::get().clear();
    ASSERT_TRUE(startPull(rtmp("/live/killed"), uuidBytes(16)).ok());
    auto rec = waitStreaming();
    std::atomic<bool> stop{false};
    std::thread feeder = feed(rec, units, stop);
    ASSERT_TRUE(eventually([&] { return rec->times() >= 10; }));
    pid_t child = encoderPid();
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    stop = true;
    feeder.join();
    ASSERT_TRUE(LogRecorder::get().waitFor("FFmpeg process finished with error: signal: killed", 1,
                                           rlog::ErrorLevel));
    nextStreamWorks();
  }
}

}  // namespace
