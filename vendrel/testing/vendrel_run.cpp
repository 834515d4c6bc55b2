/*
 * Builds process specs that run the service binary under a private empty tmpfs on /opt, then lets
 * a test place endpoints files there at the two fixed paths. VendrelSpec makes the spec, and
 * PutEndpoints and PutDefaultEndpoints add to it before it is run.
 */
#include "vendrel/testing/vendrel_run.h"

#include <filesystem>

#include "common/error.h"

namespace vendreltest {

namespace {
std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
}  // namespace

std::string VendrelBinary() { return std::string(VENDREL_BIN_DIR) + "/vendrel"; }

common::testing::ProcessSpec VendrelSpec(std::vector<std::string> args) {
  common::testing::ProcessSpec spec;
  // The binary path becomes argv[0], ahead of the caller's arguments, so usage text names the full
  // path.
  args.insert(args.begin(), VendrelBinary());
  spec.argv = std::move(args);
  spec.tmpfs = {"/opt"};
  return spec;
}

void PutEndpoints(common::testing::ProcessSpec& spec, const std::string& content) {
  // The parent directory is requested along with the file, since /opt starts empty.
  spec.dirs.push_back(parentOf(kEndpointsPath));
  spec.files.emplace_back(kEndpointsPath, content);
}

void PutDefaultEndpoints(common::testing::ProcessSpec& spec, const std::string& content) {
  spec.dirs.push_back(parentOf(kDefaultEndpointsPath));
  spec.files.emplace_back(kDefaultEndpointsPath, content);
}

std::string SampleEndpoints(int apiPort, int gormPort, int tunnelPort) {
  return common::Sprintf(
      "ApiServer:\n  Addr:\n    Url: 127.0.0.1:%d\n    IsSecure: true\n"
      "GormServer:\n  Addr:\n    Url: 127.0.0.1:%d\n    IsSecure: false\n"
      "Tunnel:\n  Addr:\n    Url: 127.0.0.1:%d\n    IsSecure: true\n",
      apiPort, gormPort, tunnelPort);
}

}  // namespace vendreltest
