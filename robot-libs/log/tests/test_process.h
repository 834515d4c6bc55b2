// Runs a program for a test and collects what it printed and how it ended.
//
// By default the program runs in a private mount namespace (this needs root,
// as the tests have here and in CI) in which "/proc/self/cgroup" reads
// "0::/", so the process logger is in line mode wherever the tests run.
// Within that namespace a test may mount empty tmpfs directories, create
// directories and files, and bind a datagram socket at the journal's path,
// without touching the machine's own files.
//
// Not thread-safe across concurrent `Run` calls that share a `Spec`;
// otherwise safe to call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testproc {

struct Spec {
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

struct Result {
  bool exited = false;  // ended by itself with `status`
  int status = -1;
  int signal = 0;        // ended by this signal (not sent by `Run`)
  bool stopped = false;  // ended by `Run` because `stopWhen` appeared
  bool timedOut = false;
  std::string out, err;
};

Result Run(const Spec& spec);

// For test failure messages: how the child ended and what it printed.
std::string Describe(const Result& result);

}  // namespace testproc
