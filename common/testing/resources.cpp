/*
 * Reads what a process holds and its relatives from /proc. entriesIn counts directory entries not
 * starting with a dot, giving descriptor and thread counts. statOf parses /proc/PID/stat into
 * command name, state and parent, and ChildrenNamed, ProcessAlive and ParentOf build on it.
 */
#include "common/testing/resources.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/testing/files.h"

namespace common::testing {

namespace {

int entriesIn(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct Stat {
  std::string comm;
  char state = 0;
  pid_t ppid = 0;
};

// The command name, state and parent from /proc/PID/stat; false when the
// process is gone.
bool statOf(pid_t pid, Stat& out) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is used because the command name may itself contain ')'.
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  out.comm = stat.substr(open + 1, close - open - 1);
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%c %d", &out.state, &ppid) != 2) return false;
  out.ppid = ppid;
  return true;
}

}  // namespace

Resources SelfResources() {
  Resources r;
  r.fds = entriesIn("/proc/self/fd") - 1;  // less the descriptor that lists them
  r.threads = entriesIn("/proc/self/task");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB; atol skips the spaces after the label and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) r.rssKiB = std::atol(line.c_str() + 6);
  }
  return r;
}

std::vector<pid_t> ChildrenNamed(const std::string& comm) {
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    // Non-numeric names such as "self" give 0 and are skipped by the pid check.
    pid_t pid = std::atoi(e->d_name);
    Stat st;
    if (pid > 0 && statOf(pid, st) && st.ppid == self && st.comm == comm && st.state != 'Z') pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

bool ProcessAlive(pid_t pid) {
  Stat st;
  return pid > 0 && statOf(pid, st) && st.state != 'Z' && st.state != 'X';
}

pid_t ParentOf(pid_t pid) {
  Stat st;
  return pid > 0 && statOf(pid, st) ? st.ppid : 0;
}

}  // namespace common::testing
