/*
 * Handles the relay service's two calls and serves them over two transports. `serverImpl` forwards
 * StartPull and EndPull to the pull package's current stream, and asks its intervals function
 * afresh at each StartPull. `grpcVendrel` adapts it to the gRPC service, and `unary` builds the
 * reverse tunnel's handlers from the same member functions. `TcpServer` calls `Listen` to resolve
 * and bind the address, then `Serve` accepts connections itself and hands each one to a gRPC
 * server that has no ports of its own. Errors travel as `common::Error` until `ToStatus` turns
 * them into gRPC statuses.
 */
#include "vendrel/server/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>

#include <grpcpp/server_posix.h>

#include "robot-libs/log/log.h"
#include "robot-libs/protobuf/uuid.h"

namespace server {

namespace {

class serverImpl final : public VendrelServer {
 public:
  explicit serverImpl(std::function<pull::Intervals()> intervals) : intervals_(std::move(intervals)) {}

  common::Result<vendrel::EndPullResp> EndPull(const common::ContextPtr&, const vendrel::EndPullReq&) override {
    // Any EndPull ends the current stream; with 10 pending, one more is moot.
    pull::currentLiveStream()->postEnd();
    return vendrel::EndPullResp();
  }

  common::Result<vendrel::StartPullResp> StartPull(const common::ContextPtr&,
                                                   const vendrel::StartPullReq& req) override {
    // A request without a token passes null to `ToUUID`, and its error goes back to the caller
    // unchanged.
    common::Result<common::Uuid> id = rpb::ToUUID(req.has_token() ? &req.token() : nullptr);
    if (!id.ok()) {
      rlog::Errorf("[StartPull] get token err is %s", id.error());
      return id.error();
    }
    // Asked on every call, so a new stream copies whatever the intervals function returns at that
    // moment; the default reads the global configuration each time.
    pull::Intervals iv = intervals_();
    if (common::Error err = pull::Pull(*id, req.url(), iv)) {
      rlog::Errorf("[StartPull] pull err is %s", err);
      return err;
    }
    vendrel::StartPullResp resp;
    resp.set_success(true);
    return resp;
  }

 private:
  std::function<pull::Intervals()> intervals_;
};

// The call context a handler gets: it carries the caller's deadline and
// ends when the handler returns.
class callContext {
 public:
  // gRPC's maximum time point means the caller set no deadline, so the context only ends by
  // cancellation.
  explicit callContext(const grpc::ServerContext* sc) {
    auto deadline = sc->deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) {
      std::tie(ctx_, cancel_) = common::WithCancel(common::Background());
    } else {
      // The time left is measured on the system clock and moved onto `common::Clock`, so the two
      // clocks need not agree. A deadline 2 s away becomes `common::Clock::now() + 2s`; one
      // already past gives a negative span, and the context starts out expired.
      auto left = std::chrono::duration_cast<common::Clock::duration>(deadline - std::chrono::system_clock::now());
      std::tie(ctx_, cancel_) = common::WithDeadline(common::Background(), common::Clock::now() + left);
    }
  }
  ~callContext() { cancel_(); }
  const common::ContextPtr& get() const { return ctx_; }

 private:
  common::ContextPtr ctx_;
  common::CancelFunc cancel_;
};

class grpcVendrel final : public vendrel::Vendrel::Service {
 public:
  explicit grpcVendrel(std::shared_ptr<VendrelServer> impl) : impl_(std::move(impl)) {}

  grpc::Status StartPull(grpc::ServerContext* sc, const vendrel::StartPullReq* req,
                         vendrel::StartPullResp* resp) override {
    // Lives until the handler returns, and its destructor then cancels the context.
    callContext ctx(sc);
    auto got = impl_->StartPull(ctx.get(), *req);
    if (!got.ok()) return ToStatus(got.error());
    *resp = std::move(got.value());
    return grpc::Status::OK;
  }

  grpc::Status EndPull(grpc::ServerContext* sc, const vendrel::EndPullReq* req, vendrel::EndPullResp* resp) override {
    callContext ctx(sc);
    auto got = impl_->EndPull(ctx.get(), *req);
    if (!got.ok()) return ToStatus(got.error());
    *resp = std::move(got.value());
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<VendrelServer> impl_;
};

// `Req` and `Resp` are deduced from the member pointer, so one template serves both calls.
template <class Req, class Resp>
tunnel::UnaryHandler unary(common::Result<Resp> (VendrelServer::*op)(const common::ContextPtr&, const Req&)) {
  return [op](tunnel::ServiceImpl& impl, const common::ContextPtr& ctx,
              const tunnel::Decoder& decode) -> common::Result<std::unique_ptr<google::protobuf::Message>> {
    Req req;
    if (common::Error err = decode(req)) return err;
    // A reference `dynamic_cast` throws `std::bad_cast` when the registered value is not a
    // `VendrelServer`.
    common::Result<Resp> got = (dynamic_cast<VendrelServer&>(impl).*op)(ctx, req);
    if (!got.ok()) return got.error();
    // The caller owns the heap response, which is built by moving the result.
    return std::unique_ptr<google::protobuf::Message>(new Resp(std::move(got.value())));
  };
}

std::string lowerErrno(int e) {
  std::string s = std::strerror(e);
  // Only the first letter is lowered, so "Address already in use" reads "address already in use"
  // inside the longer message.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] += 'a' - 'A';
  return s;
}

// The number of the port text of "host:port": decimal digits up to 65535, a
// service name that the system's service list knows for TCP ("http"), or
// nothing for 0 (any free port). No value for anything else: a number out of
// range, a sign, a blank or an unknown name.
std::optional<uint16_t> portNumber(const std::string& port) {
  if (port.empty()) return 0;
  uint16_t value = 0;
  // `from_chars` into `uint16_t` reads "65536" fully but reports out of range, so it gives no
  // value. "+7", " 7" and "http" stop before the end and go to the service lookup instead.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (end == port.data() + port.size()) {  // all digits
    if (ec != std::errc()) return std::nullopt;
    return value;
  }
  servent entry{};
  servent* found = nullptr;
  char buf[4096];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
  // `s_port` is in network byte order: "http" gives 80 after `ntohs`.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// These failures end one accept but leave the listener usable, so `Serve` retries them.
bool temporaryAcceptError(int e) {
  return e == EINTR || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
         e == EAGAIN || e == EPROTO || e == EPERM;
}

}  // namespace

std::shared_ptr<VendrelServer> NewServer(std::function<pull::Intervals()> intervals) {
  if (!intervals) {
    intervals = [] {
      const conf::ServerConfig& c = conf::globalConfig.RunConfig.Server;
      return pull::Intervals{c.CheckInterval, c.KeepTime, c.WatchInterval};
    };
  }
  return std::make_shared<serverImpl>(std::move(intervals));
}

grpc::Status ToStatus(const common::Error& err) {
  if (!err) return grpc::Status::OK;
  // An error without a code maps to `UNKNOWN` (2).
  int code = err.code().value_or(grpc::StatusCode::UNKNOWN);
  return grpc::Status(static_cast<grpc::StatusCode>(code), err.text());
}

const tunnel::ServiceDesc& Vendrel_ServiceDesc() {
  // A function-local static, so it is built once, on first use.
  static const tunnel::ServiceDesc desc{
      "vendrel.Vendrel",
      &tunnel::Implements<VendrelServer>,
      {
          {"StartPull", unary(&VendrelServer::StartPull)},
          {"EndPull", unary(&VendrelServer::EndPull)},
      },
      {},
      "cloud/vendrel.proto",
  };
  return desc;
}

void RegisterVendrelServer(tunnel::ServiceRegistrar& registrar, std::shared_ptr<VendrelServer> impl) {
  registrar.RegisterService(&Vendrel_ServiceDesc(), std::move(impl));
}

std::unique_ptr<grpc::Service> RegisterVendrelServer(grpc::ServerBuilder& builder,
                                                     std::shared_ptr<VendrelServer> impl) {
  auto svc = std::make_unique<grpcVendrel>(std::move(impl));
  // The builder keeps only the pointer, so the returned service must outlive the server.
  builder.RegisterService(svc.get());
  return svc;
}

common::Result<int> Listen(std::string_view addr) {
  auto fail = [&](const std::string& what) { return common::Errorf("listen tcp %s: %s", addr, what); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail(common::Sprintf("address %s: missing port in address", addr));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  // Strips the brackets of an IPv6 literal: "[::1]:80" binds "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The C library would wrap an out-of-range number silently (65536 is 0,
  // 99999 is 34463): it gets only a number checked here.
  std::optional<uint16_t> number = portNumber(port);
  if (!number) return fail(common::Sprintf("address %s: invalid port", port));
  // The checked number goes back as decimal text, and with `AI_NUMERICSERV` `getaddrinfo` does no
  // service lookup of its own: "http" is passed as "80".
  const std::string service = std::to_string(*number);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // With no host, `AI_PASSIVE` and IPv6 give the wildcard "::". Dual-stack is turned on below so
  // that IPv4 clients can connect too.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {  // no IPv6 on this machine: every IPv4 interface
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &res);
  }
  if (rc != 0) return fail(common::Sprintf("lookup %s: %s", addr, ::gai_strerror(rc)));

  // The first address that both binds and listens wins, and `lastErr` keeps the last failure. An
  // empty result list fails with "no address".
  std::string lastErr = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = "socket: " + lowerErrno(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = "bind: " + lowerErrno(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = "listen: " + lowerErrno(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return fail(lastErr);
}

common::Error Serve(int fd, std::shared_ptr<VendrelServer> impl) {
  grpc::ServerBuilder builder;
  std::unique_ptr<grpc::Service> svc = RegisterVendrelServer(builder, std::move(impl));
  // The builder has no listening ports, so connections reach the server only through
  // `AddInsecureChannelFromFd` below.
  std::unique_ptr<grpc::Server> srv = builder.BuildAndStart();
  if (!srv) {
    ::close(fd);
    return common::Error::New("grpc server could not be started");
  }
  // Accept ourselves and hand each connection to the server: the listener
  // and its errors stay ours (gRPC's own ports report no cause).
  auto delay = std::chrono::milliseconds(0);
  common::Error err;
  for (;;) {
    // The listener itself stays blocking, so the loop waits here. Each accepted socket is
    // non-blocking and closes on exec.
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      int e = errno;
      if (temporaryAcceptError(e)) {
        // Back off like a careful accept loop (up to 1 s) and go on.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(delay);
        continue;
      }
      err = common::Errorf("accept tcp: %s", lowerErrno(e));
      break;
    }
    delay = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    grpc::AddInsecureChannelFromFd(srv.get(), conn);
  }
  ::close(fd);
  // Stops taking calls, then waits for those already running before the accept error is returned.
  srv->Shutdown();
  srv->Wait();
  return err;
}

common::Error TcpServer(const conf::Config& config, std::shared_ptr<VendrelServer> impl) {
  const std::string& addr = config.RunConfig.Server.ServerAddr;
  common::Result<int> fd = Listen(addr);
  // `Fatalf` ends the process, so `*fd` below is only read after a successful listen.
  if (!fd.ok()) rlog::Fatalf("ErrorCode: %d, net.Listen err: %v", conf::ErrorCodeServeFailed, fd.error());
  rlog::Println(addr + " net.Listing...");
  if (common::Error err = Serve(*fd, std::move(impl))) {
    rlog::Fatalf("ErrorCode: %d, grpcServer.Serve err: %v", conf::ErrorCodeServeFailed, err);
  }
  return {};
}

}  // namespace server
