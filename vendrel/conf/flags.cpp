/*
 * Parses the command line into a `CommandLine` holding the configuration path, or into a decision
 * to print and exit. `ParseCommandLine` only computes that decision, and `ParseFlags` carries out
 * the printing and the exit.
 */
#include "vendrel/conf/flags.h"

#include <cstdio>
#include <cstdlib>

#include "common/error.h"

namespace conf {

std::string Usage(std::string_view program) {
  return common::Sprintf("Usage of %s:\n  -c file\n    \tset configuration file (default %q)\n", program,
                         std::string_view(kDefaultConfigFile));
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  // An empty argument vector still gets a program name for the usage text.
  std::string program = args.empty() ? "vendrel" : args[0];
  auto fail = [&](std::string complaint) {
    parsed.exit = true;
    parsed.exitCode = 2;
    parsed.output = complaint + "\n" + Usage(program);
    return parsed;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or any argument not starting with '-' ends option parsing.
    if (s.size() < 2 || s[0] != '-') break;  // first non-option
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    // Rejects forms such as "---c" or "-=a".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "--c=a=b" gives the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    if (name != "c") {
      // Help wins even after a -c and even with a value, as in "-h=yes".
      if (name == "h" || name == "help") {
        parsed.exit = true;
        parsed.exitCode = 0;
        parsed.output = Usage(program);
        return parsed;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without '=', the next argument is taken whatever it looks like, so "-c -x" sets the file to
    // "-x".
    if (!hasValue && i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -c");
    parsed.line.ConfigFile = value;
  }
  return parsed;
}

CommandLine ParseFlags(int argc, char** argv) {
  ParsedCommandLine parsed = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (parsed.exit) {
    std::fputs(parsed.output.c_str(), stderr);
    std::exit(parsed.exitCode);
  }
  return parsed.line;
}

}  // namespace conf
