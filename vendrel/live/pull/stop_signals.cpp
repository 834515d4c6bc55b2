#include "vendrel/live/pull/stop_signals.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "robot-libs/log/log.h"
#include "vendrel/live/pull/pull.h"

namespace pull {

namespace {

// The encoder gets 2 s to finish once its input is closed and 2 s after
// SIGTERM: the service is gone within about 4 s, well inside the stop
// timeouts of service managers (systemd waits 90 s, container runtimes 10 s).
constexpr std::chrono::seconds kStopDrain{2};
constexpr std::chrono::seconds kStopGrace{2};

}  // namespace

void HandleStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    rlog::Infof("received %s, stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    StopRelay(kStopDrain, kStopGrace);
    std::fflush(stdout);
    std::fflush(stderr);
    // Other tasks still run (servers, the ROS 2 spin): leave without
    // running destructors under them.
    std::_Exit(0);
  }).detach();
}

}  // namespace pull
