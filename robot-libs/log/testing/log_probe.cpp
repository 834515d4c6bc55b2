// A small program that logs through the process logger as its arguments say,
// for tests that need a fresh process (line numbers from 1, journal mode,
// exit status). After each call it prints the call's source line on
// standard output, so tests can check CODE_LINE.
//
//   log_probe infof=TEXT errorf=TEXT level=N debug=TEXT fatalf=TEXT ...
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "robot-libs/log/log.h"

namespace {
// An operand whose text form announces itself on standard output, to show
// whether a message was built.
struct Noisy {};
}  // namespace

template <>
struct fmt::formatter<Noisy> : fmt::formatter<std::string_view> {
  auto format(const Noisy&, fmt::format_context& ctx) const {
    std::printf("FORMATTED\n");
    return fmt::formatter<std::string_view>::format("noisy", ctx);
  }
};

#define AT() std::printf("line %d\n", __LINE__)

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  common::Error boom = common::Error::New("boom");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string op = arg.substr(0, arg.find('='));
    std::string value = arg.find('=') == std::string::npos ? "" : arg.substr(arg.find('=') + 1);
    if (op == "infof") {
      rlog::Infof("%s", value); AT();
    } else if (op == "errorf") {
      rlog::Errorf("%s", value); AT();
    } else if (op == "errorln") {
      rlog::Errorln("TunnelServer error: ", boom); AT();
    } else if (op == "infoln") {
      rlog::Infoln("TunnelServer error: ", boom); AT();
    } else if (op == "println") {
      rlog::Println("TunnelServer error: ", boom); AT();
    } else if (op == "debug") {
      // No operation logs at debug; go through the logger as they do.
      rlog::Logger& logger = rlog::GetLogger();
      auto fields = rlog::WithLoc(std::source_location::current());
      if (logger.IsLevelEnabled(rlog::DebugLevel)) logger.Log(rlog::Entry{value, rlog::DebugLevel, fields});
    } else if (op == "fields") {
      rlog::GetLogger().Log(rlog::Entry{value, rlog::WarnLevel,
                                        {{"lower.case-name", "a"}, {"_one", "b"}, {"__two", "c"}, {"Mixed9", "d"}}});
    } else if (op == "level") {
      rlog::GetLogger().SetLevel(static_cast<rlog::Level>(std::atoi(value.c_str())));
    } else if (op == "noisy-info") {
      rlog::Infof("%v", Noisy{});
    } else if (op == "noisy-errorln") {
      rlog::Errorln(Noisy{});
    } else if (op == "fatalf") {
      AT(); rlog::Fatalf("%s", value);
    } else if (op == "panicf") {
      AT(); rlog::Panicf("%s", value);
    } else if (op == "fatal-thread") {
      std::thread([value] { rlog::Fatalf("%s", value); }).join();
      std::printf("returned\n");  // never reached: Fatalf ends the process
      return 3;
    } else if (op == "threads") {
      int threads = std::atoi(value.c_str());
      int lines = std::atoi(value.substr(value.find(',') + 1).c_str());
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, lines] {
          for (int n = 0; n < lines; ++n) rlog::Infof("thread %d line %d", t, n);
        });
      }
      for (auto& th : pool) th.join();
    } else {
      std::fprintf(stderr, "log_probe: unknown operation %s\n", arg.c_str());
      return 2;
    }
  }
  return 0;
}
