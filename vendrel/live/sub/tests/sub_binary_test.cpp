// The ROS 2 step in the built service: an invalid `LiveTopic` or a refused domain
// stops the process with a panic-level "ErrorCode: " line.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>

#include "common/testing/files.h"
#include "common/testing/grpc_server.h"
#include "platform/ros2/testing/dds_env.h"
#include "vendrel/testing/vendrel_run.h"

namespace {

// The cloud clients' step dials the record-keeping API and waits until it
// connects: any gRPC server on loopback serves (this one answers every call
// with UNIMPLEMENTED).
using common::testing::TestServer;

std::string conf(const std::string& topic) {
  return "Server:\n  RunMode: info\n  ServerAddr: 127.0.0.1:0\n  LiveTopic: \"" + topic +
         "\"\nDatabase:\n  Type: mysql\n";
}

TEST(StartSub, InvalidLiveTopicStopsTheProcess) {
  const int domain = ros2::ddstest::ExclusiveDomain();
  TestServer gorm({});
  struct Case {
    std::string topic, reason;
  } cases[] = {
      {"camera/", "topic name must not end with a forward slash"},
      {"", "topic name must not be empty string"},
      {"9cam", "topic name token must not start with a number"},
      {"cam//h26x", "topic name must not contain repeated '/'"},
  };
  for (const auto& c : cases) {
    common::testing::TempDir dir;
    auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", conf(c.topic))});
    vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints(50071, gorm.port(), 50073));
    spec.env.push_back("ROS_DOMAIN_ID=" + std::to_string(domain));
    spec.env.push_back("CYCLONEDDS_URI=" + ros2::ddstest::LoopbackConfig());
    common::testing::ProcessResult r = common::testing::RunProcess(spec);
    SCOPED_TRACE(common::testing::Describe(r));
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.exited && r.status == 0) << "the service went on with topic '" << c.topic << "'";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\[PANIC\] (ErrorCode: [^\n]*))"))) << r.err;
    EXPECT_EQ(m[1].str().rfind("ErrorCode: topic name is invalid: " + c.reason, 0), 0u) << m[1];
  }
}

// ROS_DOMAIN_ID 255 (or anything above 255, which reads as 255) names a
// domain the middleware refuses: the context's failure, two blanks after the
// colon.
TEST(StartSub, RefusedDomainStopsTheProcess) {
  TestServer gorm({});
  common::testing::TempDir dir;
  auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", conf("/camera/h26x"))});
  vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints(50071, gorm.port(), 50073));
  spec.env.push_back("ROS_DOMAIN_ID=300");
  spec.env.push_back("CYCLONEDDS_URI=" + ros2::ddstest::LoopbackConfig());
  common::testing::ProcessResult r = common::testing::RunProcess(spec);
  SCOPED_TRACE(common::testing::Describe(r));
  EXPECT_FALSE(r.exited && r.status == 0);
  EXPECT_NE(r.err.find("[PANIC] ErrorCode:  failed to create participant in domain 255"), std::string::npos) << r.err;
}

}  // namespace
