#include "vendrel/live/pull/encoder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace pull {

std::shared_ptr<Encoder> Encoder::Start(const std::string& program, const std::vector<std::string>& args,
                                        int stdinFd, int stderrFd, std::function<void()> onExit, int& error) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  // The child gets the default SIGPIPE and an empty signal mask, not what
  // this process has set up (SIGPIPE ignored, stop signals blocked).
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = rc;
    return nullptr;
  }
  std::shared_ptr<Encoder> encoder(new Encoder(pid, std::move(onExit)));
  std::thread([encoder] { encoder->reap(); }).detach();
  return encoder;
}

void Encoder::reap() {
  // Wait for the exit without reaping, then reap under the lock: `signal`
  // never sees a reaped id as the child's.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
  }
  cv_.notify_all();
  std::function<void()> onExit = std::move(onExit_);
  if (onExit) onExit();
}

std::optional<int> Encoder::waitUntil(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return reaped_; })) return std::nullopt;
  return status_;
}

int Encoder::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return reaped_; });
  return status_;
}

void Encoder::signal(int sig) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!reaped_) (void)::kill(pid_, sig);  // a zombie not yet reaped ignores it
}

std::optional<int> Encoder::finish(std::chrono::milliseconds drain, std::chrono::milliseconds grace,
                                   const Escalation& escalating) {
  if (std::optional<int> status = waitUntil(Clock::now() + drain)) return status;
  if (escalating) escalating(SIGTERM, drain);
  signal(SIGTERM);
  if (std::optional<int> status = waitUntil(Clock::now() + grace)) return status;
  if (escalating) escalating(SIGKILL, grace);
  signal(SIGKILL);
  return waitUntil(Clock::now() + grace);
}

// ---- EncoderTurn ----

EncoderTurn::Start EncoderTurn::acquire(const std::shared_ptr<liveStream>& rec) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.push_back(rec);  // before the first test, so no release is missed
  }
  Start outcome = Start::Ended;
  bool ready = rec->waitStart([&] { return tryTake(outcome); });
  {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), rec));
  }
  return ready ? outcome : Start::Ended;
}

bool EncoderTurn::tryTake(Start& outcome) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) {
    outcome = Start::Closed;
    return true;
  }
  if (taken_) return false;
  taken_ = true;
  outcome = Start::Go;
  return true;
}

bool EncoderTurn::attach(std::shared_ptr<Encoder> encoder) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return false;
  encoder_ = std::move(encoder);
  cv_.notify_all();
  return true;
}

void EncoderTurn::release() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken_ = false;
    encoder_.reset();
  }
  cv_.notify_all();
  for (const auto& rec : waiters()) rec->wake();
}

void EncoderTurn::close(std::chrono::milliseconds drain, std::chrono::milliseconds grace) {
  std::shared_ptr<Encoder> encoder;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  for (const auto& rec : waiters()) rec->wake();  // waiting streamers give up
  {
    // A holder that is starting its child right now attaches it, or sees
    // `closed_` and ends it itself.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, grace, [&] { return !taken_ || encoder_ != nullptr; });
    encoder = encoder_;
  }
  if (encoder) (void)encoder->finish(drain, grace, nullptr);  // nothing more to do when it outlives the bounds
}

size_t EncoderTurn::waiting() {
  std::lock_guard<std::mutex> lk(mu_);
  return waiters_.size();
}

std::vector<std::shared_ptr<liveStream>> EncoderTurn::waiters() {
  std::lock_guard<std::mutex> lk(mu_);
  return waiters_;
}

EncoderTurn& encoderTurn() {
  // Never destroyed: detached streamer tasks may use it while the process
  // exits.
  static EncoderTurn* turn = new EncoderTurn();
  return *turn;
}

}  // namespace pull
