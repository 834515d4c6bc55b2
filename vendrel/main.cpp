// Entry of the live stream relay: the start-up stages, in order.
#include "robot-libs/log/log.h"
#include "vendrel/live/pull/pull.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // 1. Relay state: the first record (idle, empty queues, intervals 0).
  pull::InitRelay();
  // 2. Command line and configuration.
  // 3. Log level from RunMode.
  // 4. Cloud clients.
  // 5. ROS 2 subscription, spun on a task of its own.
  // 6. TCP server on a task of its own.
  // 7. Tunnel loop on the main task: not built yet.
  return 0;
}
