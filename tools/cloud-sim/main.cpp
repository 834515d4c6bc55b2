// cloud-sim: the cloud's record-keeping API (live tokens) and, on request,
// its reverse-tunnel endpoint on 127.0.0.1, for tests and the demo.
//
//   cloud-sim [--listen 127.0.0.1:PORT] [--tls-cert FILE --tls-key FILE]
//             [--tunnel] [--tunnel-negotiate VALUE|none]
//             [--forward-listen 127.0.0.1:PORT]
//
// --tunnel serves tunnel.v1.TunnelService on the same port; its
// "tunnel-negotiate" response header is "on" unless --tunnel-negotiate
// gives another value (or "none": no such header). --forward-listen (which
// implies --tunnel) opens a plain gRPC port that forwards every call into the
// newest live tunnel.
//
// Prints "listening on 127.0.0.1:PORT" once serving (then "forwarding on
// 127.0.0.1:PORT" with --forward-listen), then takes control commands on
// standard input, one per line, answering each on standard output:
//   create STATUS [now|UNIX|none]   new token (last check now, at UNIX
//                                   seconds, or none); prints its id
//   status ID STATUS                set the status (1 is playing)
//   check ID [now|UNIX|none]        set the viewer's last check
//   get ID                          "status=S last_check=L expired_at=E"
//   hold-reads on|off               leave ReadLiveToken calls unanswered
//   calls                           "reads=R updates=U"
//   tunnels                         "live=N" then " ID:HOSTNAME" for each
//                                   live tunnel, oldest first
//   start-pull URL TOKEN            vendrel.Vendrel/StartPull through the
//                                   newest live tunnel (TOKEN a token id):
//                                   "ok success=true|false" or
//                                   "error: code=C MESSAGE"
//   end-pull                        vendrel.Vendrel/EndPull the same way: "ok"
// Runs until SIGINT or SIGTERM (standard input may be closed).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "cloud/vendrel.pb.h"
#include "common/uuid.h"
#include "tools/cloud-sim/cloud_sim.h"

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool parseCheck(const std::string& word, std::optional<int64_t>& out) {
  if (word.empty() || word == "now") {
    out = nowSeconds();
  } else if (word == "none") {
    out.reset();
  } else {
    try {
      size_t n = 0;
      out = std::stoll(word, &n);
      return n == word.size();
    } catch (...) {
      return false;
    }
  }
  return true;
}

std::string describe(const cloudsim::LiveToken& t) {
  std::ostringstream s;
  s << "status=" << static_cast<int>(t.status());
  s << " last_check=" << (t.has_last_check() ? std::to_string(t.last_check().seconds()) : "none");
  s << " expired_at=";
  if (t.has_expired_at()) {
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, "%09d", t.expired_at().nanos());
    s << t.expired_at().seconds() << "." << nanos;
  } else {
    s << "none";
  }
  return s.str();
}

std::string listTunnels(cloudsim::CloudSim& sim) {
  auto live = sim.tunnels().LiveTunnels();
  std::string out = "live=" + std::to_string(live.size());
  for (const auto& t : live) out += " " + std::to_string(t->Id()) + ":" + t->Hostname();
  return out;
}

// Calls `method` of vendrel.Vendrel through the newest live tunnel; on
// success `resp` holds the answer and the result is empty.
std::optional<std::string> callRobot(cloudsim::CloudSim& sim, const std::string& method,
                                     const google::protobuf::Message& req, google::protobuf::Message& resp) {
  std::shared_ptr<cloudsim::Tunnel> tunnel = sim.tunnels().Current();
  if (tunnel == nullptr) return "error: no live tunnel";
  auto reply = tunnel->Unary({.method = "/vendrel.Vendrel/" + method}, req.SerializeAsString());
  if (!reply) return "error: " + reply.error().text();
  if (reply->code() != 0) return "error: code=" + std::to_string(reply->code()) + " " + reply->message();
  if (reply->messages.size() != 1 || !resp.ParseFromString(reply->messages[0])) {
    return "error: the robot's answer is not one " + resp.GetTypeName();
  }
  return std::nullopt;
}

std::string startPull(cloudsim::CloudSim& sim, const std::string& url, const std::string& token) {
  auto id = common::Uuid::Parse(token);
  if (!id) return "error: bad token id " + token;
  vendrel::StartPullReq req;
  req.set_url(url);
  req.mutable_token()->set_uuid(std::string(id->view()));
  vendrel::StartPullResp resp;
  if (auto failed = callRobot(sim, "StartPull", req, resp)) return *failed;
  return std::string("ok success=") + (resp.success() ? "true" : "false");
}

std::string endPull(cloudsim::CloudSim& sim) {
  vendrel::EndPullResp resp;
  if (auto failed = callRobot(sim, "EndPull", vendrel::EndPullReq(), resp)) return *failed;
  return "ok";
}

std::string command(cloudsim::CloudSim& sim, bool tunnel, const std::string& line) {
  cloudsim::LiveTokenService& tokens = sim.liveTokens();
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd >> a >> b;
  std::optional<int64_t> check;
  try {
    if (cmd == "create") {
      if (!parseCheck(b, check)) return "error: bad time " + b;
      return tokens.Create(std::stoi(a), check);
    }
    if (cmd == "status") return tokens.SetStatus(a, std::stoi(b)) ? "ok" : "error: no such token";
    if (cmd == "check") {
      if (!parseCheck(b, check)) return "error: bad time " + b;
      return tokens.SetLastCheck(a, check) ? "ok" : "error: no such token";
    }
    if (cmd == "get") {
      auto t = tokens.Get(a);
      return t ? describe(*t) : "error: no such token";
    }
    if (cmd == "hold-reads") {
      tokens.HoldReads(a == "on");
      return "ok";
    }
    if (cmd == "calls") return "reads=" + std::to_string(tokens.Reads()) + " updates=" + std::to_string(tokens.Updates());
    if (cmd == "tunnels" || cmd == "start-pull" || cmd == "end-pull") {
      if (!tunnel) return "error: no tunnel endpoint (start with --tunnel)";
      if (cmd == "tunnels") return listTunnels(sim);
      if (cmd == "start-pull") return startPull(sim, a, b);
      return endPull(sim);
    }
  } catch (const std::exception&) {
    return "error: bad number in: " + line;
  }
  return "error: unknown command: " + line;
}

int usage() {
  std::cerr << "usage: cloud-sim [--listen 127.0.0.1:PORT] [--tls-cert FILE --tls-key FILE]\n"
               "                 [--tunnel] [--tunnel-negotiate VALUE|none] [--forward-listen 127.0.0.1:PORT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cloudsim::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tunnel") {
      opts.tunnel = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--listen") {
      opts.listen = argv[++i];
    } else if (arg == "--tls-cert") {
      opts.certFile = argv[++i];
    } else if (arg == "--tls-key") {
      opts.keyFile = argv[++i];
    } else if (arg == "--tunnel-negotiate") {
      std::string value = argv[++i];
      opts.tunnel = true;
      opts.negotiate = value == "none" ? std::vector<std::string>{} : std::vector<std::string>{value};
    } else if (arg == "--forward-listen") {
      opts.forwardListen = argv[++i];
    } else {
      return usage();
    }
  }
  if (opts.certFile.empty() != opts.keyFile.empty()) return usage();

  // Block the stop signals before any thread exists, so only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  cloudsim::CloudSim sim(opts);
  if (common::Error err = sim.Start()) {
    std::cerr << "cloud-sim: " << err.text() << "\n";
    return 1;
  }
  std::cout << "listening on " << sim.addr() << std::endl;
  if (sim.forwardPort() != 0) std::cout << "forwarding on " << sim.forwardAddr() << std::endl;
  bool tunnel = opts.servesTunnel();

  std::thread([&sim, tunnel] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::cout << command(sim, tunnel, line) << std::endl;
    }
  }).detach();

  int sig = 0;
  sigwait(&stop, &sig);
  sim.Shutdown();
  return 0;
}
