// Test support for TLS and gRPC endpoints: a throw-away CA with a server
// certificate for 127.0.0.1 and localhost (made with the openssl CLI), free
// loopback ports, and a gRPC server on 127.0.0.1 (plain or TLS) that serves
// whatever services it is given.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "cloud/operate_live_token.grpc.pb.h"

#include <memory>
#include <string>
#include <vector>

namespace configure::testing {

// A temp dir holding ca.crt, server.crt and server.key; removed on
// destruction. Throws when openssl fails.
class TestCerts {
 public:
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.crt"; }
  std::string certFile() const { return dir_ + "/server.crt"; }
  std::string keyFile() const { return dir_ + "/server.key"; }
  // Writes `content` to a file in the dir and returns its path.
  std::string writeFile(const std::string& name, const std::string& content) const;

 private:
  std::string dir_;
};

std::string ReadFile(const std::string& path);

// A loopback port that nothing listens on right now.
int FreePort();

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A gRPC server on 127.0.0.1:`port` (0 picks one), TLS when `certs` is
// given. Without services it serves one whose methods all answer
// UNIMPLEMENTED. Stops on destruction.
class TestServer {
 public:
  TestServer(std::vector<grpc::Service*> services, const TestCerts* certs = nullptr, int port = 0);
  ~TestServer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  manage_task_map::OperateLiveTokenServer::Service unimplemented_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace configure::testing
