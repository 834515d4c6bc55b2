#include "vendrel/testing/vendrel_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/error.h"
#include "common/uuid.h"
#include "platform/ros2/testing/dds_env.h"

namespace vendreltest {

namespace {
std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
}  // namespace

std::string VendrelBinary() { return std::string(VENDREL_BIN_DIR) + "/vendrel"; }

common::testing::ProcessSpec VendrelSpec(std::vector<std::string> args) {
  common::testing::ProcessSpec spec;
  args.insert(args.begin(), VendrelBinary());
  spec.argv = std::move(args);
  spec.tmpfs = {"/opt"};
  return spec;
}

void PutEndpoints(common::testing::ProcessSpec& spec, const std::string& content) {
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

std::vector<LogLine> LogLines(const std::string& err) {
  static const std::regex layout(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d*[1-9])?) (\d+) \[([A-Z]+)\] (.*) (\S+):(\d+)$)");
  std::vector<LogLine> out;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, layout)) << "not a log line: " << l;
    if (!m.empty()) out.push_back({m[1], m[2], m[3], m[4], m[5], m[6]});
  }
  return out;
}

common::testing::ProcessSpec StreamingSpec(const common::testing::TempDir& dir, const std::string& conf,
                                           int gormPort, const std::string& caFile) {
  std::filesystem::create_symlink(std::string(VENDREL_BIN_DIR) + "/fake-ffmpeg", dir / "ffmpeg");
  common::testing::ProcessSpec spec = VendrelSpec({"-c", dir.Write("conf", conf)});
  PutEndpoints(spec, SampleEndpoints(50071, gormPort, 50073));
  spec.env.push_back("SSL_CERT_FILE=" + caFile);
  spec.env.push_back("PATH=" + dir.path());
  spec.env.push_back("ROS_DOMAIN_ID=" + std::to_string(ros2::ddstest::ExclusiveDomain()));
  spec.env.push_back("CYCLONEDDS_URI=" + ros2::ddstest::LoopbackConfig());
  return spec;
}

grpc::Status StartPullWhenReady(int port, const std::string& url, const std::string& token,
                                vendrel::StartPullResp* resp) {
  auto stub = vendrel::Vendrel::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  vendrel::StartPullReq req;
  req.set_url(url);
  req.mutable_token()->set_uuid(std::string(common::Uuid::Parse(token)->view()));
  vendrel::StartPullResp local;
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return stub->StartPull(&ctx, req, resp ? resp : &local);
}

}  // namespace vendreltest
