/*
 * Computes the pause before the next tunnel attempt from a stored pause that doubles up to kMax.
 */
#include "vendrel/tunnel/backoff.h"

#include <algorithm>

namespace entry {

std::chrono::seconds Backoff::Next(std::chrono::steady_clock::duration served, bool failed) {
  if (served >= kHealthy) {
    next_ = kFirst;
    if (!failed) return std::chrono::seconds(0);
  }
  std::chrono::seconds pause = next_;
  // 16s doubles to 32s, capped at 30s.
  next_ = std::min(next_ * 2, kMax);
  return pause;
}

}  // namespace entry
