// Camera subscription throughput: messages of three 100 KB images, sent by
// camera-pub (a process of its own) at increasing rates, into
//   relay:    the service's subscription (`cloudLiveCallback`) feeding a
//             streaming relay whose stand-in encoder reads everything;
//   baseline: the same subscription whose callback only takes the message
//             (the middleware's own limit).
// For each, the highest rate at which every message arrives is reported
// (messages/s and MB/s as measured at the receiver) and the ratio of the two.
// Everything stays on loopback, in a DDS domain of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/uuid.h"
#include "platform/ros2/rcl.h"
#include "platform/ros2/testing/dds_env.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/seams.h"
#include "vendrel/live/sub/sub.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kImageBytes = 100 * 1024;
constexpr int kImagesPerMessage = 3;
constexpr double kMessageMB = kImagesPerMessage * kImageBytes / 1e6;

fs::path binDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// An Annex B stream of access units of exactly kImageBytes: an access unit
// delimiter and one IDR slice each, the payload free of start-code patterns.
fs::path makeStream(const fs::path& dir, int units) {
  fs::path p = dir / "bench.h264";
  std::ofstream out(p, std::ios::binary);
  const std::string head("\x00\x00\x00\x01\x09\xf0\x00\x00\x00\x01\x65\x88", 12);
  const std::string body(kImageBytes - head.size(), '\x55');
  for (int i = 0; i < units; i++) out << head << body;
  return p;
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Receiver {
  std::atomic<uint64_t> messages{0};
  std::atomic<int64_t> firstNs{0}, lastNs{0};
  void arrived() {
    int64_t now = Clock::now().time_since_epoch().count();
    if (messages.fetch_add(1) == 0) firstNs = now;
    lastNs = now;
  }
  void reset() {
    messages = 0;
    firstNs = lastNs = 0;
  }
};

struct Step {
  bool lossless = false;
  double rate = 0;  // messages/s at the receiver
};

class Bench {
 public:
  Bench(int domain, fs::path stream, fs::path dir) : domain_(domain), stream_(std::move(stream)), dir_(std::move(dir)) {}

  // One run at `rate` messages/s; `relay` selects the service's callback.
  Step run(bool relay, double rate, uint64_t count) {
    auto ctx = ros2::Context::New({}, domain_);
    auto node = ros2::Node::New(*ctx, "live_pull", "/");
    Receiver rx;
    ros2::Node::Callback cb;
    if (relay) {
      cb = [&rx](ros2::Subscription& s) {
        sub::cloudLiveCallback(s);
        rx.arrived();
      };
    } else {
      cb = [&rx](ros2::Subscription& s) {
        ros2::kelvanor_h26x_msgs::MultiCompressed m;
        if (!s.TakeMessage(m)) rx.arrived();
      };
    }
    auto subscription = sub::newContextWithSubscriber(*node, "bench", ros2::kelvanor_h26x_msgs::MultiCompressedType(),
                                                      cb, 1, 10, 1, 2, 0, 0, 0, 0, false);
    if (!subscription.ok()) {
      std::fprintf(stderr, "subscription: %s\n", subscription.error().text().c_str());
      std::exit(1);
    }
    auto [spinCtx, cancel] = common::WithCancel(common::Background());
    std::thread spin([n = *node, c = spinCtx] { (void)n->Spin(c); });  // ends with the cancel below

    std::shared_ptr<pull::liveStream> rec;
    if (relay) {
      const common::Uuid token = *common::Uuid::Parse("6f1e9a3c-2b4d-4c8e-9f10-123456789abc");
      common::Error err = pull::Pull(token, "rtmp://127.0.0.1/live/bench?mode=read", pull::Intervals{0, 0, 3600});
      if (err) {
        std::fprintf(stderr, "Pull: %s\n", err.text().c_str());
        std::exit(1);
      }
      rec = pull::currentLiveStream();
      waitUntil([&] { return rec->pullStatus() == pull::pullStreaming; }, 10s);
    }

    pid_t pid = fork();
    if (pid == 0) {
      std::string bin = (binDir() / "camera-pub").string();
      std::string fps = std::to_string(rate * kImagesPerMessage);
      execl(bin.c_str(), bin.c_str(), "--file", stream_.c_str(), "--topic", "/bench", "--domain",
            std::to_string(domain_).c_str(), "--rate", fps.c_str(), "--images-per-message",
            std::to_string(kImagesPerMessage).c_str(), "--loop", "--count", std::to_string(count).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Everything acknowledged is in the reader; let the callback finish.
    waitUntil([&] { return rx.messages == count && (!rec || rec->pendingFrames() == 0); }, 5s);
    cancel();
    spin.join();

    Step step;
    uint64_t delivered = rx.messages;
    if (rec) {
      delivered = static_cast<uint64_t>(rec->times()) / kImagesPerMessage;
      rec->postEnd();
      rec->waitIdleFor(30s);
    }
    step.lossless = WIFEXITED(status) && WEXITSTATUS(status) == 0 && delivered == count && rx.messages == count;
    double secs = (rx.lastNs - rx.firstNs) / 1e9;
    step.rate = secs > 0 ? (rx.messages - 1) / secs : 0;
    return step;
  }

  // The highest lossless receive rate of each mode: requested rates rise by
  // 25 % until a mode loses messages, then three halvings of the interval
  // between its last good and first bad rate. The two modes run in turn at
  // each step, so that the load of a shared machine falls on both alike; a
  // loss is tried once more before it counts.
  std::pair<Step, Step> highest() {
    Step best[2];
    double good[2] = {0, 0}, bad[2] = {0, 0};
    auto attempt = [&](int relay, double rate) {
      uint64_t count = std::max<uint64_t>(150, static_cast<uint64_t>(rate * 1.5));
      Step s = run(relay, rate, count);
      if (!s.lossless) s = run(relay, rate, count);
      std::printf("  %-8s requested %7.0f msg/s  received %7.0f msg/s  %s\n", relay ? "relay" : "baseline", rate,
                  s.rate, s.lossless ? "no loss" : "LOSS");
      std::fflush(stdout);
      if (s.lossless) {
        good[relay] = rate;
        if (s.rate > best[relay].rate) best[relay] = s;
      } else {
        bad[relay] = rate;
      }
    };
    for (double rate = 50; rate < 20000 && (bad[0] == 0 || bad[1] == 0); rate *= 1.25) {
      for (int relay = 0; relay < 2; relay++) {
        if (bad[relay] == 0) attempt(relay, rate);
      }
    }
    for (int i = 0; i < 3; i++) {
      for (int relay = 0; relay < 2; relay++) {
        if (good[relay] > 0 && bad[relay] > 0) attempt(relay, std::sqrt(good[relay] * bad[relay]));
      }
    }
    return {best[0], best[1]};
  }

 private:
  int domain_;
  fs::path stream_;
  fs::path dir_;
};

}  // namespace

int main() {
  const int domain = ros2::ddstest::ExclusiveDomain();
  fs::path dir = fs::temp_directory_path() / ("bench-ros2-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::create_symlink(binDir() / "fake-ffmpeg", dir / "ffmpeg");
  pull::InitRelay();
  pull::StreamerOptions options;
  options.searchPath = dir.string();
  pull::testing::SetStreamerOptions(options);
  fs::path stream = makeStream(dir, 30);

  Bench bench(domain, stream, dir);
  auto [base, relay] = bench.highest();
  fs::remove_all(dir);

  std::printf("camera messages of %d x %zu KB, highest rate without loss:\n", kImagesPerMessage, kImageBytes / 1024);
  std::printf("  relay (subscription -> frame queue -> encoder): %8.0f msg/s  %8.1f MB/s\n", relay.rate,
              relay.rate * kMessageMB);
  std::printf("  baseline (DDS transfer, callback does nothing): %8.0f msg/s  %8.1f MB/s\n", base.rate,
              base.rate * kMessageMB);
  std::printf("  ratio relay/baseline: %.2f (goal >= 0.90)\n", base.rate > 0 ? relay.rate / base.rate : 0.0);
  return 0;
}
