// Options of a reverse tunnel server.
//
// An option is applied once, by the constructor, to the server's option
// record, which is read-only afterwards.
#pragma once

#include <functional>

namespace tunnel {

struct tunnelOpts {
  // Offer only revision 0 in the settings frame. Calls of revision 1 are
  // still accepted, with flow control.
  bool disableFlowControl = false;
};

using ServerOption = std::function<void(tunnelOpts& opts)>;

// Offers no flow control in the settings frame.
inline ServerOption WithDisableFlowControl() {
  return [](tunnelOpts& opts) { opts.disableFlowControl = true; };
}

}  // namespace tunnel
