/*
 * Builds process specs that run the service binary with a private tmpfs on /opt, and places
 * endpoints files at fixed paths inside it. It also provides a temporary directory that tests
 * write files into. VendrelSpec comes first; PutEndpoints and PutDefaultEndpoints then append a
 * file's parent directory and content to that spec.
 */
#include "vendrel/tests/vendrel_run.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/error.h"

namespace vendreltest {

namespace {
std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
}  // namespace

std::string VendrelBinary() { return std::string(VENDREL_BIN_DIR) + "/vendrel"; }

testproc::Spec VendrelSpec(std::vector<std::string> args) {
  testproc::Spec spec;
  args.insert(args.begin(), VendrelBinary());
  spec.argv = std::move(args);
  spec.tmpfs = {"/opt"};
  return spec;
}

void PutEndpoints(testproc::Spec& spec, const std::string& content) {
  spec.dirs.push_back(parentOf(kEndpointsPath));
  spec.files.emplace_back(kEndpointsPath, content);
}

void PutDefaultEndpoints(testproc::Spec& spec, const std::string& content) {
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

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vendrel-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path; on failure it
  // throws rather than leaving path_ empty.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error-code overload ignores a failed removal instead of throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path full = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(full.parent_path());
  // Any existing file is truncated; the temporary stream flushes and closes at the end of the
  // statement.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  return full.string();
}

}  // namespace vendreltest
