// Records the process logger's entries for a test's assertions.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "robot-libs/log/log.h"

namespace grpctest {

class LogCapture : public rlog::Hook {
 public:
  // The one recorder of the process, hooked on first use.
  static LogCapture& get() {
    static std::shared_ptr<LogCapture> rec = [] {
      auto r = std::make_shared<LogCapture>();
      rlog::GetLogger().AddHook(r);
      return r;
    }();
    return *rec;
  }
  std::vector<rlog::Level> Levels() const override {
    return {rlog::PanicLevel, rlog::FatalLevel, rlog::ErrorLevel, rlog::WarnLevel, rlog::InfoLevel, rlog::DebugLevel};
  }
  common::Error Fire(const rlog::Entry& e) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(levelName(e.level) + " " + e.message);
    return {};
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }
  // Every entry so far as "LEVEL message".
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  static std::string levelName(rlog::Level l) {
    switch (l) {
      case rlog::ErrorLevel: return "ERROR";
      case rlog::InfoLevel: return "INFO";
      case rlog::DebugLevel: return "DEBUG";
      default: return "LEVEL" + std::to_string(static_cast<int>(l));
    }
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace grpctest
