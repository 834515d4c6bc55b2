// ROS 2 command-line arguments, parsed the way rcl parses them.
//
// Everything between "--ros-args" and "--" (or the end) is a ROS argument;
// "--ros-args" may open several sections. Flags that take a value read the
// next argument; a flag without its value, or a value that does not parse,
// is an error with rcl's text. Of what is parsed only the log levels act
// (the context applies them); the rest is kept for whoever asks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/ros2/logging.h"

namespace ros2 {

struct Arguments {
  std::optional<logging::Severity> defaultLogLevel;
  std::map<std::string, logging::Severity> loggerLevels;  // "name:=LEVEL"
  std::vector<std::pair<std::string, std::string>> remapRules;  // from, to
  std::vector<std::pair<std::string, std::string>> paramOverrides;
  std::vector<std::string> paramFiles;
  std::optional<std::string> enclave;
  std::optional<std::string> logConfigFile;
  std::vector<std::string> logFlags;        // --enable-/--disable-... logs
  std::vector<std::string> unparsedRosArgs; // ROS section entries not understood
  std::vector<std::string> nonRosArgs;      // outside every ROS section
};

common::Result<Arguments> ParseArgs(const std::vector<std::string>& args);

}  // namespace ros2
