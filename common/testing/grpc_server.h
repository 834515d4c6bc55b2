// Test helper: a gRPC server on 127.0.0.1, plain or TLS, that serves the
// services it is given. For tests that need a peer to dial; the services
// must outlive the server.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/tls.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace common::testing {

// Stops on destruction. Without services it answers every call with
// UNIMPLEMENTED.
class TestServer {
 public:
  // On 127.0.0.1:`port` (0 picks one), TLS with `certs`' server certificate
  // when given. Throws when the server does not start.
  explicit TestServer(std::vector<grpc::Service*> services, const TestCerts* certs = nullptr, int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // gRPC starts no server without a method: this service's one method, like
  // every method the server does not know, answers UNIMPLEMENTED. (A
  // synchronous service: its code lives in the gRPC library, which the
  // thread sanitizer does not see into.)
  grpc::reflection::v1::ServerReflection::Service unimplemented_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace common::testing
