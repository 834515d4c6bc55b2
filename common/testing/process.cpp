/*
 * Runs child programs for tests in three ways. runProcess forks a child, moves it into a private
 * mount namespace when the spec asks for mounts, dirs, files, a journal socket or a cgroup file,
 * and then execs it. The parent polls its stdout and stderr pipes until both close, killing the
 * child's process group on timeout, on a stopWhen match or on a stop request. BackgroundProcess
 * runs that loop on its own thread and shares standard error and the stop flag through a
 * mutex-guarded Watch. Child starts a program with posix_spawnp and reaps it by PID, and
 * RunCommand goes through popen.
 */
#include "common/testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

// The test's own environment; mergedEnv starts from it and Child passes it unchanged to
// posix_spawnp.
extern char** environ;

namespace common::testing {

namespace detail {

// What a `BackgroundProcess` shares with the thread that runs its child.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  // runProcess appends only the bytes past this string's size, so its length also tells how much
  // has been copied.
  std::string err;     // standard error so far
  // Set by Stop; runProcess checks it after every poll round and then kills the child's group.
  bool stop = false;   // asked to end the child
  // Set by the thread only after result_ is stored, so WaitForErr stops waiting once no more text
  // can come.
  bool ended = false;  // the run is over
};

}  // namespace detail

namespace {

// Writes "RunProcess: <what>: <errno text>" to fd 2 and exits; only
// async-signal-safe calls, as this runs between fork and exec.
[[noreturn]] void childFail(const char* what) {
  // Saved first because the writes below may change errno.
  int e = errno;
  const char* prefix = "RunProcess: ";
  (void)!::write(2, prefix, std::strlen(prefix));
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, ": ", 2);
  // Checked because strerrordesc_np gives null for an unknown error number.
  const char* text = strerrordesc_np(e);
  if (text) (void)!::write(2, text, std::strlen(text));
  (void)!::write(2, "\n", 1);
  ::_exit(126);
}

// Expands each path into every prefix ending before a slash plus the whole path, so mkdir in the
// child makes parents first; "/run/a/b" gives "/run", "/run/a", "/run/a/b". Prefixes shared
// between paths repeat, which the EEXIST check in the child tolerates.
std::vector<std::string> withParents(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    for (size_t i = 1; i <= d.size(); ++i) {
      if (i == d.size() || d[i] == '/') out.push_back(d.substr(0, i));
    }
  }
  return out;
}

// Applies `changes` in order on top of the test's environment: "NAME=value" replaces or adds, a
// bare "NAME" removes. Inherited variables keep their order and new names follow; with PATH and
// HOME set, {"HOME", "X=1"} gives PATH then X=1.
std::vector<std::string> mergedEnv(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (!vars.count(name)) order.push_back(name);
    vars[name] = kv;
  }
  for (const auto& c : changes) {
    size_t eq = c.find('=');
    std::string name = c.substr(0, eq);
    if (eq == std::string::npos) {
      vars.erase(name);
      continue;
    }
    if (!vars.count(name)) order.push_back(name);
    vars[name] = c;
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    if (auto it = vars.find(name); it != vars.end()) out.push_back(it->second);
  }
  return out;
}

// The pointers point into `v`'s strings, so `v` must outlive the result and stay unresized; the
// trailing null ends the list as execve expects.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs the child of `spec` to its end; with `watch`, shares its standard
// error as it comes and ends it on request.
ProcessResult runProcess(const ProcessSpec& spec, detail::Watch* watch) {
  ProcessResult result;
  if (spec.argv.empty()) {
    result.err = "RunProcess: no program";
    return result;
  }
  // With cgroup set to nullopt and all of these empty, the child stays in the test's mount
  // namespace and needs no root.
  bool isPrivate = spec.cgroup || !spec.tmpfs.empty() || !spec.dirs.empty() || !spec.files.empty() ||
                   spec.journalSocket >= 0;

  // Everything the child needs is prepared here: after fork only system calls.
  std::vector<std::string> argv = spec.argv;
  // Copied because cstrings needs writable strings and the spec is const.
  std::vector<char*> cargv = cstrings(argv);
  std::vector<std::string> env = mergedEnv(spec.env);
  std::vector<char*> cenv = cstrings(env);
  std::vector<std::string> dirs = withParents(spec.dirs);
  std::string cgroupFile;
  if (spec.cgroup) {
    // mkstemp replaces the X's in place; the file stays until the child has been reaped and is
    // unlinked below.
    char tmpl[] = "/tmp/vendrel-cgroup-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0 || ::write(fd, spec.cgroup->data(), spec.cgroup->size()) < 0) {
      result.err = "RunProcess: cannot write the cgroup file";
      if (fd >= 0) ::close(fd);
      return result;
    }
    ::close(fd);
    cgroupFile = tmpl;
  }
  sockaddr_un journalAddr{};
  journalAddr.sun_family = AF_UNIX;
  // Filled before the fork; the zeroed struct and the size-1 bound keep sun_path null-terminated.
  std::strncpy(journalAddr.sun_path, "/run/systemd/journal/socket", sizeof(journalAddr.sun_path) - 1);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC closes the original ends at exec, while the dup2 copies on 1 and 2 survive, so the
  // program holds only its stdout and stderr.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }

  pid_t pid = ::fork();
  // setpgid(0, 0) makes the child lead a new group whose id is its pid, so kill(-pid) later
  // reaches it and everything it spawns.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Standard error is redirected first so childFail's messages reach the parent; when that fails
    // there is nowhere to report, hence a bare _exit.
    if (::dup2(errPipe[1], 2) < 0 || ::dup2(outPipe[1], 1) < 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0) childFail("stdin");
    if (isPrivate) {
      if (::unshare(CLONE_NEWNS) != 0) childFail("unshare mount namespace (needs root)");
      // Recursively private, so the mounts below do not propagate back into the machine's
      // namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("make / private");
      for (const auto& dir : spec.tmpfs) {
        // Mounted in list order, so a later entry may lie inside an earlier one.
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=755") != 0) childFail(dir.c_str());
      }
      // Created after the mounts so they land inside the fresh tmpfs directories.
      for (const auto& dir : dirs) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) childFail(dir.c_str());
      }
      for (const auto& [path, content] : spec.files) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) childFail(path.c_str());
        if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
          childFail(path.c_str());
        ::close(fd);
      }
      // Bound after the mounts, so the socket file appears inside a tmpfs "/run"; the caller's
      // descriptor names the same socket and reads what arrives.
      if (spec.journalSocket >= 0 &&
          ::bind(spec.journalSocket, reinterpret_cast<const sockaddr*>(&journalAddr), sizeof journalAddr) != 0)
        childFail("bind the journal socket");
      // The path resolves to this process at mount time, and exec keeps the pid, so the program
      // reads the prepared file.
      if (!cgroupFile.empty() && ::mount(cgroupFile.c_str(), "/proc/self/cgroup", nullptr, MS_BIND, nullptr) != 0)
        childFail("bind /proc/self/cgroup");
    }
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) childFail(spec.cwd.c_str());
    ::execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve failed; argv[0] is taken as a path, not looked up on the search
    // path.
    childFail(cargv[0]);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The write ends were closed above in every case, since the parent's own copies would keep the
  // pipes open and reads would never see end of file.
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.err = "RunProcess: fork failed";
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  bool killed = false;
  // Idempotent; the negative pid sends SIGKILL to the child's whole process group.
  auto killGroup = [&] {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
  };
  // Ends when both pipes reach end of file or fail, not when the child exits, so output written
  // just before exit is still collected.
  while (open[0] || open[1]) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      killGroup();
      // Moves the deadline so this branch runs again only after another five seconds rather than
      // on every round.
      deadline = now + std::chrono::seconds(5);  // drain what is left
    }
    // The child ended but a descendant may still hold the pipes: end it too.
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so the waitpid after the loop still gets its status.
    if (!killed && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      killGroup();
    }
    for (auto& p : fds) p.revents = 0;
    // The 50 ms timeout bounds how late the deadline, a child's exit and a stop request are
    // noticed when no output comes.
    int n = ::poll(fds, 2, 50);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which returns 0 or fails and so closes that side.
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[i] = false;
        // A negative descriptor makes poll ignore the entry.
        fds[i].fd = -1;
      }
    }
    // The whole of err is searched each round, so a match split across two reads is still found.
    if (!spec.stopWhen.empty() && !killed && result.err.find(spec.stopWhen) != std::string::npos) {
      result.stopped = true;
      killGroup();
    }
    if (watch != nullptr) {
      std::lock_guard<std::mutex> lock(watch->mu);
      // Notifies only when text arrived, so WaitForErr waiters wake once per new chunk.
      if (watch->err.size() != result.err.size()) {
        watch->err.append(result.err, watch->err.size());  // only the new tail: standard error only grows
        watch->cv.notify_all();
      }
      if (watch->stop && !killed) {
        result.stopped = true;
        killGroup();
      }
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  // Retried on EINTR; reaps the child whose exit was only peeked at above.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!cgroupFile.empty()) ::unlink(cgroupFile.c_str());
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status) && !result.stopped && !result.timedOut) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

// Same run with no Watch: nothing is shared and nothing can stop it early.
ProcessResult RunProcess(const ProcessSpec& spec) { return runProcess(spec, nullptr); }

BackgroundProcess::BackgroundProcess(ProcessSpec spec) : watch_(std::make_shared<detail::Watch>()) {
  // The thread holds its own copy of the shared Watch; it writes result_ through `this`, which
  // Stop reads only after join.
  thread_ = std::thread([this, spec = std::move(spec), watch = watch_] {
    result_ = runProcess(spec, watch.get());
    std::lock_guard<std::mutex> lock(watch->mu);
    watch->ended = true;
    watch->cv.notify_all();
  });
}

// Stops and joins before members are destroyed, since the thread writes result_.
BackgroundProcess::~BackgroundProcess() { (void)Stop(); }  // how it ran no longer matters

// Returns a copy taken under the lock, as the thread may be appending.
std::string BackgroundProcess::Err() const {
  std::lock_guard<std::mutex> lock(watch_->mu);
  return watch_->err;
}

int BackgroundProcess::Count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(watch_->mu);
  return countIn(watch_->err, text);
}

// Waits until `text` appears `n` times, the run ends, or `limit` passes, then counts again, so
// text that came just before the end still satisfies the wait.
bool BackgroundProcess::WaitForErr(std::string_view text, int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(watch_->mu);
  auto enough = [&] { return countIn(watch_->err, text) >= n; };
  watch_->cv.wait_for(lock, limit, [&] { return enough() || watch_->ended; });
  return enough();
}

// Sets the flag under the lock; runProcess kills the group within a poll round and the join waits
// for it. Later calls find the thread joined and return the stored result.
ProcessResult BackgroundProcess::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(watch_->mu);
      watch_->stop = true;
    }
    thread_.join();
  }
  return result_;
}

// Counts matches that do not overlap: "aa" in "aaaa" counts 2. An empty needle returns 0, since it
// would match at one position forever.
int BackgroundProcess::countIn(const std::string& haystack, std::string_view text) {
  if (text.empty()) return 0;
  int n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

// Checked in this order, so a run that both timed out and stopped reads as timed out.
std::string Describe(const ProcessResult& r) {
  std::string how = r.timedOut  ? "timed out"
                    : r.stopped ? "stopped after the awaited line"
                    : r.exited  ? "exited with status " + std::to_string(r.status)
                                : "ended by signal " + std::to_string(r.signal);
  return how + "\n--- stdout ---\n" + r.out + "--- stderr ---\n" + r.err;
}

// Standard input is reopened on /dev/null by the file action; stdout and stderr stay the test's.
// pid_ is set to -1 when spawning fails.
Child::Child(std::vector<std::string> argv) {
  std::vector<char*> cargv = cstrings(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (::posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() { (void)Stop(); }  // its status no longer matters

// waitpid with WNOHANG returns 0 while the child runs; once it is reaped pid_ becomes -1, so later
// Poll, WaitFor and Stop return nothing.
std::optional<int> Child::Poll() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  return status;
}

// Polls every 10 ms; past the limit the child is killed and reaped with a blocking wait and its
// status dropped.
std::optional<int> Child::WaitFor(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    if (std::optional<int> status = Poll()) return status;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Blocks until the child exits after SIGTERM.
std::optional<int> Child::Stop() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

// The appended redirection makes the shell merge stderr into the pipe; on a popen failure the
// result keeps status -1 and empty output.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
  result.status = ::pclose(p);
  return result;
}

}  // namespace common::testing
