#include "collection-toolkit/util/name_patterns.h"

namespace toolkit::util {

const RE2& FirstCapPattern() {
  static const RE2 pattern("(.)([A-Z][a-z]+)");
  return pattern;
}

const RE2& AllCapPattern() {
  static const RE2 pattern("([a-z0-9])([A-Z])");
  return pattern;
}

namespace {
// Compile both at start-up rather than on first use.
[[maybe_unused]] const bool compiledAtStart = (FirstCapPattern(), AllCapPattern(), true);
}  // namespace

}  // namespace toolkit::util
