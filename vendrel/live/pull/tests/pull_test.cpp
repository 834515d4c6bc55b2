// The relay state and the streamer, against the stand-in encoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/uuid.h"
#include "robot-libs/log/testing/log_capture.h"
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
using pull::testing::SettleRelay;
using pull::testing::StreamerOptionsScope;
using rlog::testing::LogCapture;
using pull::pullIdle;
using pull::pullStarting;
using pull::pullStreaming;

// Creates the file that the encoder's stall_until query waits for.
void touch(const std::string& path) { std::ofstream(path).put('x'); }

// The PID the stand-in encoder wrote to `path`, once it is there.
pid_t readPid(const std::string& path) {
  // The file may be missing or half written at first, so the read is retried until it yields a
  // positive PID. Callers assert the result is above 0.
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// A frame larger than the pipe to the encoder can hold (the relay asks for
// 1 MiB): its write waits for the child.
constexpr size_t kBig = 3 << 20;

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with a fresh relay and an empty log capture, so log counts cover only that
    // test.
    pull::InitRelay();
    LogCapture::get().clear();
  }
  void TearDown() override { SettleRelay(); }

  // A stand-in stream URL with the given query.
  std::string url(const std::string& query) { return "rtmp://127.0.0.1:1935/live/secret-key?" + query; }

  // Starts a stream and waits until it streams.
  std::shared_ptr<pull::liveStream> start(const std::string& u, const common::Uuid& token = NewToken()) {
    // The three intervals {5, 7, 11} differ, so each record field below can be matched to exactly
    // one of them.
    common::Error err = pull::Pull(token, u, {5, 7, 11});
    EXPECT_FALSE(err) << err.text();
    auto rec = pull::currentLiveStream();
    // Waits past pullStarting until pullStreaming, so each test begins with a running child.
    EXPECT_TRUE(eventually([&] { return rec->pullStatus() == pullStreaming; })) << LogCapture::get().all();
    return rec;
  }

  TempDir tmp_;
  EncoderPath encoder_{FakeEncoder()};
};

TEST_F(PullTest, StreamsFramesInOrderAndEndsOnRequest) {
  // The encoder writes what it reads to out, and its arguments to args one per line.
  const std::string out = tmp_ / "out", args = tmp_ / "args";
  const std::string u = url("out=" + out + "&args=" + args);
  const common::Uuid token = NewToken();
  auto before = pull::currentLiveStream();
  auto rec = start(u, token);

  // The stream gets a new record, and the earlier idle record is no longer current.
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
    // Fifty frames of 1000, 1037, ... up to 1000 + 49 * 37 = 2813 bytes, with letters cycling from
    // a to z, so both order and lengths show in out.
    std::string f(1000 + i * 37, static_cast<char>('a' + i % 26));
    want += f;
    ASSERT_TRUE(rec->postFrame(FrameOf(f)));
  }
  ASSERT_TRUE(rec->postFrame(pull::liveData{}));  // empty: written as nothing
  // times counts every frame taken, the empty one included: 50 + 1 = 51.
  ASSERT_TRUE(eventually([&] { return rec->times() == 51; }));
  ASSERT_TRUE(eventually([&] { return ReadFile(out).size() == want.size(); }));

  ASSERT_TRUE(rec->postEnd());
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(LogCapture::get().waitFor("ffmpeg exit"));
  // The child saw the end of its input and ended cleanly.
  ASSERT_TRUE(eventually([&] { return ReadFile(out) == want; }));
  // The full encoder argument list, ending with the unmasked stream URL.
  EXPECT_EQ(ReadFile(args),
            "-re\n-i\npipe:0\n-preset\nultrafast\n-fflags\nnobuffer\n-c\nlibx264\n-f\nflv\n" + u + "\n");
  // The streamer consumed the single end request.
  EXPECT_EQ(rec->pendingEnds(), 0u);
  EXPECT_EQ(LogCapture::get().count("write data to ffmpeg"), 0);
  // A clean end logs neither a write error nor an error exit.
  EXPECT_EQ(LogCapture::get().count("FFmpeg process finished"), 0);

  // A frame for an idle record is refused at once.
  EXPECT_FALSE(rec->postFrame(FrameOf("late")));
}

TEST_F(PullTest, StartLineMasksTokenAndStreamKey) {
  const common::Uuid token = NewToken();
  start(url("mode=read"), token);
  // Waits for the start line before reading the whole log.
  ASSERT_TRUE(LogCapture::get().waitFor("Pull info token is "));
  std::string logs = LogCapture::get().all();
  EXPECT_NE(logs.find("url is rtmp://127.0.0.1:1935/"), std::string::npos) << logs;
  // Neither the token's text nor the stream key may appear anywhere in the log.
  EXPECT_EQ(logs.find(token.String()), std::string::npos) << logs;
  EXPECT_EQ(logs.find("secret-key"), std::string::npos) << logs;
}

TEST(MaskURL, ShowsSchemeAndHostOnly) {
  // Scheme, host and port are kept. User info, path and query are replaced by a fixed mask, and
  // text that is not a URL is masked whole.
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://live.example.net/app/key", "rtmp://live.example.net/********"},
      {"rtmps://user:pw@host:443/app/key?x=1", "rtmps://host:443/********"},
      {"rtmp://host", "rtmp://host/********"},
      {"not a url", "********"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(pull::MaskURL(in), want) << in;
}

TEST(CheckStreamURL, AcceptsOnlyRtmpFamilyWithHost) {
  // Accepted: lowercase rtmp, rtmps, rtmpt, rtmpe, rtmpte and rtmpts with a non-empty host,
  // bracketed IPv6 included.
  const char* good[] = {"rtmp://127.0.0.1/live/k", "rtmps://h:443/a/b", "rtmpt://h/a", "rtmpe://h/a",
                        "rtmpte://h/a",            "rtmpts://h/a",      "rtmp://[::1]:1935/a"};
  for (const char* u : good) {
    EXPECT_FALSE(pull::CheckStreamURL(u)) << u;
  }
  // Refused, each with code 3: option-like strings, paths, other schemes, an uppercase scheme, an
  // empty or missing host, a missing "//", and an embedded newline.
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
    // The refused call leaves the same idle record current.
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
    // The callers spin on go so that their Pull calls overlap as closely as possible.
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
    // Each round settles, so the next one starts on an idle relay.
    SettleRelay();
  }
}

TEST_F(PullTest, StaleEndRequestsDoNotEndALaterStream) {
  auto idle = pull::currentLiveStream();
  ASSERT_EQ(idle->pullStatus(), pullIdle);
  // The idle record holds ten end requests; the eleventh postEnd returns false at once.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(idle->postEnd());
  EXPECT_FALSE(idle->postEnd());  // the eleventh is dropped, without blocking
  EXPECT_EQ(idle->pendingEnds(), 10u);

  const std::string out = tmp_ / "out";
  // The new stream gets its own record, so the ten stale requests stay on the old record and this
  // stream keeps running.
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
  // A times of 1 means the big frame was taken and its write is stuck behind the stalled child.
  ASSERT_TRUE(eventually([&] { return rec->times() == 1; }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rec->postFrame(FrameOf("queued")));
  ASSERT_TRUE(rec->postEnd());
  // The child is released only after the end request, so the streamer sees the end before the
  // queued frames.
  touch(go);

  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(LogCapture::get().waitFor("ffmpeg exit"));
  // Only the frame in flight was written; the four queued frames are left unwritten in the record.
  EXPECT_EQ(rec->times(), 1);
  EXPECT_EQ(rec->pendingFrames(), 4u);
  ASSERT_TRUE(eventually([&] { return ReadFile(out) == big; }));
}

TEST_F(PullTest, StalledWriteTimesOutOnceAndTheStreamGoesOn) {
  // 300 ms instead of 30 s, so the stalled write times out within the test.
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
  // The late big frame still counts, so with "next" the total is 2.
  EXPECT_EQ(rec->times(), 2);
  EXPECT_EQ(rec->pullStatus(), pullStreaming);
  // Logged once; the late completion of the write adds nothing.
  EXPECT_EQ(LogCapture::get().count("write data to ffmpeg timeout"), 1);
  EXPECT_EQ(LogCapture::get().count("write data to ffmpeg fail"), 0);
  // Settling and then starting again shows that a timed-out write does not block the next stream.
  SettleRelay();
  start(url("mode=read"));
}

TEST_F(PullTest, ChildThatEndsEarlyEndsTheStreamAtOnce) {
  // The child exits at once with code 1, and the stream ends without any end request.
  auto rec = start(url("mode=exit&code=1"));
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
  // The PID file lets the test kill the child directly.
  pid_t child = readPid(pidFile);
  ASSERT_GT(child, 0);

  // One frame is taken (its write waits on the child), 100 fill the queue,
  // the next producer waits for room.
  ASSERT_TRUE(rec->postFrame(FrameOf(std::string(kBig, 'K'))));
  ASSERT_TRUE(eventually([&] { return rec->times() == 1; }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rec->postFrame(FrameOf("q")));
  std::atomic<int> blocked{-1};
  // The producer's result: -1 while still blocked, 1 if accepted, 0 if refused.
  std::thread producer([&] { blocked = rec->postFrame(FrameOf("waits")) ? 1 : 0; });

  // The stream ends, and this must wake the producer waiting for room.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  producer.join();
  EXPECT_EQ(blocked.load(), 0);  // dropped once the stream ended
  ASSERT_TRUE(rec->waitIdleFor(kLong));
  ASSERT_TRUE(LogCapture::get().waitFor("FFmpeg process finished with error: signal: killed", 1, rlog::ErrorLevel));
  EXPECT_EQ(LogCapture::get().count("ffmpeg exit"), 1);
  EXPECT_EQ(rec->times(), 1);
  // The stuck write may or may not report the broken pipe, so at most one failure line is logged.
  EXPECT_LE(LogCapture::get().count("write data to ffmpeg fail"), 1);
  start(url("mode=read"));
}

TEST_F(PullTest, MissingEncoderLeavesTheServiceReady) {
  {
    TempDir empty;
    // A search path holding only an empty directory makes the lookup of "ffmpeg" fail.
    StreamerOptionsScope noEncoder([&](pull::StreamerOptions& o) { o.searchPath = empty.path(); });
    ASSERT_FALSE(pull::Pull(NewToken(), url("mode=read"), {}));  // accepted; the start fails later
    auto rec = pull::currentLiveStream();
    ASSERT_TRUE(rec->waitIdleFor(kLong));
    ASSERT_TRUE(LogCapture::get().waitFor(
        "Error starting FFmpeg: exec: \"ffmpeg\": executable file not found in $PATH", 1, rlog::ErrorLevel));
    // The record is idle again, so frames are refused.
    EXPECT_FALSE(rec->postFrame(FrameOf("x")));
  }
  // Once the scope ends, the normal encoder path is back and a new stream starts.
  start(url("mode=read"));
}

TEST(FrameBytes, OwnsWhatItAdopts) {
  // Static, so the deleter lambda can count without capturing anything. It is reset in case the
  // test runs more than once.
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
    // A moved-from FrameBytes reports size 0.
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "abc");
    pull::FrameBytes c(std::vector<uint8_t>{1, 2});
    c = std::move(b);  // c's vector goes, b's buffer moves in
    EXPECT_EQ(released, 0);
    EXPECT_EQ(c.size(), 3u);
  }
  // Released exactly once, when c leaves the scope.
  EXPECT_EQ(released, 1);
}

// The diagnostic reader, fed through a pipe.
std::string diagnose(const std::string& input) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  TempDir tmp;
  // The reader's output goes to a real file, which is read back after fclose.
  std::FILE* out = std::fopen((tmp / "stdout").c_str(), "w+");
  std::thread reader(pull::readDiagnostics, p[0], out);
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
  // 65535 bytes plus the LF make exactly 64 KiB, the longest line still copied.
  const std::string max(65535, 'm');
  struct Case {
    const char* name;
    std::string input, want;
  };
  // A CR before the LF is dropped, and a last line without LF is still printed. A 65537-byte line
  // ends all copying, even of the lines after it. The 1 MiB after the long line must still be
  // read, or the writer above would never finish.
  const Case cases[] = {
      {"lines, CR LF and a last line without LF", "one\ntwo\r\nthree", p + "one\n" + p + "two\n" + p + "three\n"},
      {"empty lines", "\n\n", p + "\n" + p + "\n"},
      {"65535 bytes plus LF is printed", max + "\nafter\n", p + max + "\n" + p + "after\n"},
      {"one byte more stops the copying", "first\n" + max + "x\n" + "after\n", p + "first\n"},
      {"the rest is drained", "a\n" + std::string(200000, 'z') + "\n" + std::string(1 << 20, 'y'), p + "a\n"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnose(c.input), c.want);
  }
}

}  // namespace
