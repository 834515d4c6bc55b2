/*
 * Sets a variable and restores it on destruction, remembering whether it existed and its old
 * value.
 */
#include "common/testing/env.h"

#include <cstdlib>
#include <utility>

namespace common::testing {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied at once, because the setenv below may invalidate getenv's pointer.
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace common::testing
