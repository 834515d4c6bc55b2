// Stage 5 in the built service: an invalid `LiveTopic` or a refused domain
// stops the process with a panic-level "ErrorCode: " line.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>

#include "platform/ros2/testing/dds_env.h"
#include "vendrel/tests/vendrel_run.h"

namespace {

// Stage 4 dials the record-keeping API and waits until it connects: any
// gRPC server on loopback serves.
// It answers every call with UNIMPLEMENTED.
class Unimplemented : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
};

struct GormStandIn {
  GormStandIn() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterCallbackGenericService(&service);
    server = b.BuildAndStart();
  }
  ~GormStandIn() { server->Shutdown(); }
  Unimplemented service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

std::string conf(const std::string& topic) {
  return "Server:\n  RunMode: info\n  ServerAddr: 127.0.0.1:0\n  LiveTopic: \"" + topic +
         "\"\nDatabase:\n  Type: mysql\n";
}

TEST(StartSub, InvalidLiveTopicStopsTheProcess) {
  const int domain = ros2::ddstest::ExclusiveDomain();
  GormStandIn gorm;
  ASSERT_GT(gorm.port, 0);
  struct Case {
    std::string topic, reason;
  } cases[] = {
      {"camera/", "topic name must not end with a forward slash"},
      {"", "topic name must not be empty string"},
      {"9cam", "topic name token must not start with a number"},
      {"cam//h26x", "topic name must not contain repeated '/'"},
  };
  for (const auto& c : cases) {
    vendreltest::TempDir dir;
    auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", conf(c.topic))});
    vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints(50071, gorm.port, 50073));
    spec.env.push_back("ROS_DOMAIN_ID=" + std::to_string(domain));
    spec.env.push_back("CYCLONEDDS_URI=" + ros2::ddstest::LoopbackConfig());
    testproc::Result r = testproc::Run(spec);
    SCOPED_TRACE(testproc::Describe(r));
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
  GormStandIn gorm;
  ASSERT_GT(gorm.port, 0);
  vendreltest::TempDir dir;
  auto spec = vendreltest::VendrelSpec({"-c", dir.Write("conf", conf("/camera/h26x"))});
  vendreltest::PutEndpoints(spec, vendreltest::SampleEndpoints(50071, gorm.port, 50073));
  spec.env.push_back("ROS_DOMAIN_ID=300");
  spec.env.push_back("CYCLONEDDS_URI=" + ros2::ddstest::LoopbackConfig());
  testproc::Result r = testproc::Run(spec);
  SCOPED_TRACE(testproc::Describe(r));
  EXPECT_FALSE(r.exited && r.status == 0);
  EXPECT_NE(r.err.find("[PANIC] ErrorCode:  failed to create participant in domain 255"), std::string::npos) << r.err;
}

}  // namespace
