/*
 * Records log entries for tests. The first call to get() creates one shared LogCapture and adds it
 * as a hook on the process logger. Its Fire then appends each entry's level and message to
 * entries_ under mu_ and wakes any waiters on cv_. count, waitFor and lines read that vector under
 * the same mutex, and clear empties it. A test therefore clears first, runs the code under test,
 * then counts or waits.
 */
#include "robot-libs/log/testing/log_capture.h"

#include <memory>

#include "robot-libs/log/formatter.h"

namespace rlog::testing {

LogCapture& LogCapture::get() {
  // The lambda runs once, when the function-local static is first initialised, so the hook is
  // added a single time and the recorder is never released.
  static std::shared_ptr<LogCapture> capture = [] {
    auto c = std::make_shared<LogCapture>();
    GetLogger().AddHook(c);
    return c;
  }();
  return *capture;
}

std::vector<Level> LogCapture::Levels() const {
  // Lists all seven levels so the hook's own filter skips no entry level; entries the logger
  // filters out still never reach Fire.
  return {PanicLevel, FatalLevel, ErrorLevel, WarnLevel, InfoLevel, DebugLevel, TraceLevel};
}

common::Error LogCapture::Fire(const Entry& e) {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.emplace_back(e.level, e.message);
  // notify_all wakes every waitFor caller, and each re-counts with its own part and level.
  cv_.notify_all();
  return {};
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

// The caller must hold mu_. A level of -1 matches any level, and each match adds 1. For example,
// two messages containing part, at levels 2 and 4, give 1 for level 2 and 2 for -1.
int LogCapture::countLocked(const std::string& part, int level) const {
  int n = 0;
  for (const auto& [l, m] : entries_) {
    n += m.find(part) != std::string::npos && (level < 0 || static_cast<int>(l) == level);
  }
  return n;
}

int LogCapture::count(const std::string& part, int level) {
  std::lock_guard<std::mutex> lk(mu_);
  return countLocked(part, level);
}

bool LogCapture::waitFor(const std::string& part, int n, int level, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate is checked before any wait, so matches already recorded return true at once; the
  // result is false only when the limit passes with fewer than n matches.
  return cv_.wait_for(lk, limit, [&] { return countLocked(part, level) >= n; });
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [l, m] : entries_) out.push_back(std::string(LevelWord(l)) + " " + m);
  return out;
}

std::string LogCapture::all() {
  std::string s;
  // lines() takes the lock itself, so all() holds none while it joins them.
  for (const std::string& line : lines()) s += line + "\n";
  return s;
}

}  // namespace rlog::testing
