// Start/stop soak of the relay: COUNT one-second streams (default 300), one
// after another and all to the same stream key, each with the frames of a
// test stream flowing through the real encoder (`ffmpeg`) into a real RTMP
// server (nginx with the RTMP module) on 127.0.0.1.
//
//   bench_soak [COUNT]
//
// Prints what the process holds (resident memory, descriptors, threads, live
// encoder children) before, after the first stream and after the last, the
// most encoders alive at once (sampled every 2 ms), the streams the RTMP
// server accepted and refused ("already publishing" in its log), the
// encoder failures and forced ends in the relay's log, and how long a new
// stream waited for the previous encoder to exit. Goals: at most one encoder
// at any time, no refused stream, flat memory, descriptors and threads, no
// child left.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/media.h"
#include "common/testing/resources.h"
#include "common/uuid.h"
#include "tools/annexb/annexb.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/seams.h"

namespace {

using Clock = std::chrono::steady_clock;
using common::testing::Resources;

constexpr int kDefaultCount = 300;
constexpr int kFramesPerStream = 30;  // one second at 30 frames/s
constexpr auto kFrameGap = std::chrono::microseconds(33333);
constexpr auto kLimit = std::chrono::seconds(60);  // upper bound for any one wait

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stdout, "bench_soak: %s\n", what.c_str());
  std::exit(1);
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string describe(const Resources& r, size_t children) {
  return common::Sprintf("RSS %6d KiB  fds %3d  threads %3d  encoders %d", r.rssKiB, r.fds, r.threads, children);
}

size_t encoders() { return common::testing::ChildrenNamed("ffmpeg").size(); }

// Waits until no streamer runs, then a moment more for the children's
// reapers and diagnostic readers, which end right after.
void settle() {
  const auto until = Clock::now() + kLimit;
  while (pull::testing::RunningStreamers() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

common::Uuid token(int n) {
  common::Uuid::Bytes b{};
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return common::Uuid(b);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : kDefaultCount;
  if (count <= 0) fail("COUNT must be a positive number");

  common::testing::TempDir tmp("vendrel-soak");
  auto nginx = common::testing::NginxRtmp::Start();
  if (!nginx.ok()) fail(nginx.error().text());
  const std::string stream = tmp / "in.h264";
  if (common::Error err = common::testing::MakeTestStream(stream, "640x480", 90)) fail(err.text());
  const std::string bytes = common::testing::ReadFile(stream);
  std::vector<std::string> units;
  for (auto u : annexb::SplitAccessUnits(bytes)) units.emplace_back(u);
  if (units.size() < kFramesPerStream) fail("the test stream has too few frames");
  const std::string url = (*nginx)->url("/live/soak");

  // The relay's log lines go to a file, read back at the end; the encoder's
  // copied lines are dropped.
  const std::string logFile = tmp / "relay.log";
  int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0 || ::dup2(logFd, 2) < 0) fail("cannot redirect standard error");
  ::close(logFd);
  std::FILE* devNull = std::fopen("/dev/null", "w");
  pull::InitRelay();
  pull::StreamerOptions options;
  options.diagnostics = devNull;
  pull::testing::SetStreamerOptions(options);

  const Resources before = common::testing::SelfResources();
  const size_t encodersBefore = encoders();
  std::atomic<bool> sampling{true};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      size_t n = encoders();
      if (n > most) most = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::printf("%d one-second streams to %s\n", count, url.c_str());
  std::fflush(stdout);
  Resources afterFirst;
  size_t encodersAfterFirst = 0;
  int refusedByRelay = 0, started = 0;
  std::vector<double> startWaits;  // seconds from Pull to streaming
  const auto t0 = Clock::now();
  for (int i = 1; i <= count; ++i) {
    const auto asked = Clock::now();
    if (common::Error err = pull::Pull(token(i), url, {})) {
      ++refusedByRelay;
      continue;
    }
    auto rec = pull::currentLiveStream();
    while (rec->pullStatus() == pull::pullStarting && Clock::now() - asked < kLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rec->pullStatus() == pull::pullStreaming) {
      ++started;
      startWaits.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
      for (int f = 0; f < kFramesPerStream; ++f) {
        pull::liveData frame;
        // The units outlive the run: the frame only points at them.
        frame.data = pull::FrameBytes::Adopt(reinterpret_cast<uint8_t*>(units[f].data()), units[f].size(), nullptr);
        if (!rec->postFrame(std::move(frame))) break;
        std::this_thread::sleep_for(kFrameGap);
      }
    }
    (void)rec->postEnd();  // dropped only when an end is pending anyway
    if (!rec->waitIdleFor(kLimit)) fail("a stream did not end");
    if (i == 1) {
      // The first stream's encoder has not exited yet: wait for it, so the
      // figures compare like with like.
      settle();
      afterFirst = common::testing::SelfResources();
      encodersAfterFirst = encoders();
    }
    if (i % 50 == 0) {
      std::printf("  %4d streams, %.0f s\n", i, std::chrono::duration<double>(Clock::now() - t0).count());
      std::fflush(stdout);
    }
  }
  settle();
  sampling = false;
  sampler.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const Resources after = common::testing::SelfResources();
  const size_t encodersAfter = encoders();

  std::sort(startWaits.begin(), startWaits.end());
  auto at = [&](double q) {
    return startWaits.empty() ? 0.0 : startWaits[static_cast<size_t>(q * (startWaits.size() - 1))];
  };
  const std::string nginxLog = common::testing::ReadFile((*nginx)->logFile());
  const std::string relayLog = common::testing::ReadFile(logFile);
  const int refusedByServer = countOf(nginxLog, "already publishing");
  std::printf("before           %s\n", describe(before, encodersBefore).c_str());
  std::printf("after stream 1   %s\n", describe(afterFirst, encodersAfterFirst).c_str());
  std::printf("after stream %-4d%s\n", count, describe(after, encodersAfter).c_str());
  std::printf("most encoders alive at once   %zu   (goal: 1)\n", most.load());
  std::printf("streams started / asked       %d / %d   (refused by the relay: %d)\n", started, count,
              refusedByRelay);
  std::printf("publishers accepted by nginx  %d\n", countOf(nginxLog, "publish: name='soak'"));
  std::printf("refused by nginx              %d   (goal: 0)\n", refusedByServer);
  std::printf("encoder failures              %d   (\"FFmpeg process finished with error\")\n",
              countOf(relayLog, "FFmpeg process finished with error"));
  std::printf("encoders ended by signal      %d SIGTERM, %d SIGKILL\n", countOf(relayLog, "sending SIGTERM"),
              countOf(relayLog, "sending SIGKILL"));
  std::printf("write failures / timeouts     %d / %d\n", countOf(relayLog, "write data to ffmpeg fail"),
              countOf(relayLog, "write data to ffmpeg timeout"));
  std::printf("wait for the previous encoder p50 %.2f s, p90 %.2f s, max %.2f s\n", at(0.5), at(0.9), at(1.0));
  std::printf("total %.0f s, %.2f s per stream\n", seconds, seconds / count);
  std::fclose(devNull);
  const bool ok = most.load() <= 1 && refusedByServer == 0 && encodersAfter == 0 && started == count;
  return ok ? 0 : 1;
}
