#include "robot-libs/configure/tests/test_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <grpcpp/security/server_credentials.h>

#include "cloud/operate_live_token.grpc.pb.h"

namespace configure::testing {
namespace {

// Output is silenced; any nonzero status, including a shell that could not start, throws with the
// command text.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

TestCerts::TestCerts() {
  // `mkdtemp` rewrites the trailing Xs in place, so the template must be a writable array and not
  // a literal.
  char tmpl[] = "/tmp/vendrel-certs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string d = dir_;
  // A new P-256 key per certificate, unencrypted, so the files load without a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
      "/ca.crt -days 2 -subj /CN=vendrel-test-ca");
  // Written before the signing step, which reads it through -extfile; `dir_` is already set, as
  // `writeFile` needs.
  writeFile("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost");
  // Signs the server request with the CA; -CAcreateserial leaves a serial file in the same dir.
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -out " +
      d + "/server.crt -days 2 -extfile " + d + "/ext.cnf");
}

TestCerts::~TestCerts() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(dir_, ec);
}

std::string TestCerts::writeFile(const std::string& name, const std::string& content) const {
  std::string path = dir_ + "/" + name;
  // The temporary stream truncates any existing file and closes at the end of the statement; open
  // errors are not reported.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // When the file cannot be opened nothing is copied and the result is empty.
  s << in.rdbuf();
  return s.str();
}

// Binding port 0 on loopback lets the kernel choose an unused port, which `getsockname` reads back
// before the socket is closed.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // `had_` separates an unset variable from one set to an empty value.
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

// Restores the old value, or unsets the variable when there was none before.
ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

TestServer::TestServer(std::vector<grpc::Service*> services, const TestCerts* certs, int port) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (certs != nullptr) {
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({ReadFile(certs->keyFile()), ReadFile(certs->certFile())});
    creds = grpc::SslServerCredentials(opts);
  }
  grpc::ServerBuilder b;
  // gRPC writes the bound port into `port_` during `BuildAndStart`; with port 0 it picks one.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
  // gRPC refuses to start a server without a method; an unimplemented
  // service answers every call with UNIMPLEMENTED.
  if (services.empty()) services.push_back(&unimplemented_);
  for (grpc::Service* s : services) b.RegisterService(s);
  server_ = b.BuildAndStart();
  // `port_` stays 0 when the address could not be bound.
  if (server_ == nullptr || port_ == 0) throw std::runtime_error("test server did not start");
}

TestServer::~TestServer() {
  // Pending calls get one second before the server is shut down forcibly; `Wait` then returns.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

}  // namespace configure::testing
