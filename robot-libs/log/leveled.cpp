/*
 * Holds the logger's emit path and its two outputs. `Log` filters by level, copies the hook list
 * under the lock and runs the hooks outside it, then formats and writes under the lock.
 * `WriteStderr` writes straight to descriptor 2.
 */
#include "robot-libs/log/leveled.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rlog {

common::Error WriteStderr(std::string_view bytes) {
  // `write` may accept only part of the bytes; the loop keeps writing the rest and retries after
  // EINTR.
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Errorf("write /dev/stderr: %s", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Error Discard(std::string_view) { return {}; }

Logger::Logger() : output_(WriteStderr) {}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard<std::mutex> g(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(Output output) {
  std::lock_guard<std::mutex> g(mu_);
  output_ = std::move(output);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard<std::mutex> g(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::Log(Entry entry) {
  if (!IsLevelEnabled(entry.level)) return;
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The copy lets `AddHook` run during the round, and the shared pointers keep each hook alive
    // until it is done.
    hooks = hooks_;
  }
  // Hooks run outside the lock; the first failing one ends the round.
  for (const auto& hook : hooks) {
    bool wanted = false;
    for (Level l : hook->Levels()) wanted = wanted || l == entry.level;
    if (!wanted) continue;
    if (common::Error err = hook->Fire(entry)) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", err.text().c_str());
      // Hooks after a failing one are skipped, but the entry is still formatted and written.
      break;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  // Without a formatter the line is the bare message and a line feed.
  std::string line = formatter_ ? formatter_->Format(entry) : entry.message + "\n";
  if (common::Error err = output_(line)) {
    std::fprintf(stderr, "Failed to write to log, %s\n", err.text().c_str());
  }
}

}  // namespace rlog
