// Entry of the live stream relay: the start-up stages, in order.
#include <thread>

#include "robot-libs/log/log.h"
#include "vendrel/conf/conf.h"
#include "vendrel/conf/flags.h"
#include "vendrel/grpc_client/setup.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/sub/sub.h"
#include "vendrel/server/server.h"

int main(int argc, char** argv) {
  // The relay state: the first record (idle, empty queues, intervals 0).
  pull::InitRelay();
  // The command line and the configuration (exits on a bad command line or
  // file).
  conf::SetConfig(conf::ParseFlags(argc, argv).ConfigFile);
  // The log level from RunMode.
  conf::SetLogLevel();
  // The cloud clients.
  if (common::Error err = entry::Setup()) {
    rlog::Panicf("ErrorCode: %d, %v", conf::ErrorCodeInitFailed, err);
  }
  // The ROS 2 subscription, spun on a task of its own.
  sub::StartSub();
  // The TCP server on a task of its own.
  std::thread tcp([] {
    if (common::Error err = server::TcpServer(conf::globalConfig, server::NewServer())) {
      rlog::Errorln("TcpServer error: ", err);
    }
  });
  // The tunnel loop on the main task: not built yet. Until it is, the main
  // task keeps the process alive for as long as the TCP server serves.
  tcp.join();
  return 0;
}
