// Helpers for tests that run the built service binary (build/bin/vendrel).
//
// `VendrelSpec` runs it through `common::testing::RunProcess`
// (common/testing/process.h) in a private mount namespace with an empty tmpfs on /opt, so the endpoints
// files are exactly what the test puts there with `PutEndpoints` /
// `PutDefaultEndpoints`: the machine's own files are never read, written or
// replaced, and tests may run in parallel. The logger is in line mode (the
// child's /proc/self/cgroup reads "0::/").
//
//   common::testing::TempDir dir;
//   auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", kConf)});
//   vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints());
//   spec.stopWhen = "EnvsConfig:{";
//   common::testing::ProcessResult r = common::testing::RunProcess(spec);
#pragma once

#include <string>
#include <vector>

#include "common/testing/process.h"

namespace vendreltest {

inline constexpr const char* kEndpointsPath = "/opt/kelvanor/envs_config/domain-name.yaml";
inline constexpr const char* kDefaultEndpointsPath = "/opt/ros/humble/share/vendrel/conf/envs-config.yaml";

// Path of the built service binary.
std::string VendrelBinary();

// Runs the service with `args`, with a private empty /opt.
common::testing::ProcessSpec VendrelSpec(std::vector<std::string> args);

// Writes `content` as the endpoints file at its first / fallback path.
void PutEndpoints(common::testing::ProcessSpec& spec, const std::string& content);
void PutDefaultEndpoints(common::testing::ProcessSpec& spec, const std::string& content);

// An endpoints file naming 127.0.0.1 ports (nothing needs to listen there for
// configuration tests).
std::string SampleEndpoints(int apiPort = 50071, int gormPort = 50072, int tunnelPort = 50073);

}  // namespace vendreltest
