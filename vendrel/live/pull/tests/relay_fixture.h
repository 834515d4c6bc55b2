// Test helpers for the relay: a log recorder, a temp dir with a stand-in
// `ffmpeg` on the search path, and waits with generous upper bounds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "robot-libs/log/log.h"
#include "common/uuid.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/seams.h"

namespace relaytest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for things that must happen; never a verdict on speed.
inline constexpr auto kLong = 20s;

// Records every log entry of the process logger.
class LogRecorder : public rlog::Hook {
 public:
  static LogRecorder& get() {
    static std::shared_ptr<LogRecorder> rec = [] {
      auto r = std::make_shared<LogRecorder>();
      rlog::GetLogger().AddHook(r);
      return r;
    }();
    return *rec;
  }
  std::vector<rlog::Level> Levels() const override {
    return {rlog::PanicLevel, rlog::FatalLevel, rlog::ErrorLevel, rlog::WarnLevel,
            rlog::InfoLevel,  rlog::DebugLevel, rlog::TraceLevel};
  }
  common::Error Fire(const rlog::Entry& e) override {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.push_back({e.level, e.message});
    cv_.notify_all();
    return {};
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.clear();
  }
  // Entries whose message contains `part` (at `level`, when given).
  int count(const std::string& part, int level = -1) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (auto& [l, m] : entries_) n += (m.find(part) != std::string::npos && (level < 0 || static_cast<int>(l) == level));
    return n;
  }
  // Waits until `count(part, level) >= n`; false after kLong.
  bool waitFor(const std::string& part, int n = 1, int level = -1) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kLong, [&] {
      int c = 0;
      for (auto& [l, m] : entries_) c += (m.find(part) != std::string::npos && (level < 0 || static_cast<int>(l) == level));
      return c >= n;
    });
  }
  std::string all() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (auto& [l, m] : entries_) s += std::to_string(l) + " " + m + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<rlog::Level, std::string>> entries_;
};

// Polls `pred` until it holds; false after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kLong) {
  return common::testing::eventually(pred, limit);
}

// A temp dir of the test's own, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "relay-test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void touch(const std::string& path) { std::ofstream(path).put('x'); }

inline pid_t readPid(const std::string& path) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

inline pull::liveData frameOf(std::string bytes) {
  pull::liveData d;
  d.data = pull::FrameBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return d;
}

// Changes the options of later streams' streamers for the life of the
// object, then puts back the ones before.
class StreamerOptionsScope {
 public:
  template <class Change>
  explicit StreamerOptionsScope(Change change) : saved_(pull::testing::CurrentStreamerOptions()) {
    pull::StreamerOptions options = saved_;
    change(options);
    pull::testing::SetStreamerOptions(std::move(options));
  }
  ~StreamerOptionsScope() { pull::testing::SetStreamerOptions(saved_); }
  StreamerOptionsScope(const StreamerOptionsScope&) = delete;
  StreamerOptionsScope& operator=(const StreamerOptionsScope&) = delete;

 private:
  pull::StreamerOptions saved_;
};

// Puts `program` on a private search path under the name "ffmpeg".
class EncoderPath {
 public:
  explicit EncoderPath(const std::string& program)
      : scope_([this](pull::StreamerOptions& o) { o.searchPath = dir_.path().string(); }) {
    fs::create_symlink(program, dir_.path() / "ffmpeg");
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;  // made before scope_, which names it
  StreamerOptionsScope scope_;
};

inline std::string fakeEncoder() { return std::string(VENDREL_BIN_DIR) + "/fake-ffmpeg"; }

// Ends whatever stream is still running and waits for the relay to be idle.
inline void settleRelay() {
  auto rec = pull::currentLiveStream();
  if (rec->pullStatus() != pull::pullIdle) rec->postEnd();
  EXPECT_TRUE(rec->waitIdleFor(kLong)) << "relay did not go idle";
  EXPECT_TRUE(eventually([] { return pull::testing::RunningStreamers() == 0; })) << "a streamer is still running";
}

// A live-token id, different per call.
inline common::Uuid newToken() {
  static std::atomic<int> n{0};
  char buf[40];
  std::snprintf(buf, sizeof buf, "0123abcd-0000-4000-8000-%012x", ++n);
  return *common::Uuid::Parse(buf);
}

}  // namespace relaytest
