// Helpers for tests that run the built service binary (build/bin/vendrel).
//
// `VendrelSpec` runs it through testproc (robot-libs/log/tests/test_process.h)
// in a private mount namespace with an empty tmpfs on /opt, so the endpoints
// files are exactly what the test puts there with `PutEndpoints` /
// `PutDefaultEndpoints`: the machine's own files are never read, written or
// replaced, and tests may run in parallel. The logger is in line mode (the
// child's /proc/self/cgroup reads "0::/").
//
//   auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", kConf)});
//   vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints());
//   spec.stopWhen = "EnvsConfig:{";
//   testproc::Result r = testproc::Run(spec);
#pragma once

#include <string>
#include <vector>

#include "robot-libs/log/tests/test_process.h"

namespace vendreltest {

inline constexpr const char* kEndpointsPath = "/opt/kelvanor/envs_config/domain-name.yaml";
inline constexpr const char* kDefaultEndpointsPath = "/opt/ros/humble/share/vendrel/conf/envs-config.yaml";

// Path of the built service binary.
std::string VendrelBinary();

// Runs the service with `args`, with a private empty /opt.
testproc::Spec VendrelSpec(std::vector<std::string> args);

// Writes `content` as the endpoints file at its first / fallback path.
void PutEndpoints(testproc::Spec& spec, const std::string& content);
void PutDefaultEndpoints(testproc::Spec& spec, const std::string& content);

// An endpoints file naming 127.0.0.1 ports (nothing needs to listen there for
// configuration tests).
std::string SampleEndpoints(int apiPort = 50071, int gormPort = 50072, int tunnelPort = 50073);

// A fresh directory under the test temp dir, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` (parents created) and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace vendreltest
