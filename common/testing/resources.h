// What a process holds, for leak checks in tests and the soak benchmark:
// its resident memory, open descriptors and threads, and its live children
// of a given name (all read from /proc). Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace common::testing {

struct Resources {
  long rssKiB = 0;
  int fds = 0;
  int threads = 0;
};

// The calling process's resources.
Resources SelfResources();

// The children of this process whose command name is `comm` and that have
// not exited (zombies not counted).
std::vector<pid_t> ChildrenNamed(const std::string& comm);

// True while `pid` names a process that has not exited (a zombie has).
bool ProcessAlive(pid_t pid);

// The parent of `pid`; 0 when there is no such process.
pid_t ParentOf(pid_t pid);

}  // namespace common::testing
