// The opened tunnel at its edges, against the stand-in cloud's tunnel
// endpoint on 127.0.0.1: frames that do not decode, a peer that refuses the
// tunnel before it sends any header, and the tunnel's headers and trailers
// asked for while a receive waits.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "reverse-tunnel/reverse_server.h"
#include "reverse-tunnel/tests/tunnel_fixture.h"
#include "tools/cloud-sim/cloud_sim.h"

namespace tunneltest {
namespace {

using ServeResult = std::pair<bool, common::Error>;

constexpr char kUndecodable[] = "failed to unmarshal a tunnel frame from the peer";

// A new_stream frame on `id` that the robot cannot decode: the method name
// of a frame must be UTF-8.
ClientToServer undecodable(int64_t id) { return newStream(id, "/test.Svc/\xff\xfe", 1); }

class TunnelClient : public cloudTunnelTest {
 protected:
  std::shared_ptr<tunnel::ReverseTunnelServer> newServer() {
    auto server = tunnel::NewReverseTunnelServer(stub_);
    server->RegisterService(&testServiceDesc(), svc_);
    return server;
  }

  static std::future<ServeResult> serve(const std::shared_ptr<tunnel::ReverseTunnelServer>& server) {
    return std::async(std::launch::async, [server] { return server->Serve(common::Background()); });
  }

  std::shared_ptr<cloudsim::Tunnel> waitTunnel() {
    auto t = sim_->tunnels().WaitTunnel(kMustEnd);
    if (t == nullptr) hung("the robot's tunnel");
    return t;
  }
};

TEST_F(TunnelClient, AFrameThatDoesNotDecodeEndsTheTunnelAtOnce) {
  // Whatever stream id the broken frame carries, the robot ends the tunnel
  // itself: the peer never ends it here, and nothing that sends on the
  // tunnel is left waiting for the peer.
  constexpr int64_t kLive = 5;
  const int64_t ids[] = {0, 1, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), kLive};
  for (int64_t id : ids) {
    SCOPED_TRACE("stream id " + std::to_string(id));
    // A call that runs until its context ends.
    auto entered = std::make_shared<latch>();
    auto callEnded = std::make_shared<std::promise<common::Error>>();
    svc_ = std::make_shared<testService>();
    svc_->stream = [entered, callEnded](tunnel::ServerStream& s) {
      entered->open();
      common::Error err = s.Context()->Wait();
      callEnded->set_value(err);
      return err;
    };
    auto server = newServer();
    auto served = serve(server);
    auto t = waitTunnel();
    ASSERT_FALSE(t->SendFrame(newStream(kLive, "/test.Svc/Bidi", 1)));
    entered->wait();

    ASSERT_FALSE(t->SendFrame(undecodable(id)));
    ServeResult result = await(served, "Serve");
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second.code(), 13);
    EXPECT_EQ(result.second.text(), kUndecodable);
    EXPECT_TRUE(t->WaitEnded(kMustEnd)) << "the robot did not end the tunnel's call";
    auto call = callEnded->get_future();
    EXPECT_EQ(await(call, "the running call"), common::ErrCanceled());
    // Stop half-closes every tunnel and waits for every Serve: neither may
    // wait for a peer that ends nothing.
    auto stopped = std::async(std::launch::async, [server] { server->Stop(); });
    await(stopped, "Stop");
  }
}

TEST_F(TunnelClient, APeerThatRefusesTheTunnelBeforeItsHeaders) {
  // The wait for the headers fails with the peer's own status, before the
  // tunnel is admitted, whatever state the server is in.
  const grpc::Status refused(grpc::StatusCode::PERMISSION_DENIED, "robot unknown");
  struct Case {
    const char* name;
    std::function<void(tunnel::ReverseTunnelServer&)> before;
    grpc::Status status;
    ServeResult expected;
  } cases[] = {
      {"running", [](tunnel::ReverseTunnelServer&) {}, refused,
       {false, common::Error::WithCode(7, "robot unknown")}},
      {"stopped", [](tunnel::ReverseTunnelServer& s) { s.Stop(); }, refused,
       {false, common::Error::WithCode(7, "robot unknown")}},
      {"gracefully stopped", [](tunnel::ReverseTunnelServer& s) { s.GracefulStop(); }, refused,
       {false, common::Error::WithCode(7, "robot unknown")}},
      {"status OK", [](tunnel::ReverseTunnelServer&) {}, grpc::Status::OK, {false, common::ErrEOF()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->tunnels().SetRefusal(c.status);
    auto server = newServer();
    c.before(*server);
    auto served = serve(server);
    ServeResult result = await(served, "Serve");
    EXPECT_EQ(result.first, c.expected.first);
    EXPECT_EQ(result.second.code(), c.expected.second.code());
    EXPECT_EQ(result.second.text(), c.expected.second.text());
    if (c.expected.second == common::ErrEOF()) {
      EXPECT_EQ(result.second, common::ErrEOF());
    }
    // Nothing was admitted: a Stop has no Serve to wait for.
    auto stopped = std::async(std::launch::async, [server] { server->Stop(); });
    await(stopped, "Stop");
  }
  EXPECT_TRUE(sim_->tunnels().Tunnels().empty());

  // Accepted again, the next tunnel serves.
  sim_->tunnels().SetRefusal(std::nullopt);
  auto server = newServer();
  auto served = serve(server);
  auto t = waitTunnel();
  auto reply = t->Unary({.method = "/test.Svc/Unary"}, req("again"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->code(), 0) << reply->message();
  t->End();
  EXPECT_EQ(await(served, "Serve"), ServeResult(true, common::Error()));
}

TEST_F(TunnelClient, HeadersAndTrailersWhileAReceiveWaits) {
  sim_->tunnels().SetNegotiate({"on", "later"});
  auto wrapper = std::make_shared<tunnel::threadSafeOpenReverseTunnelClient>(
      common::Background(), std::make_unique<grpc::ClientContext>(),
      [this](grpc::ClientContext* cc) { return stub_->OpenReverseTunnel(cc); });
  auto t = waitTunnel();
  // A receive that waits: nothing comes until the peer ends the tunnel.
  auto received = std::async(std::launch::async, [wrapper] { return wrapper->Recv(); });
  // Asked again and again, so that most of the asking happens while the
  // receive is inside; each answer comes at once all the same.
  auto asked = std::async(std::launch::async, [wrapper] {
    common::Result<common::Metadata> header = common::Error::New("never asked");
    common::Metadata trailer;
    for (int i = 0; i < 100; ++i) {
      header = wrapper->Header();
      trailer = wrapper->Trailer();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::make_pair(header, trailer);
  });
  auto [header, trailer] = await(asked, "Header and Trailer beside a waiting Recv");
  ASSERT_TRUE(header.ok()) << header.error().text();
  EXPECT_EQ((*header)["tunnel-negotiate"], (std::vector<std::string>{"on", "later"}));
  EXPECT_TRUE(trailer.empty());
  EXPECT_EQ(received.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  t->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "endpoint restarting"));
  auto got = await(received, "Recv once the peer ended the tunnel");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), 14);
  EXPECT_EQ(got.error().text(), "endpoint restarting");
  // The headers stay readable after the end.
  auto again = wrapper->Header();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *header);
}

}  // namespace
}  // namespace tunneltest
