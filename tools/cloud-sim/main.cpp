// cloud-sim: the cloud's record-keeping API (live tokens) on 127.0.0.1, for
// tests and the demo.
//
//   cloud-sim [--listen 127.0.0.1:PORT] [--tls-cert FILE --tls-key FILE]
//
// Prints "listening on 127.0.0.1:PORT" once serving, then takes control
// commands on standard input, one per line, answering each on standard
// output:
//   create STATUS [now|UNIX|none]   new token (last check now, at UNIX
//                                   seconds, or none); prints its id
//   status ID STATUS                set the status (1 is playing)
//   check ID [now|UNIX|none]        set the viewer's last check
//   get ID                          "status=S last_check=L expired_at=E"
//   hold-reads on|off               leave ReadLiveToken calls unanswered
//   calls                           "reads=R updates=U"
// Runs until SIGINT or SIGTERM (standard input may be closed).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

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

std::string command(cloudsim::LiveTokenService& tokens, const std::string& line) {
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
  } catch (const std::exception&) {
    return "error: bad number in: " + line;
  }
  return "error: unknown command: " + line;
}

int usage() {
  std::cerr << "usage: cloud-sim [--listen 127.0.0.1:PORT] [--tls-cert FILE --tls-key FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cloudsim::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--listen") {
      opts.listen = argv[++i];
    } else if (arg == "--tls-cert") {
      opts.certFile = argv[++i];
    } else if (arg == "--tls-key") {
      opts.keyFile = argv[++i];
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

  std::thread([&sim] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::cout << command(sim.liveTokens(), line) << std::endl;
    }
  }).detach();

  int sig = 0;
  sigwait(&stop, &sig);
  sim.Shutdown();
  return 0;
}
