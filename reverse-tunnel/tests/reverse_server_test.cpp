// ReverseTunnelServer against a real gRPC tunnel endpoint on 127.0.0.1. The
// endpoint here only opens the stream and hands it to the test, which plays
// the cloud peer frame by frame.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <queue>

#include "common/testing/eventually.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "reverse-tunnel/reflection/reflection.h"
#include "reverse-tunnel/reverse_server.h"
#include "reverse-tunnel/tests/tunnel_fixture.h"
#include "tunnel/v1/tunnel.grpc.pb.h"

// Under TSan: Debian's gRPC and Abseil are not instrumented and their own
// locking is invisible to TSan; judge only our code. (TSAN_OPTIONS from the
// environment still applies on top.)
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1:report_thread_leaks=0";
}

namespace tunneltest {
namespace {

using ServeResult = std::pair<bool, common::Error>;
using strings = std::vector<std::string>;

// One tunnel as the endpoint sees it, valid until the test ends it. A
// tunnel that the robot cancelled before a test took it is gone: its call's
// handler has returned, and reading or writing it finds nothing.
class openedTunnel {
 public:
  openedTunnel(grpc::ServerContext* sc, grpc::ServerReaderWriter<ClientToServer, ServerToClient>* stream)
      : sc_(sc), stream_(stream) {
    for (const auto& [k, v] : sc->client_metadata()) {
      requestMetadata[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
    }
  }

  // The next frame of a call from the robot; none once the robot
  // half-closed or the call ended. Settings frames, which nothing orders
  // against the frames of calls, are kept aside.
  std::optional<ServerToClient> read() {
    if (gone()) return std::nullopt;
    ServerToClient f;
    while (stream_->Read(&f)) {
      if (f.stream_id() != -1) return f;
      settings.push_back(describe(f));
    }
    return std::nullopt;
  }
  bool write(const ClientToServer& f) { return !gone() && stream_->Write(f); }
  void write(std::initializer_list<ClientToServer> frames) {
    for (const auto& f : frames) EXPECT_TRUE(write(f));
  }
  // Reads until `id` is closed; every frame read, described.
  strings readUntilClosed(int64_t id) {
    strings out;
    while (auto f = read()) {
      out.push_back((f->stream_id() == id ? "" : "[" + std::to_string(f->stream_id()) + "] ") + describe(*f));
      if (f->stream_id() == id && f->has_close_stream()) return out;
    }
    out.push_back("(end)");
    return out;
  }
  bool cancelled() { return gone() || sc_->IsCancelled(); }
  // Ends the call with `status`.
  void end(grpc::Status status = grpc::Status::OK) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    end_.set_value(std::move(status));
  }
  // Until the test ends the call; a call that no test has taken also ends
  // once the robot cancels it.
  grpc::Status waitEnd() {
    auto ended = end_.get_future();
    while (ended.wait_for(10ms) != std::future_status::ready) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!taken_ && sc_->IsCancelled()) {
        gone_ = true;
        return grpc::Status::CANCELLED;
      }
    }
    return ended.get();
  }
  // Hands the tunnel to a test: from now on only the test ends its call.
  void take() {
    std::lock_guard<std::mutex> lock(mu_);
    taken_ = true;
  }

  common::Metadata requestMetadata;
  strings settings;  // settings frames read so far

 private:
  bool gone() {
    std::lock_guard<std::mutex> lock(mu_);
    return gone_;
  }

  grpc::ServerContext* const sc_;
  grpc::ServerReaderWriter<ClientToServer, ServerToClient>* const stream_;
  std::mutex mu_;
  bool ended_ = false;
  bool taken_ = false;
  bool gone_ = false;  // the handler returned before a test took the tunnel
  std::promise<grpc::Status> end_;
};

// The cloud's tunnel endpoint, reduced to handing each opened stream over.
class tunnelEndpoint final : public tunnel::v1::TunnelService::Service {
 public:
  grpc::Status OpenReverseTunnel(grpc::ServerContext* sc,
                                 grpc::ServerReaderWriter<ClientToServer, ServerToClient>* stream) override {
    for (const auto& [k, v] : headers()) sc->AddInitialMetadata(k, v);
    if (!withholdHeaders_) stream->SendInitialMetadata();
    auto t = std::make_shared<openedTunnel>(sc, stream);
    {
      std::lock_guard<std::mutex> lock(mu_);
      opened_.push(t);
      all_.push_back(t);
      cv_.notify_all();
    }
    return t->waitEnd();
  }

  void setHeaders(std::vector<std::pair<std::string, std::string>> h) {
    std::lock_guard<std::mutex> lock(mu_);
    headers_ = std::move(h);
  }
  // Send no response headers until the first frame or the end.
  void withholdHeaders() { withholdHeaders_ = true; }

  // The next tunnel opened.
  std::shared_ptr<openedTunnel> next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kMustEnd, [this] { return !opened_.empty(); })) hung("a tunnel to open");
    auto t = opened_.front();
    opened_.pop();
    t->take();
    return t;
  }

  void endAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : all_) t->end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "test over"));
  }

 private:
  std::vector<std::pair<std::string, std::string>> headers() {
    std::lock_guard<std::mutex> lock(mu_);
    return headers_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> headers_{{"tunnel-negotiate", "on"}};
  std::queue<std::shared_ptr<openedTunnel>> opened_;
  std::vector<std::shared_ptr<openedTunnel>> all_;
  std::atomic<bool> withholdHeaders_{false};
};

common::ContextPtr robotContext(common::ContextPtr parent = common::Background()) {
  return common::NewOutgoingContext(
      parent, {{"hostname", {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}}, {"services", {"{}"}}, {"boardtype", {"BOARD_AI"}}});
}

class ReverseTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&endpoint_);
    grpcServer_ = builder.BuildAndStart();
    ASSERT_TRUE(grpcServer_) << "cannot start the tunnel endpoint";
    ASSERT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    // Connected before any test starts its clock.
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + kMustEnd));
    stub_ = tunnel::NewTunnelServiceClient(channel_);
    svc_ = std::make_shared<testService>();
  }

  void TearDown() override {
    endpoint_.endAll();
    grpcServer_->Shutdown(std::chrono::system_clock::now() + kMustEnd);
  }

  std::shared_ptr<tunnel::ReverseTunnelServer> newServer(std::vector<tunnel::ServerOption> opts = {}) {
    auto server = tunnel::NewReverseTunnelServer(stub_, std::move(opts));
    server->RegisterService(&testServiceDesc(), svc_);
    tunnel::reflection::Register(server);
    return server;
  }

  static std::future<ServeResult> serve(const std::shared_ptr<tunnel::ReverseTunnelServer>& server,
                                        common::ContextPtr ctx = robotContext()) {
    return std::async(std::launch::async, [server, ctx] { return server->Serve(ctx); });
  }

  tunnelEndpoint endpoint_;
  std::unique_ptr<grpc::Server> grpcServer_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<tunnel::TunnelServiceClient> stub_;
  std::shared_ptr<testService> svc_;
};

TEST_F(ReverseTunnel, NegotiationOnTheResponseHeaders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool settings;
  } cases[] = {
      {"on", {{"tunnel-negotiate", "on"}}, true},
      {"on, then off", {{"tunnel-negotiate", "on"}, {"tunnel-negotiate", "off"}}, true},
      {"off, then on", {{"tunnel-negotiate", "off"}, {"tunnel-negotiate", "on"}}, false},
      {"upper case value", {{"tunnel-negotiate", "ON"}}, false},
      {"other value", {{"tunnel-negotiate", "yes"}}, false},
      {"empty value", {{"tunnel-negotiate", ""}}, false},
      {"no such header", {{"other", "on"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.setHeaders(c.headers);
    auto server = newServer();
    auto served = serve(server);
    auto peer = endpoint_.next();
    // A call of revision 1 gets flow control whatever was negotiated.
    peer->write({newStream(1, "/test.Svc/Unary", 1), requestMessage(1, req("hi"))});
    strings frames{describe(*peer->read())};
    peer->write(halfClose(1));
    strings rest = peer->readUntilClosed(1);
    frames.insert(frames.end(), rest.begin(), rest.end());
    EXPECT_EQ(frames, (strings{"window 4", "headers {}", "message 4 '\\x0a\\x02hi'", "close OK trailers {}"}));
    // The settings frame was posted before the call's close: it has come.
    EXPECT_EQ(peer->settings, c.settings ? strings{"settings 0 1 window=65536"} : strings{});
    peer->end();
    ServeResult result = await(served, "Serve");
    EXPECT_TRUE(result.first);
    EXPECT_FALSE(result.second) << result.second.text();
  }
}

TEST_F(ReverseTunnel, RequestMetadataCarriesTheCallersPairsAndNegotiation) {
  struct Case {
    const char* name;
    common::ContextPtr ctx;
    common::Metadata expected;
  } cases[] = {
      {"robot metadata", robotContext(),
       {{"hostname", {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}},
        {"services", {"{}"}},
        {"boardtype", {"BOARD_AI"}},
        {"tunnel-negotiate", {"on"}}}},
      {"negotiation added, not substituted",
       common::NewOutgoingContext(common::Background(), {{"tunnel-negotiate", {"off"}}}),
       {{"tunnel-negotiate", {"off", "on"}}}},
      {"no metadata at all", common::Background(), {{"tunnel-negotiate", {"on"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = newServer();
    auto served = serve(server, c.ctx);
    auto peer = endpoint_.next();
    for (const auto& [key, values] : c.expected) EXPECT_EQ(peer->requestMetadata[key], values) << key;
    peer->end();
    EXPECT_EQ(await(served, "Serve"), ServeResult(true, common::Error()));
  }
}

TEST_F(ReverseTunnel, PeerEndingTheTunnel) {
  struct Case {
    const char* name;
    grpc::Status status;
    std::optional<int> code;
    std::string text;
  } cases[] = {
      {"cleanly", grpc::Status::OK, std::nullopt, ""},
      {"with a status", grpc::Status(grpc::StatusCode::UNAVAILABLE, "endpoint restarting"), 14, "endpoint restarting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A call in progress is cancelled with the tunnel. (Handlers are set
    // before Serve starts: what passes through gRPC orders nothing for TSan.)
    auto decoded = std::make_shared<std::promise<common::Error>>();
    svc_ = std::make_shared<testService>();  // the last case's handler may still be returning
    svc_->unary = [decoded](const common::ContextPtr&, const tunnel::Decoder& decode) {
      google::protobuf::StringValue in;
      common::Error err = decode(in);
      decoded->set_value(err);
      return common::Result<std::unique_ptr<google::protobuf::Message>>(err);
    };
    auto server = newServer();
    auto served = serve(server);
    auto peer = endpoint_.next();
    peer->write(newStream(1, "test.Svc/Unary", 0));
    peer->end(c.status);
    ServeResult result = await(served, "Serve");
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second.code(), c.code);
    EXPECT_EQ(result.second.text(), c.text);
    auto f = decoded->get_future();
    EXPECT_EQ(await(f, "the call"), common::ErrCanceled());
  }
}

TEST_F(ReverseTunnel, CallersContext) {
  // The deadline passes while serving, or while the peer withholds its
  // headers: then the tunnel was never started. (The deadline leaves the
  // tunnel ample time to reach the endpoint first.)
  for (bool withhold : {false, true}) {
    SCOPED_TRACE(withhold ? "headers withheld" : "serving");
    if (withhold) endpoint_.withholdHeaders();
    auto [ctx, cancel] = common::WithTimeout(common::Background(), 1s);
    auto served = serve(newServer(), robotContext(ctx));
    auto peer = endpoint_.next();
    EXPECT_EQ(await(served, "Serve"), ServeResult(!withhold, common::ErrDeadlineExceeded()));
    EXPECT_TRUE(common::testing::eventually([&] { return peer->cancelled(); }));
    peer->end();
    cancel();
  }
  {
    SCOPED_TRACE("cancelled while serving");
    auto [ctx, cancel] = common::WithCancel(common::Background());
    auto served = serve(newServer(), robotContext(ctx));
    auto peer = endpoint_.next();
    peer->write({newStream(1, "test.Svc/Unary", 0), requestMessage(1, req("x")), halfClose(1)});
    EXPECT_EQ(peer->readUntilClosed(1).back(), "close OK trailers {}");
    cancel();
    EXPECT_EQ(await(served, "Serve"), ServeResult(true, common::ErrCanceled()));
    EXPECT_EQ(peer->read(), std::nullopt);
    EXPECT_TRUE(common::testing::eventually([&] { return peer->cancelled(); }));
    peer->end();
  }
  {
    SCOPED_TRACE("ended before Serve");
    auto [ctx, cancel] = common::WithCancel(common::Background());
    cancel();
    auto served = serve(newServer(), robotContext(ctx));
    EXPECT_EQ(await(served, "Serve"), ServeResult(false, common::ErrCanceled()));
  }
}

TEST_F(ReverseTunnel, DuplicateStreamIdEndsTheTunnelsCall) {
  svc_->stream = [](tunnel::ServerStream& s) { return s.Context()->Wait(); };
  auto server = newServer();
  auto served = serve(server);
  auto peer = endpoint_.next();
  peer->write({newStream(4, "test.Svc/Bidi", 0), newStream(4, "test.Svc/Bidi", 0)});
  ServeResult result = await(served, "Serve");
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second.text(), "cannot create stream ID 4: already exists");
  // The robot ends the gRPC call too, so the peer learns of it.
  EXPECT_TRUE(common::testing::eventually([&] { return peer->cancelled(); }));
  peer->end();
}

TEST_F(ReverseTunnel, GracefulStop) {
  auto server = newServer();
  auto served = serve(server);
  auto peer = endpoint_.next();
  // A call that completes shows that the tunnel has been admitted.
  peer->write({newStream(1, "test.Svc/Unary", 0), requestMessage(1, req("x")), halfClose(1)});
  EXPECT_EQ(peer->readUntilClosed(1).back(), "close OK trailers {}");
  auto stopped = std::async(std::launch::async, [server] { server->GracefulStop(); });
  // New calls are refused while the tunnel goes on...
  int64_t id = 1;
  ASSERT_TRUE(common::testing::eventually([&] {
    ++id;
    peer->write({newStream(id, "test.Svc/Unary", 0), halfClose(id)});
    strings frames = peer->readUntilClosed(id);
    return frames.back() == "close 14 \"server is shutting down\"";
  }));
  // ...and so are new tunnels, once their headers have come.
  auto refused = serve(server);
  auto refusedPeer = endpoint_.next();
  EXPECT_EQ(await(refused, "refused Serve").first, false);
  EXPECT_EQ(refusedPeer->read(), std::nullopt);  // the refused tunnel's call ends at once
  refusedPeer->end();
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);  // the running tunnel holds it
  peer->end();
  EXPECT_EQ(await(served, "Serve"), ServeResult(true, common::Error()));
  await(stopped, "GracefulStop");

  auto again = serve(server);
  endpoint_.next()->end();
  ServeResult r = await(again, "Serve after GracefulStop");
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second.code(), 14);
  EXPECT_EQ(r.second.text(), "server is shutting down");
  server->Stop();  // from closing to closed, with nothing to wait for
}

TEST_F(ReverseTunnel, StopHalfClosesEveryTunnel) {
  auto server = newServer();
  auto gate = std::make_shared<latch>();
  auto laterSends = std::make_shared<std::promise<common::Error>>();
  auto laterOnce = std::make_shared<std::once_flag>();
  svc_->stream = [gate, laterSends, laterOnce](tunnel::ServerStream& s) {
    google::protobuf::StringValue in;
    if (common::Error err = s.RecvMsg(in)) return err;
    if (common::Error err = s.SendMsg(in)) return err;
    gate->wait();
    common::Error err = s.SendMsg(in);
    std::call_once(*laterOnce, [&] { laterSends->set_value(err); });
    return err;
  };
  auto servedA = serve(server);
  auto peerA = endpoint_.next();
  auto servedB = serve(server);
  auto peerB = endpoint_.next();
  for (auto& peer : {peerA, peerB}) {
    peer->write({newStream(1, "test.Svc/Bidi", 0), requestMessage(1, req("a"))});
    EXPECT_EQ(describe(*peer->read()), "headers {}");
    EXPECT_EQ(describe(*peer->read()), "message 3 '\\x0a\\x01a'");
  }
  auto stopped = std::async(std::launch::async, [server] { server->Stop(); });
  // Both tunnels are half-closed: the peers read to the end.
  EXPECT_EQ(peerA->read(), std::nullopt);
  EXPECT_EQ(peerB->read(), std::nullopt);
  // A send after the half-close fails with end-of-stream.
  gate->open();
  auto later = laterSends->get_future();
  EXPECT_EQ(await(later, "a send after Stop"), common::ErrEOF());
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);  // the Serve calls still run
  peerA->end();
  peerB->end();
  EXPECT_EQ(await(servedA, "Serve A"), ServeResult(true, common::Error()));
  EXPECT_EQ(await(servedB, "Serve B"), ServeResult(true, common::Error()));
  await(stopped, "Stop");
  server->Stop();          // again: only waits
  server->GracefulStop();  // after Stop: only waits
}

TEST_F(ReverseTunnel, APeerThatStopsReading) {
  // A call streams responses into a peer that reads nothing, while the peer
  // keeps opening calls that must be refused. Once the caller's context
  // ends, every blocked send returns and Serve comes back.
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto last = std::make_shared<std::promise<common::Error>>();
  svc_->stream = [sent, last](tunnel::ServerStream& s) {
    google::protobuf::StringValue in;
    if (common::Error err = s.RecvMsg(in)) return err;
    in.set_value(std::string(64 * 1024, 'v'));
    common::Error err;
    while (!(err = s.SendMsg(in))) ++*sent;
    last->set_value(err);
    return err;
  };
  auto [ctx, cancel] = common::WithCancel(common::Background());
  auto server = newServer();
  auto served = serve(server, robotContext(ctx));
  auto peer = endpoint_.next();
  peer->write({newStream(1, "test.Svc/Download", 0), requestMessage(1, req("go")), halfClose(1)});
  for (int64_t id = 2; id < 2000; ++id) peer->write(newStream(id, "no.Such/Method", 0));
  ASSERT_TRUE(common::testing::eventually([&] { return *sent >= 4; }));
  cancel();
  EXPECT_EQ(await(served, "Serve"), ServeResult(true, common::ErrCanceled()));
  auto f = last->get_future();
  EXPECT_EQ(await(f, "the blocked send"), common::ErrEOF());
  peer->end();
}

TEST_F(ReverseTunnel, ReflectionThroughTheTunnel) {
  auto server = newServer();
  auto served = serve(server);
  auto peer = endpoint_.next();
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  const std::string bytes = req.SerializeAsString();
  peer->write({newStream(2, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", 1), requestMessage(2, bytes),
               halfClose(2)});
  std::string response;
  strings frames;
  while (auto f = peer->read()) {
    frames.push_back(describe(*f));
    if (f->has_response_message()) response = f->response_message().data();
    if (f->has_close_stream()) break;
  }
  EXPECT_EQ(frames.back(), "close OK trailers {}");
  grpc::reflection::v1::ServerReflectionResponse resp;
  ASSERT_TRUE(resp.ParseFromString(response));
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection", "test.Svc"}));
  peer->end();
  await(served, "Serve");
}

TEST_F(ReverseTunnel, StreamWrapper) {
  endpoint_.setHeaders({{"tunnel-negotiate", "on"}, {"x-peer", "cloud"}});
  auto cc = std::make_unique<grpc::ClientContext>();
  auto wrapper = std::make_shared<tunnel::threadSafeOpenReverseTunnelClient>(
      common::Background(), std::move(cc), [this](grpc::ClientContext* c) { return stub_->OpenReverseTunnel(c); });
  auto header = wrapper->Header();
  ASSERT_TRUE(header.ok());
  EXPECT_EQ((*header)["x-peer"], std::vector<std::string>{"cloud"});
  auto peer = endpoint_.next();

  ServerToClient frame;
  frame.set_stream_id(3);
  frame.set_window_update(1);
  EXPECT_FALSE(wrapper->Send(frame));
  EXPECT_EQ(describe(*peer->read()), "window 1");
  EXPECT_FALSE(wrapper->CloseSend());
  EXPECT_EQ(peer->read(), std::nullopt);
  EXPECT_EQ(wrapper->Send(frame), common::ErrEOF());
  EXPECT_EQ(wrapper->SendMsg(frame), common::ErrEOF());
  EXPECT_FALSE(wrapper->CloseSend());  // once is enough: nothing happens

  // Receiving goes on after the half-close.
  EXPECT_TRUE(peer->write(cancelFrame(8)));
  ClientToServer in;
  EXPECT_FALSE(wrapper->RecvMsg(in));
  EXPECT_EQ(in.stream_id(), 8);
  peer->end(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "done here"));
  auto got = wrapper->Recv();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), 9);
  EXPECT_EQ(got.error().text(), "done here");
  EXPECT_EQ(wrapper->Recv().error(), got.error());  // sticky
}

}  // namespace
}  // namespace tunneltest
