/*
 * Builds the process logger. `GetLogger` creates it once, on first use, through `NewLogger`, which
 * chooses journal mode when `isService` finds that the cgroup file ends in ".service", and line
 * mode with `CustomFormatter` otherwise. `WithLoc` turns a source location into the CODE_FILE and
 * CODE_LINE fields. The detail functions end the process after fatal and panic entries.
 */
#include "robot-libs/log/log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "robot-libs/journal/journal.h"
#include "robot-libs/log/formatter.h"

namespace rlog {

std::unique_ptr<Logger> NewLogger() {
  auto logger = std::make_unique<Logger>();
  logger->SetLevel(InfoLevel);
  // In journal mode `Setup` ends the process when the journal cannot be reached.
  if (isService()) {
    journal::Setup(*logger);
  } else {
    logger->SetFormatter(std::make_unique<CustomFormatter>());
  }
  return logger;
}

Logger& GetLogger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const logger = NewLogger().release();
  return *logger;
}

bool isService() { return isServiceFile("/proc/self/cgroup"); }

bool isServiceFile(const std::string& path) {
  struct stat st {};
  // A missing path or a directory counts as not a service.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Files under /proc report size 0: read to the end instead of trusting it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return false;
  std::string text = content.str();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  // A file holding only whitespace is not a service.
  if (first == std::string::npos) return false;
  size_t last = text.find_last_not_of(kSpace);
  std::string_view trimmed = std::string_view(text).substr(first, last - first + 1);
  constexpr std::string_view kSuffix = ".service";
  // Only the last line decides: "12:pids:/system.slice/x.service\n" gives true, and
  // ".../session-3.scope\n" gives false.
  return trimmed.size() >= kSuffix.size() && trimmed.ends_with(kSuffix);
}

Fields WithLoc(const std::source_location& loc) {
  // Without a file name the process aborts instead of logging without a call site.
  if (loc.file_name() == nullptr || loc.file_name()[0] == '\0') {
    std::fputs("Can't get caller info\n", stderr);
    std::abort();
  }
  return Fields{{"CODE_FILE", loc.file_name()}, {"CODE_LINE", std::to_string(loc.line())}};
}

namespace detail {

void exitFatal() {
  // `_Exit` skips stdio flushing and destructors, so buffered output is flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void stopPanic() { std::abort(); }

}  // namespace detail

}  // namespace rlog
