/*
 * Builds a gRPC server on loopback with plain or TLS credentials, registering the given services,
 * or the reflection service when none are given. The destructor shuts it down with a one-second
 * grace and then waits.
 */
#include "common/testing/grpc_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <stdexcept>

#include "common/testing/files.h"

namespace common::testing {

TestServer::TestServer(std::vector<grpc::Service*> services, const TestCerts* certs, int port) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (certs != nullptr) {
    grpc::SslServerCredentialsOptions opts;
    // Key and certificate are read from their files each time a server is built, as a key and
    // chain pair.
    opts.pem_key_cert_pairs.push_back({ReadFile(certs->keyFile()), ReadFile(certs->certFile())});
    creds = grpc::SslServerCredentials(opts);
  }
  grpc::ServerBuilder b;
  // With port 0 the system picks the port; gRPC writes the bound port into port_ during
  // BuildAndStart and leaves 0 when binding failed, hence the check below.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
  if (services.empty()) services.push_back(&unimplemented_);
  for (grpc::Service* s : services) b.RegisterService(s);
  server_ = b.BuildAndStart();
  if (server_ == nullptr || port_ == 0) throw std::runtime_error("test server did not start");
}

TestServer::~TestServer() {
  // Calls still running after a second are cancelled; Wait then returns once the server has
  // stopped.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

}  // namespace common::testing
