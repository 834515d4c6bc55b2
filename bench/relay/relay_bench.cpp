// Relay benchmark, against the stand-in encoder (tools/fake-ffmpeg, which
// takes the encoder's command line and reads its input to the end):
//
// 1. Throughput: 100 KB frames through Pull -> frame queue -> writer -> the
//    stand-in, against writing the same bytes straight into the stand-in's
//    pipe. Both include starting and reaping the child. Goal: ratio >= 0.9.
//    A second baseline gives the direct writes the 1 MiB pipe that the
//    relay sets up, so the relay's own overhead shows too.
// 2. Latency at 30 frames/s with the queue running empty (the camera's
//    pattern): from the frame being queued to its write returning, p50 and
//    p99, beside the time a direct write of the same frame takes. Goal:
//    p50 under 1 ms.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/seams.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kFrameBytes = 100 * 1000;
constexpr int kThroughputFrames = 20000;  // 2 GB per run
constexpr int kLatencyFrames = 300;       // 10 s at 30 frames/s
constexpr int kWarmUpFrames = 15;
constexpr const char* kURL = "rtmp://127.0.0.1/live/bench";

std::vector<uint8_t> gFrame(kFrameBytes, 0x5a);

fs::path binDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

pull::liveData frame(int64_t count) {
  pull::liveData d;
  d.data = pull::FrameBytes::Adopt(gFrame.data(), gFrame.size(), nullptr);  // shared, never freed
  d.count = count;
  return d;
}

// The relay sizes its pipe to the encoder like this (best effort).
constexpr int kRelayPipeBytes = 1 << 20;

// The stand-in with its input on a pipe of `pipeBytes` (0: the system's
// default); returns the write end.
int spawnStandIn(pid_t& pid, int pipeBytes) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  if (pipeBytes > 0) ::fcntl(p[1], F_SETPIPE_SZ, pipeBytes);
  std::string prog = (binDir() / "fake-ffmpeg").string();
  std::vector<std::string> args = {"ffmpeg", "-re",      "-i", "pipe:0", "-preset", "ultrafast", "-fflags",
                                   "nobuffer", "-c",     "libx264", "-f", "flv",     kURL};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  if (::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  return p[1];
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

double directSeconds(int frames, int pipeBytes) {
  auto t0 = Clock::now();
  pid_t pid;
  int fd = spawnStandIn(pid, pipeBytes);
  for (int i = 0; i < frames; ++i) writeAll(fd, gFrame.data(), gFrame.size());
  ::close(fd);
  ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::shared_ptr<pull::liveStream> startStream() {
  static uint8_t n = 0;
  common::Uuid::Bytes token{};
  token[15] = ++n;
  if (common::Error err = pull::Pull(common::Uuid(token), kURL, {})) {
    std::fprintf(stderr, "Pull: %s\n", err.text().c_str());
    std::exit(1);
  }
  auto rec = pull::currentLiveStream();
  while (rec->pullStatus() != pull::pullStreaming) {
    if (rec->pullStatus() == pull::pullIdle) {
      std::fprintf(stderr, "stream did not start\n");
      std::exit(1);
    }
    std::this_thread::yield();
  }
  return rec;
}

void endStream(const std::shared_ptr<pull::liveStream>& rec) {
  rec->postEnd();
  while (pull::testing::RunningStreamers() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

double relaySeconds(int frames) {
  auto t0 = Clock::now();
  auto rec = startStream();
  for (int i = 0; i < frames; ++i) rec->postFrame(frame(i));
  // Every frame taken; the end request is looked at once the last write is
  // reported, and the child then reads to the end and is reaped.
  while (rec->times() != frames || rec->pendingFrames() != 0) std::this_thread::yield();
  endStream(rec);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Latency samples, indexed by the frame's count.
std::vector<Clock::time_point> gQueued(kLatencyFrames);
std::vector<double> gLatencyMs(kLatencyFrames, -1);

void observe(const pull::liveData& f, const common::Error&) {
  if (f.count >= 0 && f.count < kLatencyFrames) {
    gLatencyMs[f.count] = std::chrono::duration<double, std::milli>(Clock::now() - gQueued[f.count]).count();
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main() {
  pull::InitRelay();
  fs::path dir = fs::temp_directory_path() / ("bench-relay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::create_symlink(binDir() / "fake-ffmpeg", dir / "ffmpeg");
  pull::StreamerOptions options;
  options.searchPath = dir.string();
  pull::testing::SetStreamerOptions(options);

  // Throughput: best of three, interleaved.
  double relay = 1e9, direct = 1e9, directSized = 1e9;
  for (int round = 0; round < 3; ++round) {
    direct = std::min(direct, directSeconds(kThroughputFrames, 0));
    directSized = std::min(directSized, directSeconds(kThroughputFrames, kRelayPipeBytes));
    relay = std::min(relay, relaySeconds(kThroughputFrames));
  }
  const double mb = static_cast<double>(kFrameBytes) * kThroughputFrames / 1e6;
  std::printf("throughput, %d frames of %zu bytes into the stand-in encoder (best of 3)\n", kThroughputFrames,
              kFrameBytes);
  std::printf("  relay (Pull, frame queue, writer): %9.0f frames/s %8.1f MB/s\n", kThroughputFrames / relay,
              mb / relay);
  std::printf("  baseline (direct pipe writes):     %9.0f frames/s %8.1f MB/s\n", kThroughputFrames / direct,
              mb / direct);
  std::printf("  baseline, 1 MiB pipe as the relay's: %7.0f frames/s %8.1f MB/s\n", kThroughputFrames / directSized,
              mb / directSized);
  std::printf("  ratio relay/baseline: %.3f (goal >= 0.9); relay/baseline with the same pipe: %.3f\n",
              direct / relay, directSized / relay);

  // Latency at 30 frames/s.
  options.writeObserver = observe;
  pull::testing::SetStreamerOptions(options);
  auto rec = startStream();
  auto next = Clock::now();
  for (int i = 0; i < kWarmUpFrames; ++i) {  // the child starting up is not the steady state
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(33333);
    rec->postFrame(frame(-1));
  }
  for (int i = 0; i < kLatencyFrames; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(33333);
    gQueued[i] = Clock::now();
    rec->postFrame(frame(i));
  }
  while (rec->times() != kWarmUpFrames + kLatencyFrames || rec->pendingFrames() != 0) std::this_thread::yield();
  endStream(rec);
  options.writeObserver = nullptr;
  pull::testing::SetStreamerOptions(options);
  std::vector<double> lat;
  for (double v : gLatencyMs) {
    if (v >= 0) lat.push_back(v);
  }

  // The same frames written straight into the stand-in, at the same pace.
  std::vector<double> directLat;
  pid_t pid;
  int fd = spawnStandIn(pid, kRelayPipeBytes);
  next = Clock::now();
  for (int i = 0; i < kWarmUpFrames; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(33333);
    writeAll(fd, gFrame.data(), gFrame.size());
  }
  for (int i = 0; i < kLatencyFrames; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(33333);
    auto t0 = Clock::now();
    writeAll(fd, gFrame.data(), gFrame.size());
    directLat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  ::waitpid(pid, nullptr, 0);

  std::printf("latency, %zu frames of %zu bytes at 30 frames/s, queued -> write returned\n", lat.size(), kFrameBytes);
  std::printf("  relay:    p50 %.3f ms  p99 %.3f ms (goal p50 < 1 ms)\n", percentile(lat, 0.5), percentile(lat, 0.99));
  std::printf("  baseline: p50 %.3f ms  p99 %.3f ms (the write alone, same pipe size)\n", percentile(directLat, 0.5),
              percentile(directLat, 0.99));
  std::printf("  ratio baseline/relay p50: %.3f\n", percentile(directLat, 0.5) / percentile(lat, 0.5));
  fs::remove_all(dir);
  return 0;
}
