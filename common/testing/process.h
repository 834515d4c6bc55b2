// Child processes for tests.
//
// `RunProcess` runs a program to its end (or a time limit) and collects what
// it printed and how it ended. By default the program runs in a private
// mount namespace (this needs root, as the tests have here and in CI) in
// which "/proc/self/cgroup" reads "0::/", so the process logger is in line
// mode wherever the tests run. Within that namespace a test may mount empty
// tmpfs directories, create directories and files, and bind a datagram
// socket at the journal's path, without touching the machine's own files.
//
// `BackgroundProcess` is `RunProcess` on a thread of its own: the program
// runs beside the test, which reads its standard error as it comes and ends
// it when done.
//
// `Child` is a program that runs beside the test (a publisher, a server)
// and is stopped by its PID; `RunCommand` runs a shell command line and
// collects its output.
//
// Not thread-safe across concurrent `RunProcess` calls that share a spec,
// nor across threads that share one `Child`; otherwise safe to call from any
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace common::testing {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // "NAME=value" sets or replaces a variable; "NAME" alone removes it.
  std::vector<std::string> env;
  std::string cwd;  // empty: the test's working directory
  // Content of /proc/self/cgroup in the child; nullopt keeps the real one.
  std::optional<std::string> cgroup = std::string("0::/\n");
  std::vector<std::string> tmpfs;  // mounted empty, in this order
  std::vector<std::string> dirs;   // created with their parents after the mounts
  std::vector<std::pair<std::string, std::string>> files;  // path, content; after the dirs
  // A datagram socket (AF_UNIX) to bind at /run/systemd/journal/socket after
  // the mounts (list "/run" in `tmpfs`); the caller reads from it.
  int journalSocket = -1;
  // End the child and its process group once standard error contains this.
  std::string stopWhen;
  // Upper bound for the whole run; the child is killed after it.
  std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
  bool exited = false;  // ended by itself with `status`
  int status = -1;
  int signal = 0;        // ended by this signal (not sent by `Run`)
  bool stopped = false;  // ended by `Run` because `stopWhen` appeared
  bool timedOut = false;
  std::string out, err;
};

ProcessResult RunProcess(const ProcessSpec& spec);

// For test failure messages: how the child ended and what it printed.
std::string Describe(const ProcessResult& result);

namespace detail {
struct Watch;
}  // namespace detail

// `RunProcess(spec)` on a thread of its own. Its methods may be called from
// any thread; `Stop` from one at a time.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(ProcessSpec spec);
  // Stops the child, as `Stop` does.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // What the child has written to standard error so far.
  std::string Err() const;
  // How often `text` occurs in it so far.
  int Count(std::string_view text) const;
  // Waits until `text` occurs `n` times in standard error; false after
  // `limit`, or at once when the run is over without it.
  bool WaitForErr(std::string_view text, int n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Ends the child and its process group, unless the run is over already,
  // and returns how it ran (`stopped` when this call ended it).
  ProcessResult Stop();

 private:
  static int countIn(const std::string& haystack, std::string_view text);

  std::shared_ptr<detail::Watch> watch_;
  ProcessResult result_;  // written by thread_, read after joining it
  std::thread thread_;
};

// A program started beside the test, standard input from /dev/null, the
// other streams shared with the test. Stopped (SIGTERM, then reaped) on
// destruction unless it has been waited for.
class Child {
 public:
  // Starts `argv`; argv[0] is looked up on the search path. `pid()` is
  // negative when it could not be started.
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended by itself; nothing while it
  // runs. Does not block.
  std::optional<int> Poll();
  // Waits until the child ends by itself, at most `limit`; its wait status,
  // or nothing when the limit passed first (the child is then killed and
  // reaped).
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  // Sends SIGTERM and reaps the child; its wait status (nothing when it had
  // already been reaped or never started).
  std::optional<int> Stop();

 private:
  pid_t pid_ = -1;
};

// Runs `command` with /bin/sh -c, standard error merged into the output.
struct CommandResult {
  int status = -1;  // as from std::system
  std::string output;
};
CommandResult RunCommand(const std::string& command);

}  // namespace common::testing
