// Entry of the live stream relay: the start-up stages, in order.
#include <google/protobuf/stubs/logging.h>

#include <memory>
#include <thread>

#include "robot-libs/log/log.h"
#include "vendrel/conf/conf.h"
#include "vendrel/conf/flags.h"
#include "vendrel/grpc_client/setup.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/stop_signals.h"
#include "vendrel/live/sub/sub.h"
#include "vendrel/server/server.h"
#include "vendrel/tunnel/tunnel.h"

int main(int argc, char** argv) {
  // SIGTERM and SIGINT end the stream and exit; first, before any thread.
  pull::HandleStopSignals();
  // A message that does not decode reaches its caller as an error, which is
  // logged where it ends something; the protocol buffers library's own
  // report of it would be a second line, outside the log's layout.
  google::protobuf::SetLogHandler(nullptr);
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
  // One relay service, served on both listeners.
  std::shared_ptr<server::VendrelServer> impl = server::NewServer();
  // The TCP server on a task of its own.
  std::thread([impl] {
    if (common::Error err = server::TcpServer(conf::globalConfig, impl)) {
      rlog::Errorln("TcpServer error: ", err);
    }
  }).detach();
  // The tunnel loop on the main task, for the life of the process.
  entry::TunnelLoop(conf::globalConfig, impl);
}
