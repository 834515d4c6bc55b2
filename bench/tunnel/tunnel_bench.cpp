// Tunnel benchmark: the reverse tunnel against direct gRPC, both on
// 127.0.0.1, in one run. The robot's ReverseTunnelServer serves through a
// tunnel that it opens to the stand-in cloud (tools/cloud-sim); the cloud's
// side of the tunnel makes the calls, over its real gRPC connection.
//
// 1. Latency: EndPull calls (a 20-byte request, the size of a StartPull's
//    token part; the call is harmless) one after another through the tunnel,
//    against the same calls from the generated client on a direct channel to
//    the relay service's own gRPC server. Median and p99. Goal: the tunnel
//    at most 1.5x the direct call.
// 2. Throughput: one 64 MiB message through a revision-1 call, each way
//    (the cloud to a sink on the robot; a source on the robot to the cloud),
//    against the same message on a direct gRPC stream, and, as a second
//    baseline, the same bytes as 16 KiB messages on a direct stream (what
//    the tunnel's frames carry). MB/s. Goal: the tunnel at least 0.5x the
//    direct message.
//
// The machine may be shared: each figure is the median of several rounds,
// the two sides interleaved, and the load average is printed.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_bench.grpc.pb.h"
#include "cloud/vendrel.grpc.pb.h"
#include "reverse-tunnel/reverse_server.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/server/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each latency round makes 1000 tunnel calls and then 1000 direct calls. Over 5 rounds each side
// collects 5000 samples. The 200 warm-up pairs come first and are not recorded.
constexpr int kLatencyRounds = 5;
constexpr int kCallsPerRound = 1000;
constexpr int kWarmUpCalls = 200;
constexpr int kThroughputRounds = 5;
// kBig is 64 << 20 = 67,108,864 bytes. kChunk (16,384) splits it into 4096 messages for the
// chunked baseline.
constexpr size_t kBig = size_t{64} << 20;
constexpr size_t kChunk = 16384;

[[noreturn]] void fail(const std::string& what) {
  // Exits with status 1 at once, without calling stop, so the tunnel, the robot's Serve thread and
  // both servers are left to process exit.
  std::fprintf(stderr, "bench_tunnel: %s\n", what.c_str());
  std::exit(1);
}

std::string loadAverage() {
  // Reads the first three fields of the Linux load-average file, the 1, 5 and 15 minute averages.
  // If the file can't be read, the strings stay empty and the result is two spaces.
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  // Takes the vector by value, so sorting leaves the caller's samples in recorded order. For an
  // even count it returns the upper middle value, e.g. index 2500 of 5000.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounds p·(n−1) to the nearest index and clamps to the last element. With 5000 samples and p =
  // 0.99, 0.99·4999 + 0.5 = 4949.51 gives index 4949.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::string& payload() {
  // Built once, on first use. main calls payload() before any timing, so the 64 MiB fill never
  // falls inside a measured call. Both directions and both transports read this one buffer.
  static const std::string p = [] {
    std::string s(kBig, '\0');
    uint32_t x = 1;
    for (char& c : s) {
      // A linear congruential step from seed 1; the top byte of each state becomes a payload byte,
      // so every run sends the same bytes.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }();
  return p;
}

// ------------------------------------------------ bench.Bytes on the tunnel

class tunnelBytes final : public tunnel::ServiceImpl {};

const tunnel::ServiceDesc& tunnelBytesDesc() {
  // RegisterService is given this descriptor's address; the function-local static keeps it alive
  // for the rest of the process.
  static const tunnel::ServiceDesc desc{
      "bench.Bytes",
      &tunnel::Implements<tunnelBytes>,
      {},
      {
          {"Sink",
           [](tunnel::ServiceImpl&, tunnel::ServerStream& s) -> common::Error {
             // Counts the data bytes of each Chunk until the cloud half-closes (ErrEOF), then
             // answers with one Count. Any other receive error ends the call with that error.
             uint64_t total = 0;
             for (;;) {
               bench::Chunk c;
               common::Error err = s.RecvMsg(c);
               if (err == common::ErrEOF()) break;
               if (err) return err;
               total += c.data().size();
             }
             bench::Count out;
             out.set_bytes(total);
             return s.SendMsg(out);
           },
           false, true},
          {"Source",
           [](tunnel::ServiceImpl&, tunnel::ServerStream& s) -> common::Error {
             bench::Count req;
             if (common::Error err = s.RecvMsg(req)) return err;
             bench::Chunk c;
             // Replies with a single Chunk, capped at kBig so a larger request can't read past the
             // payload. Unlike the direct Source, it ignores the request's chunk field.
             c.set_data(payload().data(), std::min<uint64_t>(req.bytes(), kBig));
             return s.SendMsg(c);
           },
           true, false},
      },
      "bench/tunnel/tunnel_bench.proto",
  };
  return desc;
}

// -------------------------------------------- bench.Bytes on plain gRPC

class directBytes final : public bench::Bytes::Service {
  // The plain-gRPC twin of the tunnel Sink. Read returns false once the client has finished
  // writing, and the total goes back for the client to check against kBig.
  grpc::Status Sink(grpc::ServerContext*, grpc::ServerReader<bench::Chunk>* in, bench::Count* out) override {
    bench::Chunk c;
    uint64_t total = 0;
    while (in->Read(&c)) total += c.data().size();
    out->set_bytes(total);
    return grpc::Status::OK;
  }
  grpc::Status Source(grpc::ServerContext*, const bench::Count* req, grpc::ServerWriter<bench::Chunk>* out) override {
    const uint64_t n = std::min<uint64_t>(req->bytes(), kBig);
    // A zero chunk means one message of the whole length. For bytes = kBig and chunk = 0 the loop
    // runs once; for chunk = 16384 it runs 4096 times, and n − off clips the last slice.
    const uint64_t step = req->chunk() == 0 ? n : req->chunk();
    bench::Chunk c;
    for (uint64_t off = 0; off < n; off += step) {
      c.set_data(payload().data() + off, std::min(step, n - off));
      // Stops early if the stream breaks, e.g. if the client has cancelled; the returned status is
      // still OK.
      if (!out->Write(c)) break;
    }
    return grpc::Status::OK;
  }
};

// ------------------------------------------------------------- the sides

struct setup {
  // sim hosts the tunnel endpoint the robot dials, and robot serves the relay and bench.Bytes
  // services through it. served holds Serve's result, and tunnel is the cloud's handle for making
  // tunnelled calls.
  std::unique_ptr<cloudsim::CloudSim> sim;
  std::shared_ptr<tunnel::ReverseTunnelServer> robot;
  std::future<std::pair<bool, common::Error>> served;
  std::shared_ptr<cloudsim::Tunnel> tunnel;

  // The direct half: the same relay implementation and a directBytes object on a local gRPC
  // server, with both stubs sharing one channel. directBytesSvc is a member because the builder
  // registers it by pointer.
  std::unique_ptr<grpc::Service> directVendrel;
  directBytes directBytesSvc;
  std::unique_ptr<grpc::Server> direct;
  std::unique_ptr<vendrel::Vendrel::Stub> vendrelStub;
  std::unique_ptr<bench::Bytes::Stub> bytesStub;
};

void start(setup& s) {
  pull::InitRelay();
  // One relay implementation is registered on both the robot's tunnel server and the direct
  // server, so both latency paths reach the same handler.
  auto impl = server::NewServer([] { return pull::Intervals{30, 60, 0}; });

  s.sim = std::make_unique<cloudsim::CloudSim>(cloudsim::Options{.tunnel = true});
  // Start returns an error value that is truthy on failure.
  if (s.sim->Start()) fail("cloud-sim did not start");
  auto tunnelChannel = grpc::CreateChannel(s.sim->addr(), grpc::InsecureChannelCredentials());
  s.robot = tunnel::NewReverseTunnelServer(tunnel::NewTunnelServiceClient(tunnelChannel));
  server::RegisterVendrelServer(*s.robot, impl);
  s.robot->RegisterService(&tunnelBytesDesc(), std::make_shared<tunnelBytes>());
  auto ctx = common::NewOutgoingContext(common::Background(), {{"hostname", {"bench"}}});
  // Serve blocks for the life of the tunnel, so it runs on its own thread. The outgoing context
  // carries a hostname entry.
  s.served = std::async(std::launch::async, [robot = s.robot, ctx] { return robot->Serve(ctx); });
  // The robot dials in asynchronously. Calls must wait until the cloud side has registered the
  // tunnel and received the robot's settings.
  s.tunnel = s.sim->tunnels().WaitTunnel();
  if (s.tunnel == nullptr) fail("the robot's tunnel did not arrive");
  if (!s.tunnel->WaitSettings()) fail("no settings from the robot");

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // gRPC refuses received messages over 4 MiB by default. -1 lifts the limit here, and the channel
  // arguments below do the same for the client, so the 64 MiB single-message baselines can pass.
  builder.SetMaxReceiveMessageSize(-1);
  s.directVendrel = server::RegisterVendrelServer(builder, impl);
  builder.RegisterService(&s.directBytesSvc);
  s.direct = builder.BuildAndStart();
  if (s.direct == nullptr || port == 0) fail("the direct server did not start");
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  s.vendrelStub = vendrel::Vendrel::NewStub(channel);
  s.bytesStub = bench::Bytes::NewStub(channel);
}

void stop(setup& s) {
  // Ending the tunnel is what lets Serve return. The wait makes sure the robot's thread is done
  // before the direct server and the cloud shut down.
  s.tunnel->End();
  s.served.wait();
  s.direct->Shutdown();
  s.sim->Shutdown();
}

// ----------------------------------------------------------------- latency

std::string endPullRequest() {
  vendrel::EndPullReq req;
  // A fixed 16-byte token. It is serialized once, so both sides send identical content: the tunnel
  // takes encoded bytes, the stub a parsed message.
  req.mutable_token()->set_uuid(std::string(16, '\x5a'));
  return req.SerializeAsString();
}

double tunnelCallMs(cloudsim::Tunnel& t, const std::string& req) {
  // Only the call is timed; the checks run after the clock stops.
  const auto t0 = Clock::now();
  auto reply = t.Unary({.method = "/vendrel.Vendrel/EndPull"}, req);
  const auto d = Clock::now() - t0;
  // ok() reports whether the tunnel carried the call, and a nonzero status is the relay method's
  // own failure. Either one ends the run.
  if (!reply.ok()) fail("tunnel call: " + reply.error().text());
  if (reply->status) fail("tunnel call: " + reply->message());
  return seconds(d) * 1e3;
}

double directCallMs(vendrel::Vendrel::Stub& stub, const vendrel::EndPullReq& req) {
  const auto t0 = Clock::now();
  grpc::ClientContext ctx;
  vendrel::EndPullResp resp;
  grpc::Status st = stub.EndPull(&ctx, req, &resp);
  const auto d = Clock::now() - t0;
  if (!st.ok()) fail("direct call: " + st.error_message());
  return seconds(d) * 1e3;
}

void latency(setup& s) {
  const std::string bytes = endPullRequest();
  vendrel::EndPullReq req;
  req.ParseFromString(bytes);
  // Warm-up alternates one call on each side, so both paths are past their first calls before
  // anything is recorded.
  for (int i = 0; i < kWarmUpCalls; ++i) {
    tunnelCallMs(*s.tunnel, bytes);
    directCallMs(*s.vendrelStub, req);
  }
  std::vector<double> viaTunnel, direct;
  for (int round = 0; round < kLatencyRounds; ++round) {
    // In each round the tunnel batch runs before the direct batch, so over the rounds a change in
    // load on a shared machine falls on both sides.
    for (int i = 0; i < kCallsPerRound; ++i) viaTunnel.push_back(tunnelCallMs(*s.tunnel, bytes));
    for (int i = 0; i < kCallsPerRound; ++i) direct.push_back(directCallMs(*s.vendrelStub, req));
  }
  const double tm = median(viaTunnel), tp = percentile(viaTunnel, 0.99);
  const double dm = median(direct), dp = percentile(direct, 0.99);
  std::printf("latency, %d unary EndPull calls each (%zu-byte request), one at a time\n",
              kLatencyRounds * kCallsPerRound, bytes.size());
  std::printf("  through the tunnel:           median %7.3f ms  p99 %7.3f ms\n", tm, tp);
  std::printf("  baseline (direct gRPC call):  median %7.3f ms  p99 %7.3f ms\n", dm, dp);
  // A ratio above 1 means the tunnel is slower.
  std::printf("  ratio tunnel/baseline:        median %7.2fx    p99 %7.2fx   (goal <= 1.5x)\n", tm / dm, tp / dp);
}

// -------------------------------------------------------------- throughput

double mbps(double secs) { return static_cast<double>(kBig) / 1e6 / secs; }

double tunnelSink(cloudsim::Tunnel& t, const std::string& encoded) {
  // The caller encodes the Chunk once, so serialization stays outside the timing. The clock runs
  // from opening the call until the Count arrives; Finish is checked after it stops.
  const auto t0 = Clock::now();
  auto call = t.OpenCall({.method = "/bench.Bytes/Sink", .revision = 1, .waitLimit = 120s});
  if (!call.ok()) fail("tunnel sink: " + call.error().text());
  // Send and HalfClose return error values that are truthy on failure. Half-closing is what ends
  // the robot Sink's receive loop.
  if ((*call)->Send(encoded) || (*call)->HalfClose()) fail("tunnel sink: send");
  auto got = (*call)->Recv();
  const auto d = Clock::now() - t0;
  bench::Count count;
  // The robot must report exactly kBig bytes, or the run fails.
  if (!got.ok() || !count.ParseFromString(*got) || count.bytes() != kBig) fail("tunnel sink: wrong answer");
  if (auto end = (*call)->Finish(); !end.ok() || end->status) fail("tunnel sink: did not end well");
  return seconds(d);
}

double tunnelSource(cloudsim::Tunnel& t) {
  bench::Count req;
  req.set_bytes(kBig);
  const auto t0 = Clock::now();
  auto call = t.OpenCall({.method = "/bench.Bytes/Source", .revision = 1, .waitLimit = 120s});
  if (!call.ok()) fail("tunnel source: " + call.error().text());
  if ((*call)->Send(req.SerializeAsString()) || (*call)->HalfClose()) fail("tunnel source: send");
  auto got = (*call)->Recv();
  bench::Chunk c;
  if (!got.ok() || !c.ParseFromString(*got) || c.data().size() != kBig) fail("tunnel source: wrong answer");
  // Here the timing also covers parsing the 64 MiB reply, and it stops before Finish.
  const auto d = Clock::now() - t0;
  if (auto end = (*call)->Finish(); !end.ok() || end->status) fail("tunnel source: did not end well");
  return seconds(d);
}

double directSink(bench::Bytes::Stub& stub, size_t chunk) {
  bench::Chunk c;
  const auto t0 = Clock::now();
  grpc::ClientContext ctx;
  bench::Count count;
  auto w = stub.Sink(&ctx, &count);
  for (size_t off = 0; off < kBig; off += chunk) {
    c.set_data(payload().data() + off, std::min(chunk, kBig - off));
    // A failed Write ends the loop early. Finish then carries the error, and the count check
    // catches the short transfer.
    if (!w->Write(c)) break;
  }
  w->WritesDone();
  grpc::Status st = w->Finish();
  const auto d = Clock::now() - t0;
  if (!st.ok() || count.bytes() != kBig) fail("direct sink: " + st.error_message());
  return seconds(d);
}

double directSource(bench::Bytes::Stub& stub, size_t chunk) {
  bench::Count req;
  req.set_bytes(kBig);
  // kBig is sent as chunk 0, which the direct Source treats as one whole message.
  req.set_chunk(chunk == kBig ? 0 : chunk);
  const auto t0 = Clock::now();
  grpc::ClientContext ctx;
  auto r = stub.Source(&ctx, req);
  bench::Chunk c;
  size_t total = 0;
  while (r->Read(&c)) total += c.data().size();
  grpc::Status st = r->Finish();
  const auto d = Clock::now() - t0;
  if (!st.ok() || total != kBig) fail("direct source: " + st.error_message());
  return seconds(d);
}

void throughput(setup& s) {
  bench::Chunk whole;
  whole.set_data(payload());
  // Encoded once before the rounds; after this only the encoded string is used, so the message is
  // cleared.
  const std::string encoded = whole.SerializeAsString();
  whole.Clear();
  // One warm-up each.
  tunnelSink(*s.tunnel, encoded);
  tunnelSource(*s.tunnel);
  directSink(*s.bytesStub, kBig);
  directSource(*s.bytesStub, kBig);

  std::vector<double> tSink, dSink, cSink, tSource, dSource, cSource;
  // Each round runs all six measurements in a fixed order, so each figure's five samples spread
  // across the whole run.
  for (int round = 0; round < kThroughputRounds; ++round) {
    // mbps divides kBig by 1e6 and by the seconds: 67,108,864 bytes in 0.5 s gives 134.2 MB/s.
    tSink.push_back(mbps(tunnelSink(*s.tunnel, encoded)));
    dSink.push_back(mbps(directSink(*s.bytesStub, kBig)));
    cSink.push_back(mbps(directSink(*s.bytesStub, kChunk)));
    tSource.push_back(mbps(tunnelSource(*s.tunnel)));
    dSource.push_back(mbps(directSource(*s.bytesStub, kBig)));
    cSource.push_back(mbps(directSource(*s.bytesStub, kChunk)));
  }
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("  %-48s median %8.1f MB/s  best %8.1f MB/s\n", name, median(v),
                *std::max_element(v.begin(), v.end()));
  };
  std::printf("throughput, one 64 MiB message, revision 1, median and best of %d rounds\n", kThroughputRounds);
  auto section = [&row](const char* title, const std::vector<double>& viaTunnel, const std::vector<double>& whole,
                        const std::vector<double>& chunked) {
    std::printf(" %s\n", title);
    row("through the tunnel:", viaTunnel);
    row("baseline (direct gRPC stream, one message):", whole);
    row("baseline (direct gRPC stream, 16 KiB messages):", chunked);
    // Both ratios compare medians. The goal applies to the single-message baseline; the 16 KiB
    // ratio is for reference.
    std::printf("  ratio tunnel/baseline: %.2f (goal >= 0.5); tunnel/16 KiB messages: %.2f\n",
                median(viaTunnel) / median(whole), median(viaTunnel) / median(chunked));
  };
  section("the cloud to the robot (a sink)", tSink, dSink, cSink);
  section("the robot to the cloud (a source)", tSource, dSource, cSource);
}

}  // namespace

int main(int argc, char** argv) {
  // "latency" or "throughput" runs only that part. Any other argument runs neither, but both sides
  // are still started and stopped.
  const std::string only = argc > 1 ? argv[1] : "";
  payload();
  setup s;
  start(s);
  // hardware_concurrency may report 0 when the count is unknown.
  std::printf("load average before: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  if (only.empty() || only == "latency") latency(s);
  if (only.empty() || only == "throughput") throughput(s);
  std::printf("load average after:  %s\n", loadAverage().c_str());
  stop(s);
  return 0;
}
