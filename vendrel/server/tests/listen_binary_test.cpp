// The built service with a listen address whose port is out of range: the
// start-up gets past the cloud clients and the ROS 2 side, then stops at the
// TCP listener with its error code, and never claims to listen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "common/testing/files.h"
#include "platform/ros2/testing/dds_env.h"
#include "tools/cloud-sim/cloud_sim.h"
#include "vendrel/testing/vendrel_run.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ListenBinary, PortOutOfRangeStopsTheStartUp) {
  // The record-keeping API is dialled blocking before the listener starts.
  cloudsim::CloudSim sim({});
  ASSERT_FALSE(sim.Start());
  struct Case {
    const char* addr;
    const char* port;
  } cases[] = {{"127.0.0.1:65536", "65536"}, {":99999", "99999"}};
  for (const Case& c : cases) {
    common::testing::TempDir dir;
    auto spec = vendreltest::VendrelSpec(
        {"-c", dir.Write("conf", std::string("Server:\n  ServerAddr: \"") + c.addr +
                      "\"\n  OtaAddr: 127.0.0.1:1\n  LiveTopic: /camera/h26x\n")});
    vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints(50071, sim.port(), 50073));
    spec.env.push_back("ROS_DOMAIN_ID=" + std::to_string(ros2::ddstest::ExclusiveDomain()));
    spec.env.push_back("CYCLONEDDS_URI=" + ros2::ddstest::LoopbackConfig());
    spec.stopWhen = "net.Listing...";  // a listener on some other port: stop at once
    spec.timeout = 60s;
    common::testing::ProcessResult r = common::testing::RunProcess(spec);
    SCOPED_TRACE(std::string(c.addr) + "\n" + common::testing::Describe(r));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("[FATAL] ErrorCode: 101300007, net.Listen err: listen tcp ") + c.addr +
                                 ": address " + c.port + ": invalid port"));
    EXPECT_THAT(r.err, Not(HasSubstr("net.Listing")));
  }
}

}  // namespace
