// A hostile tunnel peer: seeded random and malformed frame sequences, sent
// with the cloud-sim peer's raw frames into a real ReverseTunnelServer over
// gRPC on 127.0.0.1. Whatever the peer sends, the robot must not crash, must
// answer every new_stream with exactly one close_stream while the tunnel
// lives (a refusal, or the end of the call it opened), must end each call
// with a status that the protocol knows, and must leave no session, call,
// call task or outbox worker behind once the tunnel has ended.
//
// The seed is printed at the start and with every failure; set
// VENDREL_HOSTILE_SEED to replay it (VENDREL_HOSTILE_ROUNDS to run more or
// fewer rounds). The robot's timing still varies between runs, so a replay
// sends the same frames but may see them meet differently.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "reverse-tunnel/introspection.h"
#include "reverse-tunnel/reverse_server.h"
#include "reverse-tunnel/tests/tunnel_fixture.h"
#include "tools/cloud-sim/cloud_sim.h"

namespace tunnel {
void PrintTo(const TransportCounts& c, std::ostream* os) {
  *os << "{sessions " << c.sessions << ", calls " << c.calls << ", call tasks " << c.callTasks
      << ", outbox workers " << c.outboxWorkers << "}";
}
}  // namespace tunnel

namespace tunneltest {
namespace {

using ServeResult = std::pair<bool, common::Error>;

constexpr int kDefaultRounds = 24;
constexpr int kActionsPerRound = 120;
constexpr int64_t kIds = 12;           // stream ids 1..kIds carry the calls
constexpr int64_t kUnknownId = 1000;   // and ids from here on name no call

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Every status with which the robot may end or refuse a call here; the
// texts with placeholders as patterns.
bool knownStatus(int code, const std::string& message) {
  static const std::vector<std::pair<int, std::regex>> known = [] {
    std::vector<std::pair<int, std::regex>> k;
    auto add = [&k](int c, const char* re) { k.emplace_back(c, std::regex(re)); };
    add(2, "context canceled|context deadline exceeded|EOF|protocol error: unrecognized frame type");
    add(2, "failed to unmarshal the request message");
    add(3, R"(received request message envelope before previous message finished \(\d+/\d+\))");
    add(3, "received more data than indicated by request message envelope|never received envelope for request message");
    add(3, "Already received request for non-client-stream method test\\.Svc/(Unary|Download)");
    add(3, "(test\\.Svc)? is not a well-formed method name");
    add(8, "flow control window exceeded");
    add(12, ".* not implemented");
    add(14, "server does not support protocol revision -?\\d+");
    return k;
  }();
  if (code == 0) return message.empty();
  return std::any_of(known.begin(), known.end(),
                     [&](const auto& k) { return k.first == code && std::regex_match(message, k.second); });
}

// Reads every frame that the robot sends on one tunnel, on a thread of its
// own, and counts the close_stream frames of each stream id.
class frameLog {
 public:
  explicit frameLog(std::shared_ptr<cloudsim::Tunnel> t) : tunnel_(std::move(t)), reader_([this] { run(); }) {}
  ~frameLog() {
    stop_ = true;
    reader_.join();
  }

  std::map<int64_t, int> closes() {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  std::vector<std::string> badStatuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return bad_;
  }
  // Waits until the tunnel has ended and every frame it carried is read.
  void waitDrained() {
    if (!common::testing::eventually([this] { return drained_.load(); }, kMustEnd)) hung("the tunnel's last frames");
  }

 private:
  void run() {
    while (!stop_) {
      auto f = tunnel_->NextFrame(std::chrono::milliseconds(20));
      if (!f.ok()) {
        if (f.error().code() == 14) break;  // the tunnel has ended and nothing is left
        continue;
      }
      if (!f->has_close_stream()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      ++closes_[f->stream_id()];
      const auto& st = f->close_stream().status();
      if (!knownStatus(st.code(), st.message())) {
        bad_.push_back("stream " + std::to_string(f->stream_id()) + ": code " + std::to_string(st.code()) + " \"" +
                       st.message() + "\"");
      }
    }
    drained_ = true;
  }

  const std::shared_ptr<cloudsim::Tunnel> tunnel_;
  std::mutex mu_;
  std::map<int64_t, int> closes_;
  std::vector<std::string> bad_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drained_{false};
  std::thread reader_;
};

// The peer: sends a seeded sequence of frames, most of them wrong, and keeps
// just enough of a model to know which stream ids are certainly free (so
// that reusing one opens a new call) and how many new_stream frames each id
// was sent.
class hostilePeer {
 public:
  hostilePeer(cloudsim::Tunnel& t, uint64_t seed) : t_(t), rng_(seed) {}

  void run(int actions) {
    for (int i = 0; i < actions; ++i) step();
    t_.ResumeReading();
    // Whatever is still open ends now; a cancel for an id with no call is
    // ignored by the robot.
    for (int64_t id = 1; id <= kIds; ++id) send(cancelFrame(id));
  }

  const std::map<int64_t, int>& newStreams() const { return newStreams_; }
  // Ids that a new_stream named while a call may still have held them.
  const std::set<int64_t>& reusedOpenIds() const { return reusedOpen_; }
  // Whether a frame went out that the robot cannot decode.
  bool sentUndecodable() const { return undecodable_; }

 private:
  struct idState {
    bool open = false;  // a call may be running under the id
  };

  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  template <class T>
  const T& oneOf(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }
  std::string printable(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(' ' + below(95));
    return s;
  }
  int64_t anyId() { return 1 + static_cast<int64_t>(below(kIds)); }
  int64_t freeId() {
    std::vector<int64_t> free;
    for (int64_t id = 1; id <= kIds; ++id) {
      if (!ids_[id].open) free.push_back(id);
    }
    return free.empty() ? 0 : oneOf(free);
  }
  int64_t openId() {
    std::vector<int64_t> open;
    for (int64_t id = 1; id <= kIds; ++id) {
      if (ids_[id].open) open.push_back(id);
    }
    return open.empty() ? anyId() : oneOf(open);
  }

  void send(ClientToServer f) { (void)t_.SendFrame(std::move(f)); }

  void openCall(int64_t id) {
    static const std::vector<std::string> methods = {
        "/test.Svc/Unary", "test.Svc/Bidi", "/test.Svc/Upload", "/test.Svc/Download", "/test.Svc/Unary",
        "test.Svc/Bidi",   "",              "test.Svc",         "/no.Such/Method",    "//x",
    };
    static const std::vector<int> revisions = {0, 1, 1, 1, 1, 2, -3};
    static const std::vector<uint32_t> windows = {0, 100, 16384, 65536, 65536, 0x7fffffff};
    static const std::vector<std::string> timeouts = {"", "", "", "1m", "20m", "0S", "-1S", "7x", "1S"};
    const std::string& method = oneOf(methods);
    const int revision = oneOf(revisions);
    std::optional<common::Metadata> headers;
    if (const std::string& timeout = oneOf(timeouts); !timeout.empty()) headers = common::Metadata{{"grpc-timeout", {timeout}}};
    if (below(4) == 0) headers = common::Metadata{{"x-junk", {printable(below(64))}}};
    if (below(150) == 0) {  // not UTF-8: the frame does not decode and the tunnel ends
      headers = common::Metadata{{"x-bytes", {"\xff" + bytes(below(8))}}};
      undecodable_ = true;
    }
    send(newStream(id, method, revision, oneOf(windows), headers));
    ++newStreams_[id];
    // The robot looks at the revision, then at the id in use, then at the
    // method.
    if (revision != 0 && revision != 1) return;
    if (ids_[id].open) reusedOpen_.insert(id);
    if (method.find("test.Svc/") != std::string::npos) ids_[id].open = true;
  }

  // A request message cut into chunks of random length.
  void wholeMessage(int64_t id, size_t n) {
    const std::string data = bytes(n);
    size_t off = 0;
    do {
      const size_t chunk = std::min<size_t>(data.size() - off, 1 + below(20000));
      if (off == 0) {
        send(requestMessage(id, static_cast<uint32_t>(n), data.substr(0, chunk)));
      } else {
        send(moreRequestData(id, data.substr(off, chunk)));
      }
      off += chunk;
    } while (off < data.size());
  }

  void step() {
    switch (below(20)) {
      case 0:
      case 1:
      case 2:
        if (int64_t id = freeId()) openCall(id);
        return;
      case 3:
      case 4:
        wholeMessage(openId(), below(3) == 0 ? below(70000) : below(200));
        if (below(2) == 0) send(halfClose(openId()));
        return;
      case 5:  // an envelope whose size disagrees with its data
        send(requestMessage(openId(), static_cast<uint32_t>(below(100)), bytes(below(200))));
        return;
      case 6:  // data without an envelope, or more than announced
        send(moreRequestData(openId(), bytes(below(3000))));
        return;
      case 7:  // envelopes interleaved
        send(requestMessage(openId(), 100, bytes(10)));
        send(requestMessage(openId(), 50, bytes(5)));
        return;
      case 8:
        send(halfClose(openId()));
        return;
      case 9: {
        const int64_t id = anyId();
        send(cancelFrame(id));
        ids_[id].open = false;
        return;
      }
      case 10:
        send(windowUpdate(openId(), oneOf(std::vector<uint32_t>{0, 1, 16384, 65536, 0xffffffffu})));
        return;
      case 11: {  // a frame of no kind, or of a kind that the schema does not know
        const int64_t id = anyId();
        ClientToServer f = noKind(id);
        if (below(2) == 0) f.GetReflection()->MutableUnknownFields(&f)->AddVarint(8 + below(20), below(1000));
        send(std::move(f));
        ids_[id].open = false;
        return;
      }
      case 12: {  // frames for ids that name no call
        const int64_t id = kUnknownId + static_cast<int64_t>(below(4));
        switch (below(5)) {
          case 0: send(requestMessage(id, bytes(below(100)))); break;
          case 1: send(moreRequestData(id, bytes(below(100)))); break;
          case 2: send(halfClose(id)); break;
          case 3: send(cancelFrame(id)); break;
          default: send(windowUpdate(id, static_cast<uint32_t>(below(100000)))); break;
        }
        return;
      }
      case 13: {  // data beyond the receive window, without waiting for updates
        const int64_t id = openId();
        send(requestMessage(id, 0xffffffffu, bytes(16384)));
        for (int i = 0; i < 4; ++i) send(moreRequestData(id, bytes(16384)));
        return;
      }
      case 14:  // a huge announced size with little data behind it
        send(requestMessage(openId(), 0xffffffffu - static_cast<uint32_t>(below(3)), bytes(below(1000))));
        return;
      case 15:  // a peer that stops reading for a while
        if (below(2) == 0) {
          t_.PauseReading();
        } else {
          t_.ResumeReading();
        }
        return;
      case 16:
        std::this_thread::sleep_for(std::chrono::microseconds(below(2000)));
        return;
      case 17:  // frames after a cancel, for a call that has ended
        if (int64_t id = freeId()) {
          send(requestMessage(id, bytes(below(50))));
          send(halfClose(id));
          send(windowUpdate(id, 10));
        }
        return;
      case 18:  // a well-formed call from start to end
        if (int64_t id = freeId()) {
          openCall(id);
          wholeMessage(id, below(40000));
          send(halfClose(id));
        }
        return;
      default:
        if (below(24) == 0) {  // an id reused while its call may still run: the tunnel may end
          const int64_t id = openId();
          if (ids_[id].open) openCall(id);
        }
        return;
    }
  }

  cloudsim::Tunnel& t_;
  std::mt19937_64 rng_;
  std::map<int64_t, idState> ids_;
  std::map<int64_t, int> newStreams_;
  std::set<int64_t> reusedOpen_;
  bool undecodable_ = false;
};

class HostilePeer : public cloudTunnelTest {
 protected:
  // One tunnel, one seeded sequence, and every check on what it left.
  void round(uint64_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with VENDREL_HOSTILE_SEED=" + std::to_string(seed) +
                 " VENDREL_HOSTILE_ROUNDS=1)");
    auto server = tunnel::NewReverseTunnelServer(stub_);
    server->RegisterService(&testServiceDesc(), svc_);
    auto ctx = common::NewOutgoingContext(common::Background(), {{"hostname", {"hostile-peer-test"}}});
    auto served = std::async(std::launch::async, [server, ctx] { return server->Serve(ctx); });
    auto t = sim_->tunnels().WaitTunnel();
    ASSERT_NE(t, nullptr) << "the robot's tunnel did not arrive";
    struct endTunnel {
      cloudsim::Tunnel& t;
      ~endTunnel() { t.End(); }  // also when a check gives up early: Serve must return
    } ender{*t};
    frameLog log(t);

    hostilePeer peer(*t, seed);
    peer.run(kActionsPerRound);

    // While the tunnel lives, every new_stream gets its one close_stream.
    auto balanced = [&] { return log.closes() == peer.newStreams(); };
    const bool settled = common::testing::eventually([&] { return balanced() || !t->Live(); }, kMustEnd);
    ASSERT_TRUE(settled) << "calls without their close_stream: " << ::testing::PrintToString(log.closes())
                         << " for new_stream frames " << ::testing::PrintToString(peer.newStreams());
    const bool endedByRobot = !balanced();
    endedEarly_ += endedByRobot;
    t->End();
    const ServeResult result = await(served, "Serve");
    log.waitDrained();

    if (endedByRobot) {
      // Only an id reused while its call was still running, or a frame that
      // does not decode, ends a tunnel.
      ASSERT_TRUE(result.first);
      const std::string& text = result.second.text();
      std::smatch m;
      if (std::regex_match(text, m, std::regex(R"(cannot create stream ID (\d+): already exists)"))) {
        EXPECT_EQ(peer.reusedOpenIds().count(std::stoll(m[1])), 1u) << text;
      } else {
        EXPECT_TRUE(peer.sentUndecodable()) << "the tunnel ended with \"" << text << "\"";
        EXPECT_EQ(result.second.code(), 13) << text;
      }
      for (const auto& [id, n] : log.closes()) EXPECT_LE(n, peer.newStreams().at(id)) << "stream " << id;
    } else {
      EXPECT_EQ(result, ServeResult(true, common::Error()));
      EXPECT_EQ(log.closes(), peer.newStreams());
    }
    EXPECT_EQ(log.badStatuses(), std::vector<std::string>{});

    // Nothing outlives the tunnel: every call has finished and every task
    // has returned.
    EXPECT_TRUE(common::testing::eventually([] { return tunnel::LiveTransportCounts() == tunnel::TransportCounts{}; },
                                            kMustEnd))
        << ::testing::PrintToString(tunnel::LiveTransportCounts());
  }

  int endedEarly_ = 0;  // rounds whose tunnel the robot ended
};

TEST_F(HostilePeer, RandomAndMalformedFramesNeverBreakTheRobot) {
  ASSERT_TRUE(common::testing::eventually([] { return tunnel::LiveTransportCounts() == tunnel::TransportCounts{}; },
                                          kMustEnd));
  const uint64_t seed = envNumber("VENDREL_HOSTILE_SEED", std::random_device{}());
  const int rounds = static_cast<int>(envNumber("VENDREL_HOSTILE_ROUNDS", kDefaultRounds));
  std::fprintf(stderr, "hostile peer: seed %llu, %d rounds\n", static_cast<unsigned long long>(seed), rounds);
  for (int i = 0; i < rounds && !HasFailure(); ++i) round(seed + static_cast<uint64_t>(i));
  std::fprintf(stderr, "hostile peer: the robot ended %d of the tunnels for a reused id or a frame it cannot decode\n",
               endedEarly_);
}

}  // namespace
}  // namespace tunneltest
