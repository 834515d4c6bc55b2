// Test fixture for the process-wide state of the cloud clients: the
// configuration (`conf::globalConfig`) and the connection and client handles
// of vendrel/grpc_client/grpc_client.h. It saves both when made and puts
// them back when destroyed, so a test or test suite that points the clients
// elsewhere leaves the process as it found it. One at a time, from the
// test's own thread, while no stream runs that could call a client.
#pragma once

#include <memory>
#include <string>

#include "cloud/operate_live_token.grpc.pb.h"
#include "common/error.h"

namespace grpc_client::testing {

class ScopedCloudClients {
 public:
  ScopedCloudClients();
  ~ScopedCloudClients();
  ScopedCloudClients(const ScopedCloudClients&) = delete;
  ScopedCloudClients& operator=(const ScopedCloudClients&) = delete;

  // Points the record-keeping API at `addr` (plain) and sets up its clients
  // as the service does.
  common::Error UseRecordKeeping(const std::string& addr);

  // Makes `client` the live-token client; the one it replaces is handed
  // back (put it back with another call, or leave it to the destructor).
  std::unique_ptr<manage_task_map::OperateLiveTokenServer::StubInterface> UseLiveTokenClient(
      std::unique_ptr<manage_task_map::OperateLiveTokenServer::StubInterface> client);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace grpc_client::testing
