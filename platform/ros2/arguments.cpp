/*
 * Splits a command line into ROS and non-ROS arguments and fills an Arguments record. ParseArgs
 * walks the list once and switches sections at "--ros-args" and "--". Inside a section, flags that
 * take a value consume the next entry and pass it to splitRule or parseLogLevel, while bare log
 * flags and unknown entries are kept as they are. The first missing or malformed value ends the
 * parse with an error, so no partial record is returned.
 */
#include "platform/ros2/arguments.h"

#include <array>
#include <string_view>

namespace ros2 {
namespace {

// "from:=to" with both sides present.
std::optional<std::pair<std::string, std::string>> splitRule(const std::string& s) {
  // Splits at the first ":=", so "a:=b:=c" gives ("a", "b:=c"); ":=b" and "a:=" are rejected
  // because one side would be empty.
  size_t at = s.find(":=");
  if (at == std::string::npos || at == 0 || at + 2 == s.size()) return std::nullopt;
  return std::make_pair(s.substr(0, at), s.substr(at + 2));
}

common::Error parseLogLevel(const std::string& value, Arguments& out) {
  size_t at = value.find(":=");
  // Without ":=" the whole value sets the default severity, e.g. "debug". "cam:=warn" sets logger
  // "cam" instead, and a repeated name keeps its last level.
  if (at == std::string::npos) {
    auto s = logging::ParseSeverity(value);
    if (!s) return common::Errorf("Argument has an invalid logger item that severity is not valid: '%s'", value);
    out.defaultLogLevel = *s;
    return {};
  }
  std::string name = value.substr(0, at), level = value.substr(at + 2);
  if (name.empty()) return common::Errorf("Argument has an invalid logger item that name is empty: '%s'", value);
  auto s = logging::ParseSeverity(level);
  if (!s) return common::Errorf("Argument has an invalid logger item that severity is not valid: '%s'", value);
  out.loggerLevels[name] = *s;
  return {};
}

bool isOneOf(std::string_view a, std::string_view shortFlag, std::string_view longFlag) {
  // An empty short flag matches nothing, so a flag that has only a long form can be passed as ("",
  // "--long").
  return (!shortFlag.empty() && a == shortFlag) || a == longFlag;
}

constexpr std::array<std::string_view, 6> kLogFlags = {
    "--enable-rosout-logs",       "--disable-rosout-logs",     "--enable-stdout-logs",
    "--disable-stdout-logs",      "--enable-external-lib-logs", "--disable-external-lib-logs",
};

}  // namespace

common::Result<Arguments> ParseArgs(const std::vector<std::string>& args) {
  Arguments out;
  bool inRos = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A second "--ros-args" inside a section changes nothing. A "--" outside any section is an
    // ordinary non-ROS argument, because that branch runs first.
    if (a == "--ros-args") {
      inRos = true;
      continue;
    }
    if (!inRos) {
      out.nonRosArgs.push_back(a);
      continue;
    }
    if (a == "--") {
      inRos = false;
      continue;
    }
    const bool hasValue = i + 1 < args.size();
    // The next entry is taken whatever it is, so "-r --" fails while parsing "--" as a rule, and
    // "--params-file --ros-args" records "--ros-args" as a path.
    const std::string value = hasValue ? args[i + 1] : std::string();

    if (isOneOf(a, "-r", "--remap")) {
      if (!hasValue) return common::Errorf("Couldn't parse trailing remap flag: '%s'. No remap rule provided.", a);
      auto rule = splitRule(value);
      if (!rule) return common::Errorf("Couldn't parse remap rule: '%s %s'.", a, value);
      out.remapRules.push_back(*rule);
    } else if (isOneOf(a, "-p", "--param")) {
      if (!hasValue)
        return common::Errorf("Couldn't parse trailing param flag: '%s'. No parameter assignment provided.", a);
      auto rule = splitRule(value);
      if (!rule) return common::Errorf("Couldn't parse parameter override rule: '%s %s'.", a, value);
      out.paramOverrides.push_back(*rule);
    } else if (a == "--params-file") {
      if (!hasValue) return common::Errorf("Couldn't parse trailing params file flag: '%s'. No file path provided.", a);
      out.paramFiles.push_back(value);
    } else if (isOneOf(a, "-e", "--enclave")) {
      if (!hasValue) return common::Errorf("Couldn't parse trailing enclave flag: '%s'. No enclave path provided.", a);
      out.enclave = value;
    } else if (a == "--log-level") {
      if (!hasValue) return common::Errorf("Couldn't parse trailing log level flag: '%s'. No log level provided.", a);
      if (common::Error err = parseLogLevel(value, out))
        return common::Errorf("Couldn't parse log level: '%s %s'. Error: %s", a, value, err);
    } else if (a == "--log-config-file") {
      if (!hasValue)
        return common::Errorf("Couldn't parse trailing log_config_file flag: '%s'. No file path provided.", a);
      out.logConfigFile = value;
    } else {
      bool flag = false;
      for (auto f : kLogFlags) flag = flag || a == f;
      if (flag) {
        out.logFlags.push_back(a);
      } else {
        out.unparsedRosArgs.push_back(a);
      }
      // These entries have no value, so skipping the increment below leaves the next entry to be
      // read as a flag.
      continue;
    }
    // Skips the value just consumed so it is not read as a flag.
    i++;  // the flag's value
  }
  return out;
}

}  // namespace ros2
