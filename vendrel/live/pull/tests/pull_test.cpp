// The relay state and the streamer, against the stand-in encoder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/media.h"
#include "common/testing/resources.h"
#include "common/uuid.h"
#include "robot-libs/log/testing/log_capture.h"
#include "tools/annexb/annexb.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/seams.h"
#include "vendrel/live/pull/streamer.h"
#include "vendrel/live/pull/testing/relay_testing.h"

namespace {

using common::testing::eventually;
using common::testing::ReadFile;
using common::testing::TempDir;
using pull::testing::EncoderPath;
using pull::testing::FakeEncoder;
using pull::testing::FrameOf;
using pull::testing::kLong;
using pull::testing::NewToken;
using pull::testing::ReadPid;
using pull::testing::SettleRelay;
using pull::testing::StreamerOptionsScope;
using rlog::testing::LogCapture;
using pull::pullIdle;
using pull::pullStarting;
using pull::pullStreaming;

void touch(const std::string& path) { std::ofstream(path).put('x'); }

// A frame larger than the pipe to the encoder can hold (the relay asks for
// 1 MiB): its write waits for the child.
constexpr size_t kBig = 3 << 20;

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pull::InitRelay();
    LogCapture::get().clear();
  }
  void TearDown() override { SettleRelay(); }

  // A stand-in stream URL with the given query.
  std::string url(const std::string& query) { return "rtmp://127.0.0.1:1935/live/secret-key?" + query; }

  // Starts a stream and waits until it streams.
  std::shared_ptr<pull::liveStream> start(const std::string& u, const common::Uuid& token = NewToken()) {
    common::Error err = pull::Pull(token, u, {5, 7, 11});
    EXPECT_FALSE(err) << err.text();
    auto rec = pull::currentLiveStream();
    EXPECT_TRUE(eventually([&] { return rec->pullStatus() == pullStreaming; })) << LogCapture::get().all();
    return rec;
  }

  TempDir tmp_;
  EncoderPath encoder_{FakeEncoder()};
};

TEST_F(PullTest, StreamsFramesInOrderAndEndsOnRequest) {
  const std::string out = tmp_ / "out", args = tmp_ / "args";
  const std::string u = url("out=" + out + "&args=" + args);
  const common::Uuid token = NewToken();
  auto before = pull::currentLiveStream();
  auto rec = start(u, token);

  ASSERT_NE(rec, before);
  EXPECT_FALSE(before->isCurrent());
  EXPECT_TRUE(rec->isCurrent());
  ASSERT_TRUE(rec->token.has_value());
  EXPECT_EQ(*common::Uuid::FromBytes(rec->token->uuid()), token);
  EXPECT_EQ(rec->url, u);
  EXPECT_EQ(rec->checkInterval, 5);
  EXPECT_EQ(rec->keepTime, 7);
  EXPECT_EQ(rec->watchInterval, 11);

  std::string want;
  for (int i = 0; i < 50; ++i) {
    std::string f(1000 + i * 37, static_cast<char>('a' + i % 26));
    want += f;
    ASSERT_TRUE(rec->postFrame(FrameOf(f)));
  }
  ASSERT_TRUE(rec->postFrame(pull::liveData{}));  // empty: written as nothing
  ASSERT_TRUE(eventually([&] { return rec->times() == 51; }));
  ASSERT_TRUE(eventually([&] { return ReadFile(out).size() == want.size(); }));

  ASSERT_TRUE(rec->postEnd());
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(LogCapture::get().waitFor("ffmpeg exit"));
  // The child saw the end of its input and ended cleanly.
  ASSERT_TRUE(eventually([&] { return ReadFile(out) == want; }));
  EXPECT_EQ(ReadFile(args),
            "-re\n-i\npipe:0\n-preset\nultrafast\n-fflags\nnobuffer\n-c\nlibx264\n-f\nflv\n" + u + "\n");
  EXPECT_EQ(rec->pendingEnds(), 0u);
  EXPECT_EQ(LogCapture::get().count("write data to ffmpeg"), 0);
  EXPECT_EQ(LogCapture::get().count("FFmpeg process finished"), 0);

  // A frame for an idle record is refused at once.
  EXPECT_FALSE(rec->postFrame(FrameOf("late")));
}

TEST_F(PullTest, StartLineMasksTokenAndStreamKey) {
  const common::Uuid token = NewToken();
  start(url("mode=read"), token);
  ASSERT_TRUE(LogCapture::get().waitFor("Pull info token is "));
  std::string logs = LogCapture::get().all();
  EXPECT_NE(logs.find("url is rtmp://127.0.0.1:1935/"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(token.String()), std::string::npos) << logs;
  EXPECT_EQ(logs.find("secret-key"), std::string::npos) << logs;
}

TEST(MaskURL, ShowsSchemeAndHostOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://live.example.net/app/key", "rtmp://live.example.net/********"},
      {"rtmps://user:pw@host:443/app/key?x=1", "rtmps://host:443/********"},
      {"rtmp://host", "rtmp://host/********"},
      {"not a url", "********"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(pull::MaskURL(in), want) << in;
}

TEST(CheckStreamURL, AcceptsOnlyRtmpFamilyWithHost) {
  const char* good[] = {"rtmp://127.0.0.1/live/k", "rtmps://h:443/a/b", "rtmpt://h/a", "rtmpe://h/a",
                        "rtmpte://h/a",            "rtmpts://h/a",      "rtmp://[::1]:1935/a"};
  for (const char* u : good) {
    EXPECT_FALSE(pull::CheckStreamURL(u)) << u;
  }
  const char* bad[] = {"",
                       "-f",
                       "-y /tmp/x",
                       "/tmp/out.flv",
                       "file:///etc/passwd",
                       "pipe:1",
                       "http://h/a",
                       "RTMP://h/a",
                       "rtmp://",
                       "rtmp:///app/key",
                       "rtmp://:1935/a",
                       "rtmp://user@/a",
                       "rtmp://[]:1935/a",
                       "rtmp//h/a",
                       "rtmp://h/a\nb"};
  for (const char* u : bad) {
    common::Error err = pull::CheckStreamURL(u);
    ASSERT_TRUE(err) << u;
    EXPECT_EQ(err.code(), 3) << u;
  }
}

TEST_F(PullTest, RefusalsLeaveTheRelayAsItWas) {
  auto before = pull::currentLiveStream();
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"bad url", "pipe:1"},
      {"option-like url", "-i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Error err = pull::Pull(NewToken(), c.url, {});
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("invalid stream url"), std::string::npos) << err.text();
    EXPECT_EQ(pull::currentLiveStream(), before);
    EXPECT_EQ(before->pullStatus(), pullIdle);
  }
}

TEST_F(PullTest, SecondPullWhileStreamingIsRefused) {
  auto rec = start(url("mode=read"));
  common::Error err = pull::Pull(NewToken(), url("mode=read"), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "live is pulling");
  EXPECT_EQ(pull::currentLiveStream(), rec);
  EXPECT_EQ(rec->pullStatus(), pullStreaming);
}

TEST_F(PullTest, ConcurrentPullsOnIdleRelayAcceptExactlyOne) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    constexpr int kCallers = 16;
    std::atomic<int> accepted{0}, refused{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        common::Error err = pull::Pull(NewToken(), url("mode=read"), {});
        if (!err) {
          ++accepted;
        } else if (err.text() == "live is pulling") {
          ++refused;
        }
      });
    }
    go = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), kCallers - 1);
    SettleRelay();
  }
}

TEST_F(PullTest, StaleEndRequestsDoNotEndALaterStream) {
  auto idle = pull::currentLiveStream();
  ASSERT_EQ(idle->pullStatus(), pullIdle);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(idle->postEnd());
  EXPECT_FALSE(idle->postEnd());  // the eleventh is dropped, without blocking
  EXPECT_EQ(idle->pendingEnds(), 10u);

  const std::string out = tmp_ / "out";
  auto rec = start(url("out=" + out));
  ASSERT_TRUE(rec->postFrame(FrameOf("after stale ends")));
  ASSERT_TRUE(eventually([&] { return ReadFile(out) == "after stale ends"; }));
  EXPECT_EQ(rec->pullStatus(), pullStreaming);
  EXPECT_EQ(LogCapture::get().count("ffmpeg exit"), 0);
}

TEST_F(PullTest, EndWhileFramesQueuedDropsThemAndEnds) {
  const std::string out = tmp_ / "out", go = tmp_ / "go";
  auto rec = start(url("mode=stall&stall_until=" + go + "&out=" + out));
  const std::string big(kBig, 'B');  // more than a pipe holds: the write waits
  ASSERT_TRUE(rec->postFrame(FrameOf(big)));
  ASSERT_TRUE(eventually([&] { return rec->times() == 1; }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rec->postFrame(FrameOf("queued")));
  ASSERT_TRUE(rec->postEnd());
  touch(go);

  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(LogCapture::get().waitFor("ffmpeg exit"));
  EXPECT_EQ(rec->times(), 1);
  EXPECT_EQ(rec->pendingFrames(), 0u);  // dropped, not written
  ASSERT_TRUE(eventually([&] { return ReadFile(out) == big; }));
}

TEST_F(PullTest, StalledWriteTimesOutOnceAndTheStreamGoesOn) {
  StreamerOptionsScope shortWrites([](pull::StreamerOptions& o) { o.writeTimeout = std::chrono::milliseconds(300); });
  const std::string out = tmp_ / "out", go = tmp_ / "go";
  auto rec = start(url("mode=stall&stall_until=" + go + "&out=" + out));
  const std::string big(kBig, 'S');
  ASSERT_TRUE(rec->postFrame(FrameOf(big)));
  ASSERT_TRUE(LogCapture::get().waitFor("[Cloud] write data to ffmpeg timeout", 1, rlog::ErrorLevel));

  touch(go);  // the child reads again: the late write completes unreported
  ASSERT_TRUE(eventually([&] { return ReadFile(out).size() == big.size(); }));
  ASSERT_TRUE(rec->postFrame(FrameOf("next")));
  ASSERT_TRUE(eventually([&] { return ReadFile(out) == big + "next"; }));
  EXPECT_EQ(rec->times(), 2);
  EXPECT_EQ(rec->pullStatus(), pullStreaming);
  EXPECT_EQ(LogCapture::get().count("write data to ffmpeg timeout"), 1);
  EXPECT_EQ(LogCapture::get().count("write data to ffmpeg fail"), 0);
  SettleRelay();
  start(url("mode=read"));
}

TEST_F(PullTest, ChildThatEndsEarlyEndsTheStreamAtOnce) {
  // The child exits at once, so the stream may be over before a poll could
  // see it streaming: wait for its end only.
  common::Error err = pull::Pull(NewToken(), url("mode=exit&code=1"), {5, 7, 11});
  ASSERT_FALSE(err) << err.text();
  auto rec = pull::currentLiveStream();
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(LogCapture::get().waitFor("FFmpeg process finished with error: exit status 1", 1, rlog::ErrorLevel));
  EXPECT_EQ(LogCapture::get().count("ffmpeg exit"), 1);
  EXPECT_EQ(rec->pendingEnds(), 0u);
  // The relay takes the next stream.
  start(url("mode=read"));
}

TEST_F(PullTest, KilledChildEndsTheStreamAndUnblocksProducers) {
  const std::string pidFile = tmp_ / "pid", go = tmp_ / "never";
  auto rec = start(url("mode=stall&stall_until=" + go + "&pid=" + pidFile));
  pid_t child = ReadPid(pidFile);
  ASSERT_GT(child, 0);

  // One frame is taken (its write waits on the child), 100 fill the queue,
  // the next producer waits for room.
  ASSERT_TRUE(rec->postFrame(FrameOf(std::string(kBig, 'K'))));
  ASSERT_TRUE(eventually([&] { return rec->times() == 1; }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rec->postFrame(FrameOf("q")));
  std::atomic<int> blocked{-1};
  std::thread producer([&] { blocked = rec->postFrame(FrameOf("waits")) ? 1 : 0; });

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  producer.join();
  EXPECT_EQ(blocked.load(), 0);  // dropped once the stream ended
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(LogCapture::get().waitFor("FFmpeg process finished with error: signal: killed", 1, rlog::ErrorLevel));
  EXPECT_EQ(LogCapture::get().count("ffmpeg exit"), 1);
  EXPECT_EQ(rec->times(), 1);
  EXPECT_LE(LogCapture::get().count("write data to ffmpeg fail"), 1);
  start(url("mode=read"));
}

TEST_F(PullTest, MissingEncoderLeavesTheServiceReady) {
  {
    TempDir empty;
    StreamerOptionsScope noEncoder([&](pull::StreamerOptions& o) { o.searchPath = empty.path(); });
    ASSERT_FALSE(pull::Pull(NewToken(), url("mode=read"), {}));  // accepted; the start fails later
    auto rec = pull::currentLiveStream();
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    ASSERT_TRUE(LogCapture::get().waitFor(
        "Error starting FFmpeg: exec: \"ffmpeg\": executable file not found in $PATH", 1, rlog::ErrorLevel));
    EXPECT_FALSE(rec->postFrame(FrameOf("x")));
  }
  start(url("mode=read"));
}

TEST(FrameBytes, OwnsWhatItAdopts) {
  static int released = 0;
  released = 0;
  auto* buf = static_cast<uint8_t*>(std::malloc(3));
  std::memcpy(buf, "abc", 3);
  {
    pull::FrameBytes a = pull::FrameBytes::Adopt(buf, 3, [](void* p) {
      ++released;
      std::free(p);
    });
    pull::FrameBytes b = std::move(a);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "abc");
    pull::FrameBytes c(std::vector<uint8_t>{1, 2});
    c = std::move(b);  // c's vector goes, b's buffer moves in
    EXPECT_EQ(released, 0);
    EXPECT_EQ(c.size(), 3u);
  }
  EXPECT_EQ(released, 1);
}

// The diagnostic reader, fed through a pipe.
std::string diagnose(const std::string& input, std::vector<pull::Redaction> redactions = {}) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  TempDir tmp;
  std::FILE* out = std::fopen((tmp / "stdout").c_str(), "w+");
  std::thread reader(pull::readDiagnostics, p[0], out, std::move(redactions));
  // Writing all of it must finish even after the reader stops copying.
  for (size_t off = 0; off < input.size();) {
    ssize_t n = ::write(p[1], input.data() + off, input.size() - off);
    EXPECT_GT(n, 0);
    if (n <= 0) break;
    off += n;
  }
  ::close(p[1]);
  reader.join();
  std::fclose(out);
  return ReadFile(tmp / "stdout");
}

TEST(DiagnosticReader, CopiesLinesUpTo64KiB) {
  const std::string p = "FFmpeg 错误: ";
  const std::string max(65535, 'm');
  struct Case {
    const char* name;
    std::string input, want;
  };
  const Case cases[] = {
      {"lines, CR LF and a last line without LF", "one\ntwo\r\nthree", p + "one\n" + p + "two\n" + p + "three\n"},
      {"empty lines", "\n\n", p + "\n" + p + "\n"},
      {"65535 bytes plus LF is printed", max + "\nafter\n", p + max + "\n" + p + "after\n"},
      {"one byte more stops the copying", "first\n" + max + "x\n" + "after\n", p + "first\n"},
      {"the rest is drained", "a\n" + std::string(200000, 'z') + "\n" + std::string(1 << 20, 'y'), p + "a\n"},
      {"nothing", "", ""},
      {"CR ends a line, CR LF is one line end", "one\rtwo\r\nthree\r\r\nfour\r",
       p + "one\n" + p + "two\n" + p + "three\n" + p + "\n" + p + "four\n"},
      {"CR LF split across reads", std::string(16383, 'c') + "\r\nnext\n",
       p + std::string(16383, 'c') + "\n" + p + "next\n"},
      {"65535 bytes plus CR is printed", max + "\rafter\n", p + max + "\n" + p + "after\n"},
      {"65534 bytes plus CR LF is printed", max.substr(1) + "\r\nafter\n",
       p + max.substr(1) + "\n" + p + "after\n"},
      {"65535 bytes plus CR LF stops the copying", "first\n" + max + "\r\nafter\n", p + "first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnose(c.input), c.want);
  }
}

TEST(DiagnosticReader, ProgressLinesDoNotSilenceTheRest) {
  // Eight minutes of progress lines (two a second, CR-ended) pass 64 KiB
  // together; the closing line must still be copied.
  std::string input;
  for (int i = 0; i < 960; ++i) {
    input += "frame=" + std::to_string(i) +
             " fps= 30 q=-1.0 size=    1024kB time=00:00:04.10 bitrate=2045.6kbits/s speed=   1x    \r";
  }
  input += "Conversion failed!\n";
  ASSERT_GT(input.size(), 65536u);
  std::string out = diagnose(input);
  EXPECT_NE(out.find("FFmpeg 错误: frame=959 fps= 30"), std::string::npos);
  EXPECT_NE(out.find("FFmpeg 错误: Conversion failed!\n"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST(URLSecrets, MasksTheURLItsPathKeyAndPassword) {
  const std::string url = "rtmp://usr:pa55w0rd@live.example.net:1935/app/SeCrEtKeY?tok=QQQ";
  const std::pair<std::string, std::string> cases[] = {
      {"Output #0, flv, to '" + url + "':", "Output #0, flv, to 'rtmp://live.example.net:1935/********':"},
      {url + ": Connection refused", "rtmp://live.example.net:1935/********: Connection refused"},
      {"path = /app/SeCrEtKeY?tok=QQQ, app = app", "path = /********, app = app"},
      {"Sending publish command for 'SeCrEtKeY?tok=QQQ'", "Sending publish command for '********'"},
      {"auth pa55w0rd twice pa55w0rd", "auth ******** twice ********"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(pull::Redact(line, pull::URLSecrets(url)), want) << line;

  // Parts that are not there, or a path without a key, are not masked.
  EXPECT_EQ(pull::Redact("rtmp://h/ and / and h", pull::URLSecrets("rtmp://h/")), "rtmp://h/******** and / and h");
  EXPECT_EQ(pull::Redact("user: usr", pull::URLSecrets("rtmp://usr@h/a/k")), "user: usr");
  EXPECT_TRUE(pull::URLSecrets("").empty());
}

// ---- Ending the encoder; one encoder at a time; its copied lines ----

// An RTMP server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    accepter_.join();
    ::close(fd_);
    closeConnections();
  }
  int port() const { return port_; }
  bool connected() {
    std::lock_guard<std::mutex> lk(mu_);
    return !conns_.empty();
  }
  void closeConnections() {
    std::lock_guard<std::mutex> lk(mu_);
    for (int c : conns_) ::close(c);
    conns_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::thread accepter_;
};

// Access units of a short H.264 test stream made by the real encoder.
std::vector<std::string> testStream(const TempDir& tmp) {
  const std::string file = tmp / "in.h264";
  common::Error err = common::testing::MakeTestStream(file, "320x240", 90);
  EXPECT_FALSE(err) << err.text();
  std::string bytes = ReadFile(file);
  std::vector<std::string> units;
  for (auto u : annexb::SplitAccessUnits(bytes)) units.emplace_back(u);
  return units;
}

std::string resourcesText(const common::testing::Resources& r) {
  return "threads " + std::to_string(r.threads) + ", fds " + std::to_string(r.fds);
}

TEST_F(PullTest, HungEncoderIsEndedInBoundedTime) {
  const std::vector<std::string> units = testStream(tmp_);
  ASSERT_FALSE(units.empty());
  // The real encoder, with short bounds so the test is quick.
  StreamerOptionsScope realEncoder([](pull::StreamerOptions& o) {
    o.searchPath.reset();
    o.exitDrain = std::chrono::seconds(1);
    o.exitGrace = std::chrono::seconds(1);
  });
  const std::string term = "FFmpeg did not exit within 1s of its input closing: sending SIGTERM";
  const std::string kill = "FFmpeg did not exit within 1s of SIGTERM: sending SIGKILL";
  struct Case {
    const char* name;
    bool stopped;  // SIGSTOP the encoder too: only SIGKILL ends it
    int kills;     // SIGKILL lines
  };
  const Case cases[] = {
      {"server never answers", false, 0},
      {"encoder stops reading", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    SilentServer server;
    const common::testing::Resources before = common::testing::SelfResources();
    ASSERT_TRUE(common::testing::ChildrenNamed("ffmpeg").empty());

    auto rec = start("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/hung");
    // Frames until the encoder has read enough to open its output, which
    // then waits for the server's answer for good.
    for (size_t i = 0; !server.connected(); ++i) {
      ASSERT_LT(i, 3000u) << "the encoder never connected";
      ASSERT_TRUE(rec->postFrame(FrameOf(units[i % units.size()])));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<pid_t> children = common::testing::ChildrenNamed("ffmpeg");
    ASSERT_EQ(children.size(), 1u);
    if (c.stopped) {
      ASSERT_EQ(::kill(children[0], SIGSTOP), 0);
    }

    ASSERT_TRUE(rec->postEnd());
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    ASSERT_TRUE(eventually([] { return pull::testing::RunningStreamers() == 0; }, kLong)) << LogCapture::get().all();
    EXPECT_EQ(LogCapture::get().count(term, rlog::ErrorLevel), 1) << LogCapture::get().all();
    EXPECT_EQ(LogCapture::get().count(kill, rlog::ErrorLevel), c.kills) << LogCapture::get().all();
    EXPECT_EQ(LogCapture::get().count("FFmpeg process finished with error: "), 1) << LogCapture::get().all();
    EXPECT_FALSE(common::testing::ProcessAlive(children[0]));
    server.closeConnections();
    common::testing::Resources after;
    EXPECT_TRUE(eventually([&] {
      after = common::testing::SelfResources();
      return after.threads <= before.threads && after.fds <= before.fds;
    }, kLong)) << "before: " << resourcesText(before) << "; after: " << resourcesText(after);
    EXPECT_TRUE(common::testing::ChildrenNamed("ffmpeg").empty());
  }
}

// Counts the frames whose bytes have been freed.
std::atomic<int> gFreed{0};
pull::liveData CountedFrame(size_t bytes) {
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes));
  std::memset(buf, 'F', bytes);
  pull::liveData d;
  d.data = pull::FrameBytes::Adopt(buf, bytes, [](void* p) {
    std::free(p);
    ++gFreed;
  });
  return d;
}

TEST_F(PullTest, EndedStreamFreesItsFramesBeforeTheEncoderExits) {
  // An encoder that reads nothing and ignores SIGTERM, given a minute:
  // until the test kills it, it is still alive. The stalled write is given
  // up soon, so the end request is taken.
  StreamerOptionsScope longDrain([](pull::StreamerOptions& o) {
    o.exitDrain = std::chrono::minutes(1);
    o.writeTimeout = std::chrono::milliseconds(300);
  });
  const std::string pidFile = tmp_ / "pid";
  auto rec = start(url("mode=stall&term=ignore&pid=" + pidFile));
  const pid_t child = ReadPid(pidFile);
  gFreed = 0;
  ASSERT_TRUE(rec->postFrame(CountedFrame(kBig)));  // taken; its write waits for the child
  ASSERT_TRUE(eventually([&] { return rec->times() == 1; }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rec->postFrame(CountedFrame(64 << 10)));

  ASSERT_TRUE(rec->postEnd());
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  EXPECT_EQ(rec->pendingFrames(), 0u);
  EXPECT_TRUE(eventually([] { return gFreed.load() == 101; }, kLong)) << gFreed.load();
  EXPECT_TRUE(common::testing::ProcessAlive(child));
  EXPECT_EQ(pull::testing::RunningStreamers(), 1);  // waiting for the child
  ASSERT_EQ(::kill(child, SIGKILL), 0);
}

TEST_F(PullTest, NextEncoderStartsOnlyAfterThePreviousExited) {
  // The first encoder holds on until the test lets it read its input's end.
  StreamerOptionsScope longDrain([](pull::StreamerOptions& o) { o.exitDrain = std::chrono::minutes(1); });
  const std::string goA = tmp_ / "goA", pidA = tmp_ / "pidA", pidB = tmp_ / "pidB", pidC = tmp_ / "pidC";
  auto a = start(url("mode=stall&stall_until=" + goA + "&pid=" + pidA));
  const pid_t childA = ReadPid(pidA);
  ASSERT_TRUE(a->postEnd());
  ASSERT_TRUE(a->waitIdleFor(kLong));
  EXPECT_TRUE(common::testing::ProcessAlive(childA));

  // The next stream is accepted at once but waits for the first encoder;
  // an end request while it waits ends it before its encoder starts.
  ASSERT_FALSE(pull::Pull(NewToken(), url("pid=" + pidB), {}));
  auto b = pull::currentLiveStream();
  ASSERT_TRUE(eventually([] { return pull::testing::WaitingStreamers() == 1; }, kLong));
  EXPECT_EQ(b->pullStatus(), pullStarting);
  EXPECT_FALSE(b->postFrame(FrameOf("dropped while starting")));
  ASSERT_TRUE(b->postEnd());
  ASSERT_TRUE(b->waitIdleFor(kLong));
  EXPECT_EQ(b->pendingEnds(), 0u);
  ASSERT_TRUE(LogCapture::get().waitFor("ffmpeg exit", 2));

  // A third one starts streaming once the first encoder has exited.
  ASSERT_FALSE(pull::Pull(NewToken(), url("pid=" + pidC), {}));
  auto c = pull::currentLiveStream();
  ASSERT_TRUE(eventually([] { return pull::testing::WaitingStreamers() == 1; }, kLong));
  EXPECT_EQ(c->pullStatus(), pullStarting);
  EXPECT_TRUE(common::testing::ProcessAlive(childA));
  touch(goA);
  ASSERT_TRUE(eventually([&] { return c->pullStatus() == pullStreaming; }, kLong));
  EXPECT_FALSE(common::testing::ProcessAlive(childA));
  EXPECT_GT(ReadPid(pidC), 0);
  EXPECT_TRUE(ReadFile(pidB).empty()) << "the ended stream's encoder was started";
  EXPECT_EQ(common::testing::ChildrenNamed("ffmpeg").size(), 1u);
}

TEST_F(PullTest, ClientsStartingAndEndingAtOnceNeverRunTwoEncoders) {
  // Each encoder takes a moment to exit after its input ends, as the real
  // one does, and notes its start in a file of its own.
  std::atomic<int> streams{0};
  auto next = [&] { return url("linger_ms=100&pid=" + tmp_ / ("pid" + std::to_string(++streams))); };
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!done) {
      size_t n = common::testing::ChildrenNamed("ffmpeg").size();
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  start(next());  // an encoder runs when the clients come
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        (void)pull::Pull(NewToken(), next(), {});  // mostly "live is pulling"
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)pull::currentLiveStream()->postEnd();
      }
    });
  }
  for (auto& t : clients) t.join();
  SettleRelay();
  done = true;
  sampler.join();
  int started = 0;
  for (int i = 1; i <= streams; ++i) started += !ReadFile(tmp_ / ("pid" + std::to_string(i))).empty();
  EXPECT_LE(most.load(), 1u) << started << " encoders started";
  EXPECT_TRUE(common::testing::ChildrenNamed("ffmpeg").empty());
}

TEST_F(PullTest, CopiedLinesMaskTheURL) {
  const std::string out = tmp_ / "stdout";
  std::FILE* file = std::fopen(out.c_str(), "w+");
  ASSERT_NE(file, nullptr);
  {
    StreamerOptionsScope toFile([&](pull::StreamerOptions& o) { o.diagnostics = file; });
    auto rec = start("rtmp://usr:pa55w0rd@127.0.0.1:1935/live/SeCrEtKeY?echo=url");
    ASSERT_TRUE(eventually([&] { return ReadFile(out).find("Broken pipe") != std::string::npos; }));
    SettleRelay();
  }
  std::fclose(file);
  const std::string copied = ReadFile(out);
  EXPECT_NE(copied.find("FFmpeg 错误: Output #0, flv, to 'rtmp://127.0.0.1:1935/********':\n"), std::string::npos)
      << copied;
  EXPECT_NE(copied.find("FFmpeg 错误: [rtmp @ 0x55d0c0de] Sending publish command for '********'\n"), std::string::npos)
      << copied;
  for (const char* secret : {"pa55w0rd", "SeCrEtKeY", "usr", "/live/"}) {
    EXPECT_EQ(copied.find(secret), std::string::npos) << secret << " in:\n" << copied;
  }
}

TEST_F(PullTest, EncoderLinesAreCopiedPastItsProgressLines) {
  const std::string out = tmp_ / "stdout";
  std::FILE* file = std::fopen(out.c_str(), "w+");
  ASSERT_NE(file, nullptr);
  {
    StreamerOptionsScope toFile([&](pull::StreamerOptions& o) { o.diagnostics = file; });
    // About 100 bytes each: eight minutes' worth are far past 64 KiB.
    start(url("progress=960"));
    ASSERT_TRUE(eventually([&] { return ReadFile(out).find("after progress") != std::string::npos; }));
    SettleRelay();
  }
  std::fclose(file);
  const std::string copied = ReadFile(out);
  size_t lines = 0;
  for (size_t at = copied.find("FFmpeg 错误: frame="); at != std::string::npos;
       at = copied.find("FFmpeg 错误: frame=", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 960u);
  EXPECT_NE(copied.find("FFmpeg 错误: after progress\n"), std::string::npos);
}

}  // namespace
