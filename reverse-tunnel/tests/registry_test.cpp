// The service registry, the call-context helpers and server reflection.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <deque>

#include "grpc/reflection/v1/reflection.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "reverse-tunnel/reflection/reflection.h"
#include "reverse-tunnel/reverse_server.h"
#include "reverse-tunnel/tests/tunnel_fixture.h"

namespace tunneltest {
namespace {

namespace pb = grpc::reflection::v1;

using methods = std::vector<std::tuple<std::string, bool, bool>>;

// Flattens a service's methods into (name, client-streaming, server-streaming) tuples in the order
// GetServiceInfo lists them, so a whole service compares in one EXPECT_EQ.
methods methodsOf(const tunnel::ServiceInfo& info) {
  methods out;
  for (const auto& m : info.methods) out.emplace_back(m.name, m.isClientStream, m.isServerStream);
  return out;
}

// A server with no stub; the tests in this file only register and inspect services and never call
// Serve.
std::shared_ptr<tunnel::ReverseTunnelServer> newServer() { return tunnel::NewReverseTunnelServer(nullptr); }


TEST(Registry, GetServiceInfo) {
  auto server = newServer();
  EXPECT_TRUE(server->GetServiceInfo().empty());

  server->RegisterService(&testServiceDesc(), std::make_shared<testService>());
  server->RegisterService(&otherServiceDesc(), std::make_shared<otherService>());
  // reflection::Register adds its own service to the server, so two test services yield three
  // entries.
  tunnel::reflection::Register(server);
  tunnel::ServiceInfoMap info = server->GetServiceInfo();
  ASSERT_EQ(info.size(), 3u);
  // Unary methods first, then streaming ones, each in description order.
  EXPECT_EQ(methodsOf(info["test.Svc"]), (methods{{"Unary", false, false},
                                                  {"Bidi", true, true},
                                                  {"Upload", true, false},
                                                  {"Download", false, true}}));
  // metadata carries the name of the proto file the service was described in.
  EXPECT_EQ(info["test.Svc"].metadata, "test/svc.proto");
  EXPECT_EQ(methodsOf(info["other.Svc"]), (methods{{"Ping", false, false}}));
  EXPECT_EQ(methodsOf(info["grpc.reflection.v1.ServerReflection"]), (methods{{"ServerReflectionInfo", true, true}}));
  EXPECT_EQ(info["grpc.reflection.v1.ServerReflection"].metadata, "grpc/reflection/v1/reflection.proto");
}

TEST(RegistryDeathTest, ProgrammingErrorsStopTheProcess) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary
  // rather than a plain fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registering the same description twice must end the process, naming the service in quotes.
  EXPECT_DEATH(
      {
        auto server = newServer();
        server->RegisterService(&testServiceDesc(), std::make_shared<testService>());
        server->RegisterService(&testServiceDesc(), std::make_shared<testService>());
      },
      "duplicate service registration for \"test.Svc\"");
  // A description paired with another service's implementation, or with null, ends the process
  // with the same message, so both are stopped at registration rather than at call time.
  EXPECT_DEATH(newServer()->RegisterService(&testServiceDesc(), std::make_shared<otherService>()),
               "implementation of test.Svc that lacks its handler type");
  EXPECT_DEATH(newServer()->RegisterService(&otherServiceDesc(), nullptr),
               "implementation of other.Svc that lacks its handler type");
}

// ----------------------------------------------------------- reflection

// A server stream that feeds queued requests and records the responses.
class scriptedStream final : public tunnel::ServerStream {
 public:
  // Requests are handed out in the order given; once they run out RecvMsg reports EOF, which is
  // how the handler learns the client has finished.
  explicit scriptedStream(std::vector<pb::ServerReflectionRequest> reqs) : reqs_(reqs.begin(), reqs.end()) {}
  common::ContextPtr Context() override { return common::Background(); }
  common::Error RecvMsg(google::protobuf::Message& msg) override {
    if (reqs_.empty()) return common::ErrEOF();
    msg.CopyFrom(reqs_.front());
    reqs_.pop_front();
    return {};
  }
  // Header and trailer calls are accepted and dropped.
  common::Error SendHeader(const common::Metadata&) override { return {}; }
  // Every response the handler sends is copied into resps, in order, for the test to inspect after
  // the handler returns.
  common::Error SendMsg(const google::protobuf::Message& msg) override {
    resps.emplace_back().CopyFrom(msg);
    return {};
  }
  common::Error SetHeader(const common::Metadata&) override { return {}; }
  void SetTrailer(const common::Metadata&) override {}

  std::vector<pb::ServerReflectionResponse> resps;

 private:
  std::deque<pb::ServerReflectionRequest> reqs_;
};

// A registrar over a plain service table, so that a test can run what was
// registered.
class tableServer final : public tunnel::ServiceLister {
 public:
  // Stores straight into a serviceTable with no checks of its own, so the table decides what
  // registration accepts.
  void RegisterService(const tunnel::ServiceDesc* desc, std::shared_ptr<tunnel::ServiceImpl> impl) override {
    table.add(desc, std::move(impl));
  }
  tunnel::ServiceInfoMap GetServiceInfo() const override { return table.info(); }
  // Public so that a test can find a registered entry and call its handler directly, with no
  // tunnel in between.
  tunnel::serviceTable table;
};

class Reflection : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<tableServer>();
    server_->RegisterService(&testServiceDesc(), std::make_shared<testService>());
    server_->RegisterService(&otherServiceDesc(), std::make_shared<otherService>());
    // Reflection registers itself on the same registrar, so it sees both test services and its
    // own.
    tunnel::reflection::Register(server_);
  }

  // Runs one reflection stream over `reqs`; its responses.
  std::vector<pb::ServerReflectionResponse> reflect(std::vector<pb::ServerReflectionRequest> reqs) {
    // The reflection service has a single method, a bidi stream, so streams.at(0) is its handler.
    const tunnel::serviceTable::entry* e = server_->table.find("grpc.reflection.v1.ServerReflection");
    EXPECT_NE(e, nullptr);
    scriptedStream stream(std::move(reqs));
    // The handler reads until EOF; a false result means it ended without an error once the
    // scripted requests ran out.
    EXPECT_FALSE(e->desc->streams.at(0).handler(*e->impl, stream));
    return stream.resps;
  }

  std::shared_ptr<tableServer> server_;
};

// Each builder below sets one branch of the request's oneof; listServices also sets host, which
// the response echoes as valid_host.
pb::ServerReflectionRequest listServices() {
  pb::ServerReflectionRequest r;
  r.set_host("robot");
  r.set_list_services("*");
  return r;
}

pb::ServerReflectionRequest byFile(const std::string& name) {
  pb::ServerReflectionRequest r;
  r.set_file_by_filename(name);
  return r;
}

pb::ServerReflectionRequest bySymbol(const std::string& name) {
  pb::ServerReflectionRequest r;
  r.set_file_containing_symbol(name);
  return r;
}

pb::ServerReflectionRequest byExtension(const std::string& type, int number) {
  pb::ServerReflectionRequest r;
  r.mutable_file_containing_extension()->set_containing_type(type);
  r.mutable_file_containing_extension()->set_extension_number(number);
  return r;
}

pb::ServerReflectionRequest extensionsOf(const std::string& type) {
  pb::ServerReflectionRequest r;
  r.set_all_extension_numbers_of_type(type);
  return r;
}

// The names of the files in a file-descriptor response; "error N: text" for
// an error response.
std::vector<std::string> filesOf(const pb::ServerReflectionResponse& resp) {
  // An error response is flattened into one string, e.g. "error 5: symbol not found: no.Such", so
  // that a single comparison covers both outcomes.
  if (resp.has_error_response()) {
    return {"error " + std::to_string(resp.error_response().error_code()) + ": " +
            resp.error_response().error_message()};
  }
  std::vector<std::string> out;
  // Each entry is a serialized FileDescriptorProto; only its name is kept, in the order sent.
  for (const std::string& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto fd;
    EXPECT_TRUE(fd.ParseFromString(bytes));
    out.push_back(fd.name());
  }
  return out;
}

TEST_F(Reflection, ListsTheServicesInNameOrder) {
  auto resps = reflect({listServices()});
  ASSERT_EQ(resps.size(), 1u);
  EXPECT_EQ(resps[0].valid_host(), "robot");
  EXPECT_EQ(resps[0].original_request().list_services(), "*");
  std::vector<std::string> names;
  for (const auto& s : resps[0].list_services_response().service()) names.push_back(s.name());
  // Names come back sorted by name, not in registration order.
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection", "other.Svc", "test.Svc"}));
}

// impl and desc are kept while server_, the only reference the test holds to the registrar, is
// dropped; listing must still answer, with no services, rather than fail.
TEST_F(Reflection, ListsNothingOnceTheServerIsGone) {
  const tunnel::serviceTable::entry* e = server_->table.find("grpc.reflection.v1.ServerReflection");
  std::shared_ptr<tunnel::ServiceImpl> impl = e->impl;
  const tunnel::ServiceDesc* desc = e->desc;
  server_.reset();
  scriptedStream stream({listServices()});
  EXPECT_FALSE(desc->streams.at(0).handler(*impl, stream));
  ASSERT_EQ(stream.resps.size(), 1u);
  EXPECT_TRUE(stream.resps[0].has_list_services_response());
  EXPECT_EQ(stream.resps[0].list_services_response().service_size(), 0);
}

TEST_F(Reflection, FilesComeWithTheDependenciesNotSentYet) {
  // Referenced so that the linker keeps the schema with the extension.
  EXPECT_EQ(grpc::gateway::protoc_gen_openapiv2::options::openapiv2_schema.number(), 1042);
  auto resps = reflect({
      byFile("tunnel/v1/tunnel.proto"),
      bySymbol("google.rpc.Status"),
      bySymbol("tunnel.v1.TunnelService.OpenReverseTunnel"),
      byFile("google/protobuf/any.proto"),
      byExtension("google.protobuf.MessageOptions", 1042),
  });
  ASSERT_EQ(resps.size(), 5u);
  // Within one stream a file comes with only the dependencies not sent before: the first answer
  // brings empty, status and any; status then comes alone; the requested file itself is sent again
  // each time, as tunnel.proto and any.proto show.
  EXPECT_EQ(filesOf(resps[0]), (std::vector<std::string>{"tunnel/v1/tunnel.proto", "google/protobuf/empty.proto",
                                                          "google/rpc/status.proto", "google/protobuf/any.proto"}));
  EXPECT_EQ(filesOf(resps[1]), std::vector<std::string>{"google/rpc/status.proto"});
  EXPECT_EQ(filesOf(resps[2]), std::vector<std::string>{"tunnel/v1/tunnel.proto"});
  EXPECT_EQ(filesOf(resps[3]), std::vector<std::string>{"google/protobuf/any.proto"});
  // The extension's file comes with descriptor.proto and openapiv2.proto, neither sent earlier on
  // this stream.
  EXPECT_EQ(filesOf(resps[4]),
            (std::vector<std::string>{"protoc-gen-openapiv2/options/annotations.proto",
                                      "google/protobuf/descriptor.proto",
                                      "protoc-gen-openapiv2/options/openapiv2.proto"}));

  // Another stream starts afresh.
  auto fresh = reflect({bySymbol("google.rpc.Status")});
  // A new stream keeps nothing from the previous one, so status.proto brings any.proto again.
  EXPECT_EQ(filesOf(fresh.at(0)), (std::vector<std::string>{"google/rpc/status.proto", "google/protobuf/any.proto"}));
}

TEST_F(Reflection, ExtensionNumbers) {
  // A type with no extensions answers with its name and an empty list rather than an error.
  auto resps = reflect({extensionsOf("google.protobuf.MessageOptions"), extensionsOf("google.rpc.Status")});
  ASSERT_EQ(resps.size(), 2u);
  EXPECT_EQ(resps[0].all_extension_numbers_response().base_type_name(), "google.protobuf.MessageOptions");
  const auto& numbers = resps[0].all_extension_numbers_response().extension_number();
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), 1042), numbers.end());
  EXPECT_EQ(resps[1].all_extension_numbers_response().base_type_name(), "google.rpc.Status");
  EXPECT_EQ(resps[1].all_extension_numbers_response().extension_number_size(), 0);
}

// Each bad request gets an error response in its place and the stream carries on, so the final
// list_services still answers; codes 5 and 3 are gRPC's NOT_FOUND and INVALID_ARGUMENT.
TEST_F(Reflection, ErrorsAnswerAndTheStreamGoesOn) {
  auto resps = reflect({
      byFile("nope.proto"),
      bySymbol("no.Such"),
      byExtension("no.Such", 1),
      byExtension("google.protobuf.MessageOptions", 7),
      extensionsOf("no.Such"),
      pb::ServerReflectionRequest(),
      listServices(),
  });
  ASSERT_EQ(resps.size(), 7u);
  EXPECT_EQ(filesOf(resps[0]), std::vector<std::string>{"error 5: file not found: nope.proto"});
  EXPECT_EQ(filesOf(resps[1]), std::vector<std::string>{"error 5: symbol not found: no.Such"});
  // An unknown containing type reports the type, while a known type with an unknown number reports
  // the extension with type and number.
  EXPECT_EQ(filesOf(resps[2]), std::vector<std::string>{"error 5: type not found: no.Such"});
  EXPECT_EQ(filesOf(resps[3]),
            std::vector<std::string>{"error 5: extension not found: google.protobuf.MessageOptions 7"});
  EXPECT_EQ(filesOf(resps[4]), std::vector<std::string>{"error 5: type not found: no.Such"});
  // The default-constructed request has no branch of the oneof set.
  EXPECT_EQ(filesOf(resps[5]), std::vector<std::string>{"error 3: no request set"});
  EXPECT_EQ(resps[6].list_services_response().service_size(), 3);
}

}  // namespace
}  // namespace tunneltest
