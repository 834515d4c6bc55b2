#include "robot-libs/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "robot-libs/log/formatter.h"

namespace rlog {

namespace {
common::Error writeStderr(std::string_view bytes) {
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
}  // namespace

Logger::Logger() : output_(writeStderr) {}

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
    hooks = hooks_;
  }
  for (const auto& hook : hooks) {
    for (Level l : hook->Levels()) {
      if (l != entry.level) continue;
      if (common::Error err = hook->Fire(entry)) {
        std::fprintf(stderr, "Failed to fire hook: %s\n", err.text().c_str());
      }
      break;
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  std::string line = formatter_ ? formatter_->Format(entry) : entry.message + "\n";
  if (common::Error err = output_(line)) {
    std::fprintf(stderr, "Failed to write to log, %s\n", err.text().c_str());
  }
}

Logger& GetLogger() {
  static Logger* logger = [] {
    auto* l = new Logger();  // never destroyed: threads may log during exit
    l->SetLevel(InfoLevel);
    l->SetFormatter(std::make_unique<CustomFormatter>());
    return l;
  }();
  return *logger;
}

Fields WithLoc(const std::source_location& loc) {
  return Fields{{"CODE_FILE", loc.file_name()}, {"CODE_LINE", std::to_string(loc.line())}};
}

namespace detail {
void emit(Level level, const std::source_location& loc, const std::function<std::string()>& message) {
  Logger& logger = GetLogger();
  Fields fields = WithLoc(loc);
  if (logger.IsLevelEnabled(level)) {
    logger.Log(Entry{message(), level, std::move(fields)});
  }
  if (level == PanicLevel) std::abort();
  if (level == FatalLevel) std::exit(1);
}
}  // namespace detail

}  // namespace rlog
