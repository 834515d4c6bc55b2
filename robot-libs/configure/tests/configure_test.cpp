// Connections to the cloud endpoints against real gRPC servers on 127.0.0.1,
// plain and TLS, with a CA made by openssl for the test.
#include <gtest/gtest.h>
#include <grpcpp/client_context.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "cloud/operate_live_token.grpc.pb.h"
#include "common/testing/env.h"
#include "common/testing/files.h"
#include "common/testing/grpc_lifetime.h"
#include "common/testing/grpc_server.h"
#include "common/testing/net.h"
#include "common/testing/tls.h"
#include "robot-libs/configure/connection.h"
#include "robot-libs/configure/credentials.h"

namespace configure {
namespace {

// gRPC stays up until the process exits (see common/testing/grpc_lifetime.h).
[[maybe_unused]] const bool grpcHeld = (common::testing::HoldGrpcUntilExit(), true);

using common::testing::ScopedEnv;
using common::testing::TestCerts;
using common::testing::TestServer;

// Makes one call; a server without services answers UNIMPLEMENTED once the
// transport (and the TLS handshake) worked.
grpc::StatusCode probe(const Connection& conn) {
  auto stub = manage_task_map::OperateLiveTokenServer::NewStub(conn);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  manage_task_map::ReadLiveTokenResp resp;
  return stub->ReadLiveToken(&ctx, {}, &resp).error_code();
}

// The blocking dial must end; give it a generous bound.
Connection dialWithin(const GrpcEndpoint& ep, std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto fut = std::async(std::launch::async, [ep] { return GetGrpcConnectionWithKeepalive(ep); });
  if (fut.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "blocking dial of " << ep.Url << " did not return";
    std::abort();  // the dial thread cannot be abandoned safely
  }
  auto conn = fut.get();
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  return conn.ok() ? *conn : nullptr;
}

class CredentialsTest : public ::testing::Test {
 protected:
  TestCerts certs_;
};

TEST_F(CredentialsTest, BundleWithoutCertificatesIsRefused) {
  const std::string key = common::testing::ReadFile(certs_.keyFile());
  const std::string ca = common::testing::ReadFile(certs_.caFile());
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"missing", certs_.dir() + "/absent.crt", "open " + certs_.dir() + "/absent.crt: No such file or directory"},
      {"empty", certs_.Write("empty.crt", ""), "credentials: failed to append certificates"},
      {"key only", certs_.Write("key.pem", key), "credentials: failed to append certificates"},
      {"garbage", certs_.Write("junk.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"),
       "credentials: failed to append certificates"},
      {"ca", certs_.caFile(), ""},
      {"damaged block then ca",
       certs_.Write("mixed.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + key + ca), ""},
  };
  for (const Case& c : cases) {
    auto creds = NewClientTLSFromFile(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(creds.ok()) << c.name << ": " << creds.error().text();
    } else {
      ASSERT_FALSE(creds.ok()) << c.name;
      EXPECT_EQ(creds.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(CredentialsTest, BundlePathFollowsSslCertFile) {
  {
    ScopedEnv env("SSL_CERT_FILE", certs_.caFile());
    EXPECT_EQ(CaBundlePath(), certs_.caFile());
  }
  ScopedEnv env("SSL_CERT_FILE", "");
  EXPECT_EQ(CaBundlePath(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST_F(CredentialsTest, TrustsOnlyTheBundle) {
  TestCerts other;  // a second CA that signed nothing the server shows
  TestServer server({}, &certs_);
  struct Case {
    std::string bundle;
    grpc::StatusCode want;
  } cases[] = {{certs_.caFile(), grpc::StatusCode::UNIMPLEMENTED}, {other.caFile(), grpc::StatusCode::UNAVAILABLE}};
  for (const auto& c : cases) {
    ScopedEnv env("SSL_CERT_FILE", c.bundle);
    auto conn = GetGrpcConnection({server.addr(), true});
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ(probe(*conn), c.want) << c.bundle;
  }
}

class ConnectionTest : public ::testing::Test {
 protected:
  TestCerts certs_;
  ScopedEnv bundle_{"SSL_CERT_FILE", certs_.caFile()};
};

TEST_F(ConnectionTest, SecureFlagChoosesTransport) {
  TestServer plain({});
  TestServer tls({}, &certs_);
  // A plain client cannot become ready on a TLS server nor a TLS client on
  // a plain one, so readiness itself shows the transport used.
  Connection p = dialWithin({plain.addr(), false});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(probe(p), grpc::StatusCode::UNIMPLEMENTED);
  Connection t = dialWithin({"localhost:" + std::to_string(tls.port()), true});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(probe(t), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(ConnectionTest, BlockingDialWaitsForTheServer) {
  const int port = common::testing::FreePort();
  auto fut = std::async(std::launch::async, [port] {
    return GetGrpcConnectionWithKeepalive({"127.0.0.1:" + std::to_string(port), false});
  });
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  TestServer server({}, nullptr, port);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto conn = fut.get();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->GetState(false), GRPC_CHANNEL_READY);
}

TEST_F(ConnectionTest, BlockingDialEndsWithItsContext) {
  // Nothing listens on the port, so only the context can end the dial: one
  // that ended before the dial, and one that ends while it waits.
  const std::string target = "127.0.0.1:" + std::to_string(common::testing::FreePort());
  for (bool endFirst : {true, false}) {
    SCOPED_TRACE(endFirst ? "ended before the dial" : "ended while dialling");
    auto [ctx, cancel] = common::WithCancel(common::Background());
    if (endFirst) cancel();
    auto fut = std::async(std::launch::async, [&target, ctx = ctx] {
      return Dial(target, grpc::InsecureChannelCredentials(), grpc::ChannelArguments(), /*block=*/true, ctx);
    });
    if (!endFirst) {
      // Gives the dial time to reach its wait; the outcome is the same either way.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    }
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the dial did not end with its context";
      std::abort();  // the dial thread cannot be abandoned safely
    }
    auto conn = fut.get();
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error() == common::ErrCanceled()) << conn.error().text();
  }
}

TEST_F(ConnectionTest, Errors) {
  {
    ScopedEnv env("SSL_CERT_FILE", certs_.dir() + "/none.crt");
    for (auto* get : {&GetGrpcConnectionWithKeepalive, &GetGrpcConnection}) {
      auto conn = get({"127.0.0.1:1", true});
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().text(),
                "unable to load ca-certificates: open " + certs_.dir() + "/none.crt: No such file or directory");
      EXPECT_EQ(conn.error().cause().text(), "open " + certs_.dir() + "/none.crt: No such file or directory");
    }
  }
  for (auto* get : {&GetGrpcConnectionWithKeepalive, &GetGrpcConnection}) {
    auto conn = get({"dns:///", false});
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text(), "failed to dial gRPC server: the target uri is not valid: dns:///");
  }
}

TEST_F(ConnectionTest, LazyConnectionWaitsForItsFirstCall) {
  TestServer server({});
  auto conn = GetGrpcConnection({server.addr(), false});
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ((*conn)->GetState(false), GRPC_CHANNEL_IDLE);
  EXPECT_EQ(probe(*conn), grpc::StatusCode::UNIMPLEMENTED);
}

// A TCP relay for one plain HTTP/2 connection that notes the client's PING
// frames and can stop passing the server's bytes back.
class PingWatch {
 public:
  explicit PingWatch(int serverPort) : serverPort_(serverPort) {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listenFd_, 4);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PingWatch() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  void muteServer() { muted_ = true; }
  int pings() const { return pings_; }
  bool clientClosed() const { return clientClosed_; }

 private:
  void run() {
    pollfd lp{listenFd_, POLLIN, 0};
    while (!stop_ && poll(&lp, 1, 50) == 0) {
    }
    if (stop_) return;
    int client = accept(listenFd_, nullptr, nullptr);
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(serverPort_));
    connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string fromClient;  // unparsed bytes of the client's stream
    size_t preface = 24;
    char buf[16384];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents != 0) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) {
          clientClosed_ = true;
          break;
        }
        (void)!write(server, buf, static_cast<size_t>(n));
        fromClient.append(buf, static_cast<size_t>(n));
        size_t skip = std::min(preface, fromClient.size());
        fromClient.erase(0, skip);
        preface -= skip;
        while (fromClient.size() >= 9) {
          size_t len = (uint8_t(fromClient[0]) << 16) | (uint8_t(fromClient[1]) << 8) | uint8_t(fromClient[2]);
          if (fromClient.size() < 9 + len) break;
          const bool ping = fromClient[3] == 0x6 && (fromClient[4] & 0x1) == 0;
          pings_ += ping;
          fromClient.erase(0, 9 + len);
        }
      }
      if (fds[1].revents != 0) {
        ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0) break;
        if (!muted_) (void)!write(client, buf, static_cast<size_t>(n));
      }
    }
    close(client);
    close(server);
  }

  int serverPort_;
  int port_ = 0;
  int listenFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, muted_{false}, clientClosed_{false};
  std::atomic<int> pings_{0};
};

// The keep-alive itself: on an idle connection (no call ever made) the client
// pings, and when no answer comes within the ping time-out it drops the
// connection. Takes the 10-second ping time plus 1 second.
TEST_F(ConnectionTest, KeepalivePingsAnIdleConnectionAndDropsASilentOne) {
  TestServer server({});
  PingWatch watch(server.port());
  Connection conn = dialWithin({"127.0.0.1:" + std::to_string(watch.port()), false});
  ASSERT_NE(conn, nullptr);
  const int before = watch.pings();
  watch.muteServer();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (!watch.clientClosed() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(watch.pings(), before) << "no keep-alive ping on the idle connection";
  EXPECT_TRUE(watch.clientClosed()) << "the unanswered ping did not drop the connection";
}

}  // namespace
}  // namespace configure
