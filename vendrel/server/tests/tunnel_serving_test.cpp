// The relay service and server reflection served through a real reverse
// tunnel: the robot's ReverseTunnelServer opens it over TLS (a throw-away CA)
// to the stand-in cloud's tunnel endpoint, and the cloud's side of the tunnel
// (tools/cloud-sim) makes the calls, frame by frame where the frames matter.
// Every refusal and every status with which the tunnel ends a call is seen
// here as the peer sees it. A small service beside `vendrel.Vendrel` drives
// the headers, trailers and the one-response rule, which the relay's own
// handlers never touch.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud/vendrel.grpc.pb.h"
#include "common/testing/eventually.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "reverse-tunnel/call_context.h"
#include "reverse-tunnel/introspection.h"
#include "reverse-tunnel/reflection/reflection.h"
#include "reverse-tunnel/reverse_server.h"
#include "common/testing/files.h"
#include "common/testing/grpc_lifetime.h"
#include "common/testing/tls.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "tools/cloud-sim/frames.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/server/server.h"

namespace {

// gRPC stays up until the process exits (see common/testing/grpc_lifetime.h).
[[maybe_unused]] const bool grpcHeld = (common::testing::HoldGrpcUntilExit(), true);

using namespace std::chrono_literals;
using cloudsim::CallOptions;
using cloudsim::CancelFrame;
using cloudsim::HalfCloseFrame;
using cloudsim::MoreRequestDataFrame;
using cloudsim::NewStreamFrame;
using cloudsim::NoKindFrame;
using cloudsim::RequestMessageFrame;
using common::Metadata;
using tunnel::v1::ClientToServer;
using tunnel::v1::ServerToClient;
using ServeResult = std::pair<bool, common::Error>;

// Generous bound on anything that must end; never a verdict on speed.
constexpr auto kMustEnd = std::chrono::seconds(20);

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(kMustEnd) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << kMustEnd.count() << " s";
    std::_Exit(1);  // a hung robot would hang the whole suite
  }
  return f.get();
}

// Serve's result as text: "started", "not started: 14 server is shutting down".
std::string show(const ServeResult& r) {
  std::string s = r.first ? "started" : "not started";
  if (r.second) s += ": " + std::to_string(r.second.code().value_or(-1)) + " " + r.second.text();
  return s;
}

std::string endPullReq() {
  vendrel::EndPullReq req;
  req.mutable_token()->set_uuid(std::string(16, '\x5a'));
  return req.SerializeAsString();
}

std::string startPullReq(const std::string& url) {
  vendrel::StartPullReq req;
  req.set_url(url);
  req.mutable_token()->set_uuid(std::string(16, '\x5a'));
  return req.SerializeAsString();
}

std::string text(const std::string& s) {
  google::protobuf::StringValue v;
  v.set_value(s);
  return v.SerializeAsString();
}

// ------------------------------------------------------------ frames

// The robot's frames of one call as short texts: "headers {k=[v]}",
// "message 20/20", "more 7", "window 16384", "close 3: text trailers {}".
std::string describe(const tunnel::v1::Metadata& md) {
  std::string s = "{";
  for (const auto& [k, v] : Metadata(cloudsim::MetadataFromFrame(md))) {
    if (s.size() > 1) s += " ";
    s += k + "=[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    s += "]";
  }
  return s + "}";
}
std::string describe(const ServerToClient& f) {
  switch (f.frame_case()) {
    case ServerToClient::kResponseHeaders: return "headers " + describe(f.response_headers());
    case ServerToClient::kResponseMessage:
      return "message " + std::to_string(f.response_message().data().size()) + "/" +
             std::to_string(f.response_message().size());
    case ServerToClient::kMoreResponseData: return "more " + std::to_string(f.more_response_data().size());
    case ServerToClient::kWindowUpdate: return "window " + std::to_string(f.window_update());
    case ServerToClient::kCloseStream: {
      const auto& cs = f.close_stream();
      std::string s = cs.has_status() ? "close " + std::to_string(cs.status().code()) + ": " + cs.status().message()
                                      : std::string("close OK");
      return s + (cs.has_response_trailers() ? " trailers " + describe(cs.response_trailers()) : "");
    }
    default: return "frame " + std::to_string(f.frame_case());
  }
}

// A message whose encoding would be 2^32 bytes, one more than a tunnel
// message may hold; it is refused before anything encodes it.
class oversizedMessage final : public google::protobuf::Message {
 public:
  google::protobuf::Message* New(google::protobuf::Arena*) const override { return new oversizedMessage; }
  size_t ByteSizeLong() const override { return size_t{1} << 32; }
  int GetCachedSize() const override { return 0; }
  google::protobuf::Metadata GetMetadata() const override {
    return google::protobuf::Empty::default_instance().GetMetadata();
  }
};

// ------------------------------------------------------- test service

// test.Calls: what the relay's handlers never do with their call.
class callsService final : public tunnel::ServiceImpl {
 public:
  // The context of the last Headers call, kept past its end.
  std::mutex mu;
  common::ContextPtr lastContext;
};

using unaryResult = common::Result<std::unique_ptr<google::protobuf::Message>>;

unaryResult echoOnce(const tunnel::Decoder& decode) {
  auto in = std::make_unique<google::protobuf::StringValue>();
  if (common::Error err = decode(*in)) return err;
  return std::unique_ptr<google::protobuf::Message>(std::move(in));
}

const tunnel::ServiceDesc& callsDesc() {
  static const tunnel::ServiceDesc desc{
      "test.Calls",
      &tunnel::Implements<callsService>,
      {
          // Sets headers and trailers through the call and its context;
          // the header "method" carries the call's method name.
          {"Headers",
           [](tunnel::ServiceImpl& impl, const common::ContextPtr& ctx, const tunnel::Decoder& decode) -> unaryResult {
             {
               auto& svc = dynamic_cast<callsService&>(impl);
               std::lock_guard<std::mutex> lock(svc.mu);
               svc.lastContext = ctx;
             }
             for (const Metadata& md : {Metadata{{"k", {"x"}}}, Metadata{{"k", {"y"}}},
                                        Metadata{{"method", {tunnel::Method(ctx).value_or("none")}}}}) {
               if (common::Error err = tunnel::SetHeader(ctx, md)) return err;
             }
             if (common::Error err = tunnel::SetTrailer(ctx, {{"t", {"1"}}})) return err;
             if (common::Error err = tunnel::SetTrailer(ctx, {{"t", {"2"}}})) return err;
             return echoOnce(decode);
           }},
          {"Panic",
           [](tunnel::ServiceImpl&, const common::ContextPtr&, const tunnel::Decoder& decode) -> unaryResult {
             if (common::Error err = decode(*std::make_unique<google::protobuf::StringValue>())) return err;
             throw std::runtime_error("handler fault");
           }},
      },
      {
          {"Echo",
           [](tunnel::ServiceImpl&, tunnel::ServerStream& s) -> common::Error {
             for (;;) {
               google::protobuf::StringValue in;
               common::Error err = s.RecvMsg(in);
               if (err == common::ErrEOF()) return {};
               if (err) return err;
               if ((err = s.SendMsg(in))) return err;
             }
           },
           true, true},
          // Sends its headers, then tries to change them.
          {"HeadersTwice",
           [](tunnel::ServiceImpl&, tunnel::ServerStream& s) -> common::Error {
             if (common::Error err = s.SendHeader({{"a", {"1"}}})) return err;
             return s.SetHeader({{"b", {"2"}}});
           },
           true, true},
          // Answers twice on a method that answers once.
          {"Upload",
           [](tunnel::ServiceImpl&, tunnel::ServerStream& s) -> common::Error {
             google::protobuf::StringValue v;
             v.set_value("one");
             if (common::Error err = s.SendMsg(v)) return err;
             return s.SendMsg(v);
           },
           false, true},
          {"Oversized",
           [](tunnel::ServiceImpl&, tunnel::ServerStream& s) -> common::Error { return s.SendMsg(oversizedMessage()); },
           true, true},
      },
      "test/calls.proto",
  };
  return desc;
}

// ------------------------------------------------------------ fixture

// One stand-in cloud (TLS, with the tunnel endpoint and a forwarding port)
// for the suite; each test gets a new robot tunnel server and its tunnel.
class TunnelServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pull::InitRelay();
    certs_ = new common::testing::TestCerts();
    sim_ = new cloudsim::CloudSim(cloudsim::Options{.certFile = certs_->certFile(),
                                                    .keyFile = certs_->keyFile(),
                                                    .tunnel = true,
                                                    .forwardListen = "127.0.0.1:0"});
    ASSERT_FALSE(sim_->Start()) << "cloud-sim did not start";
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = common::testing::ReadFile(certs_->caFile());
    // Not "localhost", which also resolves to ::1 where nothing listens (see
    // the robot's dial in the cloud-sim tests).
    auto channel = grpc::CreateChannel(sim_->addr(), grpc::SslCredentials(ssl));
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kMustEnd));
    stub_ = new std::shared_ptr<tunnel::TunnelServiceClient>(tunnel::NewTunnelServiceClient(channel));
  }
  static void TearDownTestSuite() {
    delete stub_;
    delete sim_;
    delete certs_;
  }

  void SetUp() override {
    calls_ = std::make_shared<callsService>();
    server_ = newServer();
    served_ = serve(server_);
    t_ = sim_->tunnels().WaitTunnel();
    ASSERT_NE(t_, nullptr) << "the robot's tunnel did not arrive";
  }
  void TearDown() override {
    if (t_ != nullptr) t_->End();
    if (served_.valid()) await(served_);
    // Calls outlive their tunnel only until their handlers return.
    EXPECT_TRUE(common::testing::eventually(
        [] { return tunnel::LiveTransportCounts() == tunnel::TransportCounts{}; }, kMustEnd));
  }

  std::shared_ptr<tunnel::ReverseTunnelServer> newServer() {
    auto server = tunnel::NewReverseTunnelServer(*stub_);
    server::RegisterVendrelServer(*server, server::NewServer([] { return pull::Intervals{30, 60, 0}; }));
    tunnel::reflection::Register(server);
    server->RegisterService(&callsDesc(), calls_);
    return server;
  }
  static std::future<ServeResult> serve(const std::shared_ptr<tunnel::ReverseTunnelServer>& server) {
    auto ctx = common::NewOutgoingContext(
        common::Background(),
        {{"hostname", {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}}, {"services", {"{}"}}, {"boardtype", {"BOARD_AI"}}});
    return std::async(std::launch::async, [server, ctx] { return server->Serve(ctx); });
  }

  // Sends `frames` raw, then reads the robot's frames until call `id`
  // closes; returns that call's frames, described. Frames of other calls
  // are kept for later.
  std::vector<std::string> exchange(int64_t id, const std::vector<ClientToServer>& frames) {
    for (const auto& f : frames) EXPECT_FALSE(t_->SendFrame(f));
    return closed(id);
  }
  std::vector<std::string> closed(int64_t id) {
    for (;;) {
      auto& mine = seen_[id];
      if (!mine.empty() && mine.back().rfind("close", 0) == 0) return std::exchange(mine, {});
      auto f = t_->NextFrame(kMustEnd);
      if (!f.ok()) {
        ADD_FAILURE() << "call " << id << " did not close: " << f.error().text();
        return std::exchange(mine, {});
      }
      seen_[f->stream_id()].push_back(describe(*f));
    }
  }
  // The frames of `id` that are not window updates.
  static std::vector<std::string> withoutWindows(std::vector<std::string> frames) {
    std::erase_if(frames, [](const std::string& f) { return f.rfind("window", 0) == 0; });
    return frames;
  }

  static common::testing::TestCerts* certs_;
  static cloudsim::CloudSim* sim_;
  static std::shared_ptr<tunnel::TunnelServiceClient>* stub_;

  std::shared_ptr<callsService> calls_;
  std::shared_ptr<tunnel::ReverseTunnelServer> server_;
  std::future<ServeResult> served_;
  std::shared_ptr<cloudsim::Tunnel> t_;
  std::map<int64_t, std::vector<std::string>> seen_;
};

common::testing::TestCerts* TunnelServing::certs_ = nullptr;
cloudsim::CloudSim* TunnelServing::sim_ = nullptr;
std::shared_ptr<tunnel::TunnelServiceClient>* TunnelServing::stub_ = nullptr;

using strings = std::vector<std::string>;

// --------------------------------------------------------------- tests

TEST_F(TunnelServing, TheRelayServiceAnswersThroughTheTunnel) {
  // The robot opened the tunnel with its metadata and the negotiation, and
  // offered both revisions in its settings.
  EXPECT_EQ(t_->RequestMetadata().at("boardtype"), strings{"BOARD_AI"});
  EXPECT_EQ(t_->RequestMetadata().at("tunnel-negotiate"), strings{"on"});
  auto settings = t_->WaitSettings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->initial_window_size(), 65536u);
  EXPECT_EQ(settings->supported_protocol_revisions_size(), 2);

  for (int revision : {0, 1}) {
    SCOPED_TRACE("revision " + std::to_string(revision));
    // A request that does not decode fails the handler's decoder with an
    // error of no status: the peer hears code 2, and the tunnel serves on.
    auto garbled = t_->Unary({.method = "/vendrel.Vendrel/StartPull", .revision = revision}, "\xff\xff\xff");
    ASSERT_TRUE(garbled.ok()) << garbled.error().text();
    EXPECT_EQ(garbled->code(), 2);
    EXPECT_EQ(garbled->message(), "failed to unmarshal the request message");
    EXPECT_TRUE(garbled->messages.empty());

    auto ended = t_->Unary({.method = "/vendrel.Vendrel/EndPull", .revision = revision}, endPullReq());
    ASSERT_TRUE(ended.ok()) << ended.error().text();
    EXPECT_EQ(ended->status, std::nullopt);
    EXPECT_EQ(ended->messages, strings{vendrel::EndPullResp().SerializeAsString()});
    EXPECT_EQ(ended->headers, Metadata{});
    EXPECT_EQ(ended->trailers, Metadata{});

    // The handler's refusal reaches the peer as the call's status.
    auto started = t_->Unary({.method = "vendrel.Vendrel/StartPull", .revision = revision},
                             startPullReq("http://127.0.0.1/live/x"));
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_EQ(started->code(), 3);
    EXPECT_EQ(started->message(),
              "invalid stream url: stream url must be rtmp, rtmps, rtmpt, rtmpe, rtmpte or rtmpts with a host");
    EXPECT_TRUE(started->messages.empty());
  }
}

TEST_F(TunnelServing, ReflectionDescribesTheRelayService) {
  grpc::reflection::v1::ServerReflectionRequest list, file;
  list.set_list_services("");
  file.set_file_containing_symbol("vendrel.Vendrel");
  auto reply = t_->Streaming({.method = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"},
                             {list.SerializeAsString(), file.SerializeAsString()});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, std::nullopt);
  ASSERT_EQ(reply->messages.size(), 2u);

  grpc::reflection::v1::ServerReflectionResponse listed, described;
  ASSERT_TRUE(listed.ParseFromString(reply->messages[0]));
  strings names;
  for (const auto& s : listed.list_services_response().service()) names.push_back(s.name());
  EXPECT_EQ(names, (strings{"grpc.reflection.v1.ServerReflection", "test.Calls", "vendrel.Vendrel"}));

  ASSERT_TRUE(described.ParseFromString(reply->messages[1]));
  strings files;
  for (const auto& bytes : described.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto fd;
    ASSERT_TRUE(fd.ParseFromString(bytes));
    files.push_back(fd.name());
  }
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front(), "cloud/vendrel.proto");
}

TEST_F(TunnelServing, AnOrdinaryClientReachesTheRobotThroughTheForwardingPort) {
  // The generated clients of both services, over the stand-in cloud's
  // forwarding port, which carries each call into the robot's tunnel.
  auto channel = grpc::CreateChannel(sim_->forwardAddr(), grpc::InsecureChannelCredentials());
  auto vendrelStub = vendrel::Vendrel::NewStub(channel);
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kMustEnd);
    vendrel::EndPullResp resp;
    grpc::Status st = vendrelStub->EndPull(&ctx, vendrel::EndPullReq(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kMustEnd);
    vendrel::StartPullReq req;
    ASSERT_TRUE(req.ParseFromString(startPullReq("rtmp://")));
    vendrel::StartPullResp resp;
    grpc::Status st = vendrelStub->StartPull(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_EQ(st.error_message(),
              "invalid stream url: stream url must be rtmp, rtmps, rtmpt, rtmpe, rtmpte or rtmpts with a host");
  }
  auto reflection = grpc::reflection::v1::ServerReflection::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kMustEnd);
  auto stream = reflection->ServerReflectionInfo(&ctx);
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  ASSERT_TRUE(stream->Write(req));
  grpc::reflection::v1::ServerReflectionResponse resp;
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.list_services_response().service_size(), 3);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(TunnelServing, NewStreamRefusals) {
  // Each refusal is a close_stream with the status alone, and the tunnel
  // goes on.
  struct Case {
    std::string method;
    int revision;
    std::string close;
  } cases[] = {
      {"", 1, "close 3:  is not a well-formed method name"},
      {"vendrel.Vendrel", 1, "close 3: vendrel.Vendrel is not a well-formed method name"},
      {"/vendrel.Vendrel", 1, "close 3: vendrel.Vendrel is not a well-formed method name"},
      {"a/b/c", 1, "close 12: a/b/c not implemented"},
      {"//x", 1, "close 12: /x not implemented"},
      {"/vendrel.Vendrel/Nope", 1, "close 12: vendrel.Vendrel/Nope not implemented"},
      {"/vendrel.vendrel/EndPull", 0, "close 12: vendrel.vendrel/EndPull not implemented"},
      {"/vendrel.Vendrel/EndPull", 2, "close 14: server does not support protocol revision 2"},
      {"/no.Such/Method", 7, "close 14: server does not support protocol revision 7"},
  };
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " revision " + std::to_string(c.revision));
    ++id;
    EXPECT_EQ(exchange(id, {NewStreamFrame(id, c.method, c.revision)}), strings{c.close});
  }
  // Both spellings of a good name reach the handler.
  for (const std::string name : {"/vendrel.Vendrel/EndPull", "vendrel.Vendrel/EndPull"}) {
    ++id;
    EXPECT_EQ(withoutWindows(exchange(id, {NewStreamFrame(id, name), RequestMessageFrame(id, endPullReq()), HalfCloseFrame(id)})),
              (strings{"headers {}", "message 0/0", "close OK trailers {}"}));
  }
}

TEST_F(TunnelServing, RequestFramingAndTheOneRequestRule) {
  const std::string req = endPullReq();  // 20 bytes
  const std::string big(70000, 'z');
  struct Case {
    const char* name;
    std::vector<ClientToServer> (*frames)(int64_t id, const std::string& req, const std::string& big);
    std::string close;
  } cases[] = {
      {"one message in two chunks",
       [](int64_t id, const std::string& r, const std::string&) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, 20, r.substr(0, 4)), MoreRequestDataFrame(id, r.substr(4)), HalfCloseFrame(id)};
       },
       "close OK trailers {}"},
      {"an empty message",
       [](int64_t id, const std::string&, const std::string&) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, 0, ""), HalfCloseFrame(id)};
       },
       "close OK trailers {}"},
      {"no message before the half-close",
       [](int64_t id, const std::string&, const std::string&) -> std::vector<ClientToServer> { return {HalfCloseFrame(id)}; },
       "close 2: EOF trailers {}"},
      {"an envelope before the previous message is complete",
       [](int64_t id, const std::string& r, const std::string&) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, 20, r.substr(0, 4)), RequestMessageFrame(id, r)};
       },
       "close 3: received request message envelope before previous message finished (4/20) trailers {}"},
      {"more data than the envelope announced",
       [](int64_t id, const std::string& r, const std::string&) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, 3, r.substr(0, 5))};
       },
       "close 3: received more data than indicated by request message envelope trailers {}"},
      {"more data after a complete chunk run",
       [](int64_t id, const std::string& r, const std::string&) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, 20, r.substr(0, 10)), MoreRequestDataFrame(id, r.substr(10) + "!")};
       },
       "close 3: received more data than indicated by request message envelope trailers {}"},
      {"data without an envelope",
       [](int64_t id, const std::string& r, const std::string&) -> std::vector<ClientToServer> {
         return {MoreRequestDataFrame(id, r)};
       },
       "close 3: never received envelope for request message trailers {}"},
      {"two requests for a method that takes one",
       [](int64_t id, const std::string& r, const std::string&) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, r), RequestMessageFrame(id, r), HalfCloseFrame(id)};
       },
       "close 3: Already received request for non-client-stream method vendrel.Vendrel/EndPull trailers {}"},
      {"a request that is not the method's message",
       [](int64_t id, const std::string&, const std::string&) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, std::string(5, '\xff')), HalfCloseFrame(id)};
       },
       "close 2: failed to unmarshal the request message trailers {}"},
      {"data beyond the receive window",  // in one frame, so that no read can make room first
       [](int64_t id, const std::string&, const std::string& b) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, b)};
       },
       "close 8: flow control window exceeded trailers {}"},
      {"a frame of no kind",
       [](int64_t id, const std::string&, const std::string&) -> std::vector<ClientToServer> { return {NoKindFrame(id)}; },
       "close 2: protocol error: unrecognized frame type trailers {}"},
      {"a cancel",
       [](int64_t id, const std::string& r, const std::string&) -> std::vector<ClientToServer> {
         return {RequestMessageFrame(id, r), CancelFrame(id)};
       },
       "close 2: context canceled trailers {}"},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    std::vector<ClientToServer> frames{NewStreamFrame(id, "/vendrel.Vendrel/EndPull")};
    for (auto& f : c.frames(id, req, big)) frames.push_back(std::move(f));
    strings got = withoutWindows(exchange(id, frames));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), "headers {}");  // sent before the close when no response was
    EXPECT_EQ(got.back(), c.close);
  }
  // None of it ended the tunnel.
  EXPECT_TRUE(t_->Live());
}

TEST_F(TunnelServing, TheFaultThatEndsACallIsWhatThePeerHears) {
  // The reader finishes the call for the fault it found, which cancels the
  // call's context; the handler, waiting for its request, wakes with
  // "context canceled" and finishes too. However the two meet, the peer
  // hears the fault.
  struct Case {
    const char* name;
    ClientToServer (*fault)(int64_t id);
    std::string close;
  } cases[] = {
      {"a frame of no kind", [](int64_t id) { return NoKindFrame(id); },
       "close 2: protocol error: unrecognized frame type trailers {}"},
      {"data beyond the window", [](int64_t id) { return RequestMessageFrame(id, std::string(65537, 'x')); },
       "close 8: flow control window exceeded trailers {}"},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t first = id + 1;
    for (int i = 0; i < 40; ++i) {
      ++id;
      ASSERT_FALSE(t_->SendFrame(NewStreamFrame(id, "/vendrel.Vendrel/StartPull")));
      ASSERT_FALSE(t_->SendFrame(c.fault(id)));
    }
    for (int64_t i = first; i <= id; ++i) EXPECT_EQ(closed(i).back(), c.close) << "call " << i;
  }
}

TEST_F(TunnelServing, DeadlinesFromTheTimeoutHeader) {
  // Calls that never half-close wait in their decoder until their context
  // ends: by the deadline that "grpc-timeout" gives, or, without one, by the
  // peer's cancel.
  struct Case {
    Metadata headers;
    bool deadline;
  } cases[] = {
      {{{"grpc-timeout", {"50m"}}}, true},
      {{{"grpc-timeout", {"-1S"}}}, true},
      {{{"grpc-timeout", {"+100000u"}}}, true},
      {{{"grpc-timeout", {"1H", "20m"}}}, true},  // the last value counts
      {{{"Grpc-Timeout", {"20m"}}}, false},       // the key is matched exactly
      {{{"grpc-timeout", {"20s"}}}, false},       // not a unit
      {{{"grpc-timeout", {"1.5S"}}}, false},
  };
  std::vector<std::shared_ptr<cloudsim::TunnelCall>> calls;
  for (const Case& c : cases) {
    auto call = t_->OpenCall({.method = "/vendrel.Vendrel/StartPull", .headers = c.headers});
    ASSERT_TRUE(call.ok());
    // A call whose deadline is short or past may be closed by the robot
    // before its request is queued; the others must take it.
    common::Error sent = (*call)->Send(startPullReq("rtmp://127.0.0.1/live/x"));
    if (!c.deadline) {
      ASSERT_FALSE(sent) << sent.text();
    }
    calls.push_back(*call);
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!cases[i].deadline) continue;
    SCOPED_TRACE(::testing::PrintToString(cases[i].headers));
    auto end = calls[i]->Finish();
    ASSERT_TRUE(end.ok()) << end.error().text();
    EXPECT_EQ(end->code(), 2);
    EXPECT_EQ(end->message(), "context deadline exceeded");
  }
  // Every deadline above has passed; the others are still open.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (cases[i].deadline) continue;
    SCOPED_TRACE(::testing::PrintToString(cases[i].headers));
    EXPECT_FALSE(calls[i]->TryFinish().has_value());
    ASSERT_FALSE(calls[i]->Cancel());
    auto end = calls[i]->Finish();
    ASSERT_TRUE(end.ok()) << end.error().text();
    EXPECT_EQ(end->code(), 2);
    EXPECT_EQ(end->message(), "context canceled");
  }
}

TEST_F(TunnelServing, HeadersTrailersAndTheOneResponseRule) {
  struct Case {
    std::string method;
    strings frames;
  } cases[] = {
      // Merged headers before the response, merged trailers with the close.
      {"/test.Calls/Headers",
       {"headers {k=[x,y] method=[test.Calls/Headers]}", "message 4/4", "close OK trailers {t=[1,2]}"}},
      // Headers go out once; changing them afterwards fails, and that ends
      // the call without a second headers frame.
      {"/test.Calls/HeadersTwice", {"headers {a=[1]}", "close 2: already sent headers trailers {}"}},
      {"/test.Calls/Upload",
       {"headers {}", "message 5/5",
        "close 13: Already sent response for non-server-stream method test.Calls/Upload trailers {}"}},
      {"/test.Calls/Oversized",
       {"headers {}",
        "close 8: serialized message is too large: 4294967296 bytes > maximum 4294967295 bytes trailers {}"}},
      {"/test.Calls/Panic", {"headers {}", "close 13: panic trailers {}"}},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ++id;
    EXPECT_EQ(withoutWindows(exchange(id, {NewStreamFrame(id, c.method), RequestMessageFrame(id, text("hi")), HalfCloseFrame(id)})),
              c.frames);
  }
  // Trailers set after the call has finished go nowhere, and say so.
  common::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(calls_->mu);
    ctx = calls_->lastContext;
  }
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(tunnel::SetTrailer(ctx, {{"late", {"1"}}}).text(), "already finished");
  EXPECT_EQ(tunnel::SetHeader(ctx, {{"late", {"1"}}}).text(), "already sent headers");
  EXPECT_EQ(tunnel::SendHeader(ctx, {{"late", {"1"}}}).text(), "already sent headers");
}

TEST_F(TunnelServing, LargeMessagesCrossBothWindows) {
  // 300 kB each way, on a streaming call of each revision: the request is
  // cut within the robot's window and resumed as its updates come back, the
  // response within the peer's.
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  for (int revision : {0, 1}) {
    SCOPED_TRACE("revision " + std::to_string(revision));
    auto reply = t_->Streaming({.method = "/test.Calls/Echo", .revision = revision}, {text(payload), text("end")});
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->status, std::nullopt);
    EXPECT_EQ(reply->messages, (strings{text(payload), text("end")}));
  }
}

TEST_F(TunnelServing, ADuplicateStreamIdEndsTheTunnel) {
  // A call that waits for its request holds id 5; the id of a call that
  // has ended is free again.
  EXPECT_EQ(withoutWindows(exchange(4, {NewStreamFrame(4, "/vendrel.Vendrel/EndPull"), RequestMessageFrame(4, endPullReq()),
                                        HalfCloseFrame(4)})),
            (strings{"headers {}", "message 0/0", "close OK trailers {}"}));
  ASSERT_FALSE(t_->SendFrame(NewStreamFrame(4, "/vendrel.Vendrel/EndPull")));
  ASSERT_FALSE(t_->SendFrame(NewStreamFrame(5, "/vendrel.Vendrel/StartPull")));
  ASSERT_FALSE(t_->SendFrame(NewStreamFrame(5, "/vendrel.Vendrel/EndPull")));
  EXPECT_EQ(show(await(served_)), "started: -1 cannot create stream ID 5: already exists");
  EXPECT_TRUE(t_->WaitEnded());
  EXPECT_EQ(t_->EndReason().text(), "tunnel cancelled");
}

TEST_F(TunnelServing, ClosingRefusesNewCallsAndTunnels) {
  // A call in progress when GracefulStop comes.
  auto running = t_->OpenCall({.method = "/test.Calls/Echo"});
  ASSERT_TRUE(running.ok());
  ASSERT_FALSE((*running)->Send(text("before")));
  ASSERT_EQ((*running)->Recv().value(), text("before"));

  auto stopped = std::async(std::launch::async, [this] { server_->GracefulStop(); });
  // The closing test reads the server's state for each new call.
  ASSERT_TRUE(common::testing::eventually([&] {
    auto reply = t_->Unary({.method = "/vendrel.Vendrel/EndPull"}, endPullReq());
    return reply.ok() && reply->code() == 14;
  }));
  auto refused = t_->Unary({.method = "/vendrel.Vendrel/EndPull"}, endPullReq());
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->message(), "server is shutting down");
  EXPECT_EQ(refused->headers, std::nullopt);  // a refusal carries the status alone

  // The running call goes on; a new tunnel is opened and then refused.
  ASSERT_FALSE((*running)->Send(text("after")));
  EXPECT_EQ((*running)->Recv().value(), text("after"));
  auto again = serve(server_);
  EXPECT_EQ(show(await(again)), "not started: 14 server is shutting down");
  auto refusedTunnel = sim_->tunnels().WaitTunnel();
  ASSERT_NE(refusedTunnel, nullptr);
  EXPECT_TRUE(refusedTunnel->WaitEnded());

  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // waits for the tunnel to end
  ASSERT_FALSE((*running)->HalfClose());
  EXPECT_EQ((*running)->Finish().value().code(), 0);
  t_->End();
  await(stopped);
  EXPECT_EQ(await(served_), ServeResult(true, common::Error()));
}

TEST_F(TunnelServing, StopHalfClosesEveryTunnelAndWaitsForThem) {
  // A second tunnel on the same server; a call on each waits for its
  // second message while Stop runs.
  auto second = serve(server_);
  auto t2 = sim_->tunnels().WaitTunnel();
  ASSERT_NE(t2, nullptr);
  std::vector<std::shared_ptr<cloudsim::TunnelCall>> calls;
  for (auto& t : {t_, t2}) {
    auto call = t->OpenCall({.method = "/test.Calls/Echo"});
    ASSERT_TRUE(call.ok());
    ASSERT_FALSE((*call)->Send(text("first")));
    ASSERT_EQ((*call)->Recv().value(), text("first"));
    calls.push_back(*call);
  }
  server_->Stop();
  // Stop has returned: the robot half-closed both tunnels, and each session
  // has read the end with which the peer answered.
  for (auto& t : {t_, t2}) EXPECT_FALSE(t->Live());
  EXPECT_EQ(await(second), ServeResult(true, common::Error()));
  EXPECT_EQ(await(served_), ServeResult(true, common::Error()));
  for (auto& t : {t_, t2}) {
    EXPECT_TRUE(t->WaitEnded());
    EXPECT_EQ(t->EndReason().text(), "robot closed the tunnel");
  }
  // Their calls could send nothing more: no close_stream reached the peer.
  for (auto& call : calls) EXPECT_EQ(call->Finish().error().code(), 14);
  // Stopping again, or gracefully, only waits.
  server_->Stop();
  server_->GracefulStop();
  auto refused = serve(server_);
  EXPECT_EQ(show(await(refused)), "not started: 14 server is shutting down");
  EXPECT_NE(sim_->tunnels().WaitTunnel(), nullptr);
}

}  // namespace
