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
#include <optional>
#include <string>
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
