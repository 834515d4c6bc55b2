// Camera subscription throughput and cost: messages of three 100 KB images,
// sent by camera-pub (a process of its own), into
//   relay:    the service's subscription (`cloudLiveCallback`) feeding a
//             streaming relay whose stand-in encoder reads everything;
//   baseline: the same subscription whose callback only takes the message
//             (the bare DDS transfer, the middleware's own limit).
// Two figures, each as the ratio relay/baseline:
//   - the highest rate at which every message arrives. Requested rates rise
//     by 25 % until a mode loses messages, then three bisections between its
//     last good and first bad rate. Every rate is run up to three times,
//     the two modes in turn, and the first two runs that agree decide, so
//     that one noisy run on a shared machine does not;
//   - the CPU time of this process (its own CPU clock) per megabyte that
//     arrives, at one rate that both modes sustain, the median of five runs
//     each, split over the threads that spent it (DDS's receive and delivery
//     threads, the take and callback on the spin thread, the streamer's pipe
//     writes, DDS's other threads). A third mode, copying, runs the relay as
//     it was before the image bytes stayed in the taken sample, so that the
//     difference shows under the same load.
// The machine's load is printed too. Everything stays on loopback, in a DDS
// domain of its own.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
constexpr int kCpuRuns = 5;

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

double loadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

int64_t processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// ---- CPU time per thread ----------------------------------------------------

// Where a thread's CPU time is counted.
enum Group { kDdsReceive, kSpin, kStreamer, kDdsOther, kGroups };
const char* const kGroupNames[kGroups] = {"DDS receive and delivery", "take + callback (spin)",
                                          "relay tasks (pipe writes)", "DDS other threads"};

std::atomic<pid_t> gSpinTid{0};

std::string readLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// Time on a CPU of every thread of this process, from the scheduler's
// per-thread statistics (nanoseconds), by group.
struct ThreadTimes {
  std::map<pid_t, std::pair<Group, int64_t>> byTid;

  static ThreadTimes now() {
    static const std::string self = readLine("/proc/self/comm");
    const pid_t mainTid = getpid();
    ThreadTimes t;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
      long long ns = 0;
      std::ifstream(e.path() / "schedstat") >> ns;
      const std::string name = readLine(e.path() / "comm");
      Group g = kDdsOther;
      if (tid == gSpinTid.load()) {
        g = kSpin;
      } else if (name.rfind("recv", 0) == 0 || name == "dq.user") {
        g = kDdsReceive;
      } else if (name == self && tid != mainTid) {
        g = kStreamer;  // the streamer and its helpers, named as the main thread that started them
      }
      t.byTid[tid] = {g, ns};
    }
    return t;
  }

  // CPU nanoseconds per group between `before` and this.
  std::vector<double> since(const ThreadTimes& before) const {
    std::vector<double> out(kGroups, 0);
    for (const auto& [tid, gt] : byTid) {
      auto it = before.byTid.find(tid);
      out[gt.first] += static_cast<double>(gt.second - (it == before.byTid.end() ? 0 : it->second.second));
    }
    return out;
  }
};

// ---- one run ----------------------------------------------------------------

// Counts what reaches the callback. The measuring window runs from the first
// message to the `expected`-th, so that discovery and tear-down stay out.
class Receiver {
 public:
  explicit Receiver(uint64_t expected) : expected_(expected) {}

  void arrived() {
    uint64_t n = messages_.fetch_add(1) + 1;
    if (n == 1) {
      cpu0_ = processCpuNs();
      threads0_ = ThreadTimes::now();
      t0_ = Clock::now();
    } else if (n == expected_) {
      cpu1_ = processCpuNs();
      threads1_ = ThreadTimes::now();
      t1_ = Clock::now();
    }
  }
  uint64_t messages() const { return messages_.load(); }
  // Only once `expected` messages have arrived.
  double seconds() const { return std::chrono::duration<double>(t1_ - t0_).count(); }
  double cpuNs() const { return static_cast<double>(cpu1_ - cpu0_); }
  std::vector<double> threadNs() const { return threads1_.since(threads0_); }

 private:
  const uint64_t expected_;
  std::atomic<uint64_t> messages_{0};
  int64_t cpu0_ = 0, cpu1_ = 0;
  ThreadTimes threads0_, threads1_;
  Clock::time_point t0_, t1_;
};

struct Run {
  bool lossless = false;
  double rate = 0;                        // messages/s at the receiver
  double cpuMsPerMB = 0;                  // this process's CPU time
  std::vector<double> groupMsPerMB;       // split by thread group
  uint64_t arrived = 0, queued = 0, sent = 0;
};

enum Mode { kBaseline = 0, kRelay = 1, kCopying = 2, kModes };
const char* const kModeNames[kModes] = {"baseline", "relay", "copying"};

// The relay as it was before image bytes stayed in the taken sample: each
// image copied out of the message into a frame of its own, the sample
// released with the message. For comparison under the same load.
void copyingCallback(ros2::Subscription& s) {
  ros2::kelvanor_h26x_msgs::MultiCompressed m;
  if (s.TakeMessage(m)) return;
  std::shared_ptr<pull::liveStream> stream = pull::currentLiveStream();
  for (const auto& image : m.h26x_images) {
    if (!stream->isCurrent() || stream->pullStatus() != pull::pullStreaming) return;
    pull::liveData d;
    d.data = pull::FrameBytes(std::vector<uint8_t>(image.data.begin(), image.data.end()));
    if (!stream->postFrame(std::move(d))) return;
  }
}

class Bench {
 public:
  Bench(int domain, fs::path stream) : domain_(domain), stream_(std::move(stream)) {}

  // One run of `count` messages at `rate` messages/s.
  Run run(Mode mode, double rate, uint64_t count) {
    auto ctx = ros2::Context::New({}, domain_);
    auto node = ros2::Node::New(*ctx, "live_pull", "/");
    Receiver rx(count);
    ros2::Node::Callback cb;
    if (mode == kRelay) {
      cb = [&rx](ros2::Subscription& s) {
        sub::cloudLiveCallback(s);
        rx.arrived();
      };
    } else if (mode == kCopying) {
      cb = [&rx](ros2::Subscription& s) {
        copyingCallback(s);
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
    std::thread spin([n = *node, c = spinCtx] {
      gSpinTid = gettid();
      (void)n->Spin(c);  // ends with the cancel below
    });

    std::shared_ptr<pull::liveStream> rec;
    if (mode != kBaseline) {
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
    waitUntil([&] { return rx.messages() == count && (!rec || rec->pendingFrames() == 0); }, 5s);
    cancel();
    spin.join();

    Run r;
    r.sent = count;
    r.arrived = rx.messages();
    r.queued = r.arrived;
    if (rec) {
      r.queued = static_cast<uint64_t>(rec->times()) / kImagesPerMessage;
      rec->postEnd();
      rec->waitIdleFor(30s);
    }
    r.lossless = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.queued == count && r.arrived == count;
    if (r.arrived == count && count > 1 && rx.seconds() > 0) {
      const double mb = static_cast<double>(count - 1) * kMessageMB;
      r.rate = static_cast<double>(count - 1) / rx.seconds();
      r.cpuMsPerMB = rx.cpuNs() / 1e6 / mb;
      for (double ns : rx.threadNs()) r.groupMsPerMB.push_back(ns / 1e6 / mb);
    }
    return r;
  }

 private:
  int domain_;
  fs::path stream_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint64_t messagesFor(double rate, double seconds, uint64_t least) {
  return std::max<uint64_t>(least, static_cast<uint64_t>(rate * seconds));
}

// The loss-free search of both modes.
class Search {
 public:
  explicit Search(Bench& bench) : bench_(bench) {}

  struct Result {
    double requested = 0;  // highest requested rate judged loss-free
    double rate = 0;       // median received rate of its loss-free runs
  };

  std::pair<Result, Result> highest() {
    for (double rate = 50; rate < 20000 && (bad_[0] == 0 || bad_[1] == 0); rate *= 1.25) {
      std::vector<Mode> modes;
      for (Mode m : {kBaseline, kRelay}) {
        if (bad_[m] == 0) modes.push_back(m);
      }
      decide(modes, [rate](Mode) { return rate; });
    }
    for (int i = 0; i < 3; i++) {
      std::vector<Mode> modes;
      for (Mode m : {kBaseline, kRelay}) {
        if (good_[m].requested > 0 && bad_[m] > 0) modes.push_back(m);
      }
      decide(modes, [this](Mode m) { return std::sqrt(good_[m].requested * bad_[m]); });
    }
    return {good_[kBaseline], good_[kRelay]};
  }

 private:
  // Runs each of `modes` at its rate, in turn, until two of its runs agree.
  template <class RateOf>
  void decide(const std::vector<Mode>& modes, RateOf rateOf) {
    std::map<Mode, std::vector<Run>> runs;
    std::map<Mode, int> verdict;  // 1 loss-free, 0 lossy, absent: open
    for (int round = 0; round < 3; round++) {
      for (Mode m : modes) {
        if (verdict.count(m)) continue;
        const double rate = rateOf(m);
        Run r = bench_.run(m, rate, messagesFor(rate, 1.5, 150));
        runs[m].push_back(r);
        std::printf("  %-8s requested %7.0f msg/s  received %7.0f msg/s  ", kModeNames[m], rate, r.rate);
        if (r.lossless) {
          std::printf("no loss   CPU %6.2f ms/MB\n", r.cpuMsPerMB);
        } else {
          std::printf("LOSS (%llu of %llu arrived, %llu queued)\n", static_cast<unsigned long long>(r.arrived),
                      static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.queued));
        }
        std::fflush(stdout);
        int good = 0;
        for (const Run& x : runs[m]) good += x.lossless;
        const int lossy = static_cast<int>(runs[m].size()) - good;
        if (good == 2) verdict[m] = 1;
        if (lossy == 2) verdict[m] = 0;
      }
    }
    for (Mode m : modes) {
      const double rate = rateOf(m);
      if (verdict[m] == 1) {
        std::vector<double> rates;
        for (const Run& x : runs[m]) {
          if (x.lossless) rates.push_back(x.rate);
        }
        if (rate > good_[m].requested) good_[m] = {rate, median(rates)};
      } else if (bad_[m] == 0 || rate < bad_[m]) {
        bad_[m] = rate;
      }
    }
  }

  Bench& bench_;
  Result good_[2];
  double bad_[2] = {0, 0};
};

struct Cost {
  double msPerMB = 0;
  std::vector<double> groupMsPerMB = std::vector<double>(kGroups, 0);
  int runs = 0;
};

// CPU time per MB of every mode at `rate`: kCpuRuns loss-free runs each,
// the modes in turn; medians.
std::vector<Cost> cpuCost(Bench& bench, double rate) {
  std::vector<Run> runs[kModes];
  for (int attempt = 0; attempt < 3 * kCpuRuns; attempt++) {
    for (int m = 0; m < kModes; m++) {
      if (static_cast<int>(runs[m].size()) >= kCpuRuns) continue;
      Run r = bench.run(static_cast<Mode>(m), rate, messagesFor(rate, 2, 300));
      std::printf("  %-8s %6.0f msg/s  %s", kModeNames[m], r.rate, r.lossless ? "" : "LOSS, not counted\n");
      if (r.lossless) {
        std::printf("CPU %6.2f ms/MB\n", r.cpuMsPerMB);
        runs[m].push_back(r);
      }
      std::fflush(stdout);
    }
  }
  std::vector<Cost> out(kModes);
  for (int m = 0; m < kModes; m++) {
    std::vector<double> whole;
    for (const Run& r : runs[m]) whole.push_back(r.cpuMsPerMB);
    out[m].msPerMB = median(whole);
    out[m].runs = static_cast<int>(runs[m].size());
    for (int g = 0; g < kGroups; g++) {
      std::vector<double> v;
      for (const Run& r : runs[m]) v.push_back(r.groupMsPerMB.at(g));
      out[m].groupMsPerMB[g] = median(v);
    }
  }
  return out;
}

}  // namespace

// With arguments "baseline|relay|copying RATE [RUNS]": only those runs, for
// a profiler's sake.
int main(int argc, char** argv) {
  const int domain = ros2::ddstest::ExclusiveDomain();
  fs::path dir = fs::temp_directory_path() / ("bench-ros2-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::create_symlink(binDir() / "fake-ffmpeg", dir / "ffmpeg");
  pull::InitRelay();
  pull::StreamerOptions options;
  options.searchPath = dir.string();
  pull::testing::SetStreamerOptions(options);
  fs::path stream = makeStream(dir, 30);
  const double loadBefore = loadAverage();

  Bench bench(domain, stream);
  if (argc >= 3) {
    Mode mode = kBaseline;
    for (int m = 0; m < kModes; m++) {
      if (argv[1] == std::string(kModeNames[m])) mode = static_cast<Mode>(m);
    }
    const double rate = std::atof(argv[2]);
    const int runs = argc >= 4 ? std::atoi(argv[3]) : 1;
    for (int i = 0; i < runs; i++) {
      Run r = bench.run(mode, rate, messagesFor(rate, 2, 300));
      std::printf("%s %.0f msg/s, %llu of %llu arrived, CPU %.2f ms/MB:", kModeNames[mode], r.rate,
                  static_cast<unsigned long long>(r.arrived), static_cast<unsigned long long>(r.sent), r.cpuMsPerMB);
      for (int g = 0; g < kGroups && g < static_cast<int>(r.groupMsPerMB.size()); g++) {
        std::printf("  %s %.2f", kGroupNames[g], r.groupMsPerMB[g]);
      }
      std::printf("\n");
    }
    fs::remove_all(dir);
    return 0;
  }
  std::printf("highest rate without loss:\n");
  auto [base, relay] = Search(bench).highest();
  const double cpuRate = std::round(std::max(50.0, 0.5 * std::min(base.requested, relay.requested)));
  std::printf("CPU time per MB at %.0f msg/s:\n", cpuRate);
  const std::vector<Cost> cost = cpuCost(bench, cpuRate);
  const double loadAfter = loadAverage();
  fs::remove_all(dir);

  std::printf("\ncamera messages of %d x %zu KB; load average (1 min) %.1f at the start, %.1f at the end, %u cores\n",
              kImagesPerMessage, kImageBytes / 1024, loadBefore, loadAfter, std::thread::hardware_concurrency());
  std::printf("highest rate without loss (each rate up to 3 runs, 2 agreeing decide):\n");
  std::printf("  relay (subscription -> frame queue -> encoder): %8.0f msg/s  %8.1f MB/s\n", relay.rate,
              relay.rate * kMessageMB);
  std::printf("  baseline (bare DDS transfer, take only):        %8.0f msg/s  %8.1f MB/s\n", base.rate,
              base.rate * kMessageMB);
  std::printf("  ratio relay/baseline: %.2f (goal >= 0.90; 0.82 quiet and 0.64 loaded while images were copied)\n",
              base.rate > 0 ? relay.rate / base.rate : 0.0);
  std::printf("CPU time of this process per MB received at %.0f msg/s (medians of %d, %d and %d runs):\n", cpuRate,
              cost[kRelay].runs, cost[kCopying].runs, cost[kBaseline].runs);
  std::printf("  %-26s %8s %9s %9s\n", "", "relay", "copying", "baseline");
  for (int g = 0; g < kGroups; g++) {
    std::printf("  %-26s %8.2f %9.2f %9.2f ms/MB\n", kGroupNames[g], cost[kRelay].groupMsPerMB[g],
                cost[kCopying].groupMsPerMB[g], cost[kBaseline].groupMsPerMB[g]);
  }
  std::printf("  %-26s %8.2f %9.2f %9.2f ms/MB\n", "whole process", cost[kRelay].msPerMB, cost[kCopying].msPerMB,
              cost[kBaseline].msPerMB);
  auto ratio = [&](Mode m) { return cost[kBaseline].msPerMB > 0 ? cost[m].msPerMB / cost[kBaseline].msPerMB : 0.0; };
  std::printf("  ratio relay/baseline: %.2f; copying/baseline: %.2f (1.00: nothing beyond the transfer)\n",
              ratio(kRelay), ratio(kCopying));
  std::printf("  (copying: the relay as it was, each image copied out of the sample into its frame)\n");
  return 0;
}
