// The pause between two tunnel attempts.
//
// An attempt that fails, or whose tunnel served for less than a minute, is
// followed by a pause that starts at 1 second and doubles with each such
// attempt in a row, up to 30 seconds. A tunnel that served for a minute or
// more resets the pause to its start: after it the loop dials again at once
// when the tunnel ended cleanly, and after the first pause when it failed.
// A plain value; one loop owns it.
#pragma once

#include <chrono>

namespace entry {

class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMax{30};
  // A tunnel that served at least this long counts as healthy.
  static constexpr std::chrono::seconds kHealthy{60};

  // The pause before the next attempt, after one whose tunnel served for
  // `served` (zero when it never served) and that `failed` or not.
  std::chrono::seconds Next(std::chrono::steady_clock::duration served, bool failed);

 private:
  std::chrono::seconds next_ = kFirst;
};

}  // namespace entry
