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

#include <grpcpp/grpcpp.h>

#include "cloud/vendrel.grpc.pb.h"
#include "common/testing/files.h"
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

// One line of the service's log in its line layout:
// "2026-12-14 09:30:01.12 7 [INFO] message /path/file.cpp:212".
struct LogLine {
  std::string time;  // date and time of day, as written
  std::string number, level, message, file, line;
};

// Splits standard error into log lines; fails the test (gtest) on any other
// line.
std::vector<LogLine> LogLines(const std::string& err);

// Runs the service ready to stream: the configuration `conf` (written into
// `dir`), the record-keeping API at 127.0.0.1:`gormPort`, `caFile` as the CA
// bundle of its TLS clients, the stand-in encoder (tools/fake-ffmpeg) as
// "ffmpeg" alone on its search path (linked into `dir`), and a DDS domain of
// its own on loopback.
common::testing::ProcessSpec StreamingSpec(const common::testing::TempDir& dir, const std::string& conf,
                                           int gormPort, const std::string& caFile);

// Calls StartPull with `url` and the token `token` (canonical text) on the
// service at 127.0.0.1:`port`, waiting until it listens, which it does only
// once the cloud clients and the ROS 2 side exist (at most 30 s).
grpc::Status StartPullWhenReady(int port, const std::string& url, const std::string& token,
                                vendrel::StartPullResp* resp = nullptr);

}  // namespace vendreltest
