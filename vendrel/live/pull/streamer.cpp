// The streamer: one `ffmpeg` child per stream, fed from the frame queue.
//
// Tasks of one stream: the streamer (this file's `run`), one long-lived
// writer that performs the frame writes one after another, a reaper that
// waits for the child, and the diagnostic reader of the child's standard
// error. No failure of a stream ends the process: every way out leaves the
// record idle, so the next `StartPull` is accepted.
#include "vendrel/live/pull/streamer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "robot-libs/log/log.h"

extern char** environ;

namespace pull {

namespace {

std::atomic<int> gRunning{0};
constexpr int kPipeBytes = 1 << 20;

// strerror's text in the lower-case form of the other error texts.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

// Finds `file` in `searchPath`, or in the PATH of the process when that is
// unset. Relative and empty entries are skipped, so a program in the working
// directory is never picked by accident.
common::Result<std::string> lookPath(const std::string& file, const std::optional<std::string>& searchPath) {
  std::string path;
  if (searchPath) {
    path = *searchPath;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + file;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return common::Errorf("exec: \"%s\": executable file not found in $PATH", file);
}

// Performs the frame writes, one at a time and in order. A write normally
// runs on the streamer's own task with the report limit as its deadline (no
// hand-over per frame); one that outlives the limit is handed, with what is
// left of it, to a background task that finishes it unreported, and later
// frames queue behind it there until it has returned. `stop` interrupts a
// write that the child does not take.
class Writer {
 public:
  struct Report {
    common::Error err;
    bool inputClosed = false;  // the child has closed its input (EPIPE)
  };

  Writer(int fd, WriteObserver observer)
      : fd_(fd), abortFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), observer_(observer) {}
  ~Writer() { stop(); }

  // Writes `frame` whole; its report, or nothing when `timeout` passes
  // first (the write then goes on in the background).
  std::optional<Report> write(liveData frame, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lk(mu_);
    if (jobs_.empty() && !busy_) {
      lk.unlock();
      size_t offset = 0;
      std::optional<Report> report = writeFrom(frame.data, offset, &deadline);
      if (report) {
        observe(frame, *report);
        return report;
      }
      lk.lock();
      enqueue(std::move(frame), offset);
      return std::nullopt;
    }
    uint64_t ticket = enqueue(std::move(frame), 0);
    if (!cv_.wait_until(lk, deadline, [&] { return done_ >= ticket; })) return std::nullopt;
    return done_report_;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
    }
    stop_.store(true, std::memory_order_release);
    if (abortFd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(abortFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (abortFd_ >= 0) ::close(abortFd_);
    abortFd_ = -1;
  }

 private:
  struct Job {
    uint64_t ticket;
    liveData frame;
    size_t offset;
  };

  // Under mu_.
  uint64_t enqueue(liveData frame, size_t offset) {
    uint64_t ticket = ++submitted_;
    jobs_.push_back({ticket, std::move(frame), offset});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return ticket;
  }

  void observe(const liveData& frame, const Report& report) const {
    if (observer_) observer_(frame, report.err);
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lk.unlock();
      Report report = *writeFrom(job.frame.data, job.offset, nullptr);
      observe(job.frame, report);
      job.frame = liveData{};
      lk.lock();
      busy_ = false;
      done_ = job.ticket;
      done_report_ = std::move(report);
      cv_.notify_all();
    }
  }

  // Writes `bytes` from `offset` on into the child's input (non-blocking:
  // a full pipe waits in poll, where `stop` and the deadline reach it).
  // Nothing when `deadline` passes first; `offset` then tells how far it got.
  std::optional<Report> writeFrom(const FrameBytes& bytes, size_t& offset,
                                  const std::chrono::steady_clock::time_point* deadline) {
    while (offset < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + offset, bytes.size() - offset);
      if (n > 0) {
        offset += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Report{common::Errorf("write |1: %s", errnoText(errno)), errno == EPIPE};
      if (stop_.load(std::memory_order_acquire)) return Report{common::Error::New("write |1: file already closed")};
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {abortFd_, POLLIN, 0}};
      timespec wait{};
      const timespec* limit = nullptr;
      if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        limit = &wait;
      } else if (abortFd_ < 0) {
        wait = {0, 200 * 1000000};  // no abort descriptor: look at the stop flag now and then
        limit = &wait;
      }
      int rc = ::ppoll(fds, abortFd_ >= 0 ? 2 : 1, limit, nullptr);
      if (rc < 0 && errno != EINTR) return Report{common::Errorf("write |1: %s", errnoText(errno))};
    }
    return Report{};
  }

  const int fd_;
  int abortFd_;
  const WriteObserver observer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  uint64_t submitted_ = 0;
  uint64_t done_ = 0;
  Report done_report_;
  bool stopped_ = false;
  std::thread thread_;
};

// "exit status N" or "signal: NAME", as a failed wait reads.
std::string exitText(int status) {
  if (WIFEXITED(status)) return common::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string s = name ? name : common::Sprintf("signal %d", WTERMSIG(status));
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] += 'a' - 'A';
    return "signal: " + s;
  }
  return common::Sprintf("wait status %d", status);
}

}  // namespace

// Copies the child's diagnostic lines to `out`. A line longer than
// 64 KiB (line end included) stops the copying; the rest is still read and
// discarded so the child never blocks on a full pipe.
void readDiagnostics(int fd, std::FILE* out) {
  constexpr size_t kMaxLine = 64 * 1024;
  auto print = [out](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string text = common::Sprintf("FFmpeg 错误: %s\n", line);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
  std::string line;
  bool copying = true;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t off = 0;
    while (copying && off < static_cast<size_t>(n)) {
      const char* nl = static_cast<const char*>(std::memchr(buf + off, '\n', n - off));
      size_t take = nl ? static_cast<size_t>(nl - (buf + off)) + 1 : n - off;
      line.append(buf + off, take);
      off += take;
      if (line.size() > kMaxLine) {
        copying = false;
        std::string().swap(line);
      } else if (nl) {
        line.pop_back();
        print(line);
        line.clear();
      }
    }
  }
  if (copying && !line.empty()) print(line);
  ::close(fd);
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace {

class Streamer {
 public:
  Streamer(std::shared_ptr<liveStream> rec, const StreamerOptions& options, const StatusSetter& setStatus)
      : rec_(std::move(rec)), options_(options), setStatus_(setStatus) {}

  void run() {
    ignoreSigpipe();
    liveStream& rec = *rec_;
    const std::vector<std::string> args = {"ffmpeg",    "-re",      "-i", "pipe:0",  "-preset", "ultrafast", "-fflags",
                                           "nobuffer",  "-c",       "libx264", "-f", "flv",     rec.url};
    common::Result<std::string> program = lookPath(args[0], options_.searchPath);

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      rlog::Errorf("Error obtaining stdin pipe: %v", errnoText(errno));
      setStatus_(rec, pullIdle);
      return;
    }
    int errp[2];
    if (::pipe2(errp, O_CLOEXEC) != 0) {
      std::string out = common::Sprintf("创建 stderr 管道失败: %v\n", errnoText(errno));
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      ::close(in[0]);
      ::close(in[1]);
      setStatus_(rec, pullIdle);
      return;
    }
    std::thread(readDiagnostics, errp[0], stdout).detach();

    pid_t pid = -1;
    common::Error startErr = program.ok() ? spawn(*program, args, in[0], errp[1], pid) : program.error();
    ::close(in[0]);
    ::close(errp[1]);  // the reader sees the end of file once the child's copy closes too
    if (startErr) {
      rlog::Errorf("Error starting FFmpeg: %v", startErr);
      ::close(in[1]);
      setStatus_(rec, pullIdle);
      return;
    }
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    // Room for a whole key frame or two: a frame write then rarely waits for
    // the encoder to catch up. Best effort; the default size also works.
    ::fcntl(in[1], F_SETPIPE_SZ, kPipeBytes);

    setStatus_(rec, pullStreaming);
    int waitStatus = 0;
    std::thread reaper([&rec, pid, &waitStatus] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      waitStatus = st;  // read after the join below
      rec.reportChildExit();
    });
    Writer writer(in[1], options_.writeObserver);

    // Once the child has closed its input no frame can reach it: wait for
    // its exit (or an end request) instead of failing one write per frame.
    bool inputClosed = false;
    for (;;) {
      liveStream::NextItem next = rec.waitNext(!inputClosed);
      // An end request ends the loop; so does a child that has ended, as it
      // takes no more frames.
      if (next.kind != liveStream::NextItem::Kind::Frame) break;
      std::optional<Writer::Report> report = writer.write(std::move(next.frame), options_.writeTimeout);
      if (!report) {
        rlog::Errorf("[Cloud] write data to ffmpeg timeout");
      } else if (report->err) {
        rlog::Errorf("[Cloud] write data to ffmpeg fail,err is %s", report->err);
        inputClosed = inputClosed || report->inputClosed;
      }
    }
    rlog::Infof("ffmpeg exit");

    setStatus_(rec, pullIdle);
    writer.stop();  // a write still waiting on the child fails; its report is dropped
    if (::close(in[1]) != 0) rlog::Errorf("Error closing FFmpeg stdin: %v", errnoText(errno));
    reaper.join();
    if (waitStatus != 0) rlog::Errorf("FFmpeg process finished with error: %v", exitText(waitStatus));
  }

 private:
  static common::Error spawn(const std::string& program, const std::vector<std::string>& args, int stdinFd,
                             int stderrFd, pid_t& pid) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
    // The child gets the default SIGPIPE and an empty signal mask, not
    // whatever this process's threads have set up.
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
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return common::Errorf("fork/exec %s: %s", program, errnoText(rc));
    return {};
  }

  std::shared_ptr<liveStream> rec_;
  const StreamerOptions& options_;
  const StatusSetter& setStatus_;
};

}  // namespace

void startPull(std::shared_ptr<liveStream> rec, const StreamerOptions& options, const StatusSetter& setStatus) {
  Streamer(std::move(rec), options, setStatus).run();
}

void launchStreamer(std::shared_ptr<liveStream> rec, StreamerOptions options, StatusSetter setStatus) {
  ++gRunning;  // counted before the task exists, so a test never misses it
  std::thread([rec = std::move(rec), options = std::move(options), setStatus = std::move(setStatus)]() mutable {
    startPull(std::move(rec), options, setStatus);
    --gRunning;
  }).detach();
}

int runningStreamers() { return gRunning.load(); }

}  // namespace pull
