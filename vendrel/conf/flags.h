// The service's command line: one option, -c (or --c) naming the
// configuration file, default "./conf/conf". The value follows as the next
// argument or after "="; the last -c wins; parsing stops at the first
// argument that is not an option (or after "--"). -h, -help and --help print
// the usage listing to standard error and exit 0; an undefined option or -c
// without a value prints the complaint and the usage and exits 2.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace conf {

inline constexpr const char* kDefaultConfigFile = "./conf/conf";

struct CommandLine {
  std::string ConfigFile = kDefaultConfigFile;
};

// What parsing decided: run with `line`, or print `output` to standard
// error and exit with `exitCode`.
struct ParsedCommandLine {
  bool exit = false;
  int exitCode = 0;
  std::string output;
  CommandLine line;
};

// `args` is the whole command line, the program's name first.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage listing for `program`.
std::string Usage(std::string_view program);

// Parses the process's command line; prints and exits as described above.
CommandLine ParseFlags(int argc, char** argv);

}  // namespace conf
