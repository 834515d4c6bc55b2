// The tunnel schema as a peer sees it: field numbers, oneofs, JSON names and
// the bytes of a few frames, written out by hand from the field numbers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "google/rpc/status.pb.h"
#include "reverse-tunnel/protocol.h"
#include "tunnel/v1/tunnel.grpc.pb.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunnel {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Builds a byte string from integer values so that expected wire bytes can be written out one by
// one; each value is narrowed to char, so 0xff becomes the byte 255.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// One expected field: the message's full name, the field's proto name, its number, the JSON name
// protobuf derives from it, and the name of the oneof that holds it.
struct FieldCase {
  const char* message;
  const char* field;
  int number;
  const char* json;
  const char* oneof;  // "" when not in a oneof
};

// Each field is looked up by name in the generated descriptor pool and checked against its number,
// JSON name and oneof, so a renumbered or renamed field in the schema fails here before any peer
// meets it.
TEST(TunnelSchema, FieldNumbersJsonNamesAndOneofs) {
  const FieldCase cases[] = {
      {"tunnel.v1.ClientToServer", "stream_id", 1, "streamId", ""},
      {"tunnel.v1.ClientToServer", "new_stream", 2, "newStream", "frame"},
      {"tunnel.v1.ClientToServer", "request_message", 3, "requestMessage", "frame"},
      {"tunnel.v1.ClientToServer", "more_request_data", 4, "moreRequestData", "frame"},
      {"tunnel.v1.ClientToServer", "half_close", 5, "halfClose", "frame"},
      {"tunnel.v1.ClientToServer", "cancel", 6, "cancel", "frame"},
      {"tunnel.v1.ClientToServer", "window_update", 7, "windowUpdate", "frame"},
      {"tunnel.v1.ServerToClient", "stream_id", 1, "streamId", ""},
      {"tunnel.v1.ServerToClient", "settings", 6, "settings", "frame"},
      {"tunnel.v1.ServerToClient", "response_headers", 2, "responseHeaders", "frame"},
      {"tunnel.v1.ServerToClient", "response_message", 3, "responseMessage", "frame"},
      {"tunnel.v1.ServerToClient", "more_response_data", 4, "moreResponseData", "frame"},
      {"tunnel.v1.ServerToClient", "close_stream", 5, "closeStream", "frame"},
      {"tunnel.v1.ServerToClient", "window_update", 7, "windowUpdate", "frame"},
      {"tunnel.v1.Settings", "supported_protocol_revisions", 1, "supportedProtocolRevisions", ""},
      {"tunnel.v1.Settings", "initial_window_size", 2, "initialWindowSize", ""},
      {"tunnel.v1.NewStream", "method_name", 1, "methodName", ""},
      {"tunnel.v1.NewStream", "request_headers", 2, "requestHeaders", ""},
      {"tunnel.v1.NewStream", "initial_window_size", 3, "initialWindowSize", ""},
      {"tunnel.v1.NewStream", "protocol_revision", 4, "protocolRevision", ""},
      {"tunnel.v1.MessageData", "size", 1, "size", ""},
      {"tunnel.v1.MessageData", "data", 2, "data", ""},
      {"tunnel.v1.CloseStream", "response_trailers", 1, "responseTrailers", ""},
      {"tunnel.v1.CloseStream", "status", 2, "status", ""},
      {"tunnel.v1.Metadata", "md", 1, "md", ""},
      {"tunnel.v1.Metadata.MdEntry", "key", 1, "key", ""},
      {"tunnel.v1.Metadata.MdEntry", "value", 2, "value", ""},
      {"tunnel.v1.Metadata.Values", "val", 1, "val", ""},
      {"google.rpc.Status", "code", 1, "code", ""},
      {"google.rpc.Status", "message", 2, "message", ""},
      {"google.rpc.Status", "details", 3, "details", ""},
  };
  // Make sure the generated files are linked into the pool.
  v1::ClientToServer::descriptor();
  // google.rpc.Status comes from a separate generated file, so it is touched here as well as
  // ClientToServer.
  google::rpc::Status::descriptor();
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const Descriptor* m = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(m, nullptr);
    const FieldDescriptor* f = m->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->json_name(), c.json);
    // real_containing_oneof skips the synthetic oneof of a proto3 optional field, so only the
    // frame oneof counts; for a plain field it is null and the name compares as "".
    const auto* oneof = f->real_containing_oneof();
    EXPECT_EQ(oneof ? oneof->name() : "", c.oneof);
  }

  // Declaration order of ServerToClient: settings (6) comes first in its oneof.
  const Descriptor* s2c = v1::ServerToClient::descriptor();
  // field(i) walks fields in declaration order, not number order, so this captures where settings
  // was written in the message.
  std::vector<int> order;
  for (int i = 0; i < s2c->field_count(); ++i) order.push_back(s2c->field(i)->number());
  EXPECT_EQ(order, (std::vector<int>{1, 6, 2, 3, 4, 5, 7}));

  // md is a map, so on the wire each entry is a nested MdEntry message with key as field 1 and
  // value as field 2, as the NewStream bytes below show.
  EXPECT_TRUE(v1::Metadata::descriptor()->FindFieldByName("md")->is_map());
  const FieldDescriptor* details = google::rpc::Status::descriptor()->FindFieldByName("details");
  EXPECT_TRUE(details->is_repeated());
  EXPECT_EQ(details->message_type()->full_name(), "google.protobuf.Any");
  // REVISION_ZERO and REVISION_ONE are the revisions the settings frame advertises; their numbers
  // are the values carried in protocol_revision.
  EXPECT_EQ(v1::ProtocolRevision_Name(v1::REVISION_ZERO), "REVISION_ZERO");
  EXPECT_EQ(v1::REVISION_ZERO, 0);
  EXPECT_EQ(v1::REVISION_ONE, 1);
}

// Both tunnel methods stream both ways; OpenReverseTunnel takes ServerToClient and returns
// ClientToServer, the reverse of OpenTunnel, so on it the side that dials sends the server's
// frames.
TEST(TunnelSchema, ServiceMethodsAreBidiStreams) {
  const auto* svc = DescriptorPool::generated_pool()->FindServiceByName("tunnel.v1.TunnelService");
  ASSERT_NE(svc, nullptr);
  EXPECT_STREQ(v1::TunnelService::service_full_name(), "tunnel.v1.TunnelService");
  struct {
    const char* name;
    const char* in;
    const char* out;
  } methods[] = {
      {"OpenTunnel", "tunnel.v1.ClientToServer", "tunnel.v1.ServerToClient"},
      {"OpenReverseTunnel", "tunnel.v1.ServerToClient", "tunnel.v1.ClientToServer"},
  };
  for (const auto& want : methods) {
    SCOPED_TRACE(want.name);
    const auto* m = svc->FindMethodByName(want.name);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->client_streaming());
    EXPECT_TRUE(m->server_streaming());
    EXPECT_EQ(m->input_type()->full_name(), want.in);
    EXPECT_EQ(m->output_type()->full_name(), want.out);
  }
}

// A negative int64 is encoded as its 64-bit two's complement, hence ten bytes for -1. Tag 0x32 is
// field 6 with wire type 2; 65536 = 4 << 14 gives the varint 0x80 0x80 0x04.
TEST(TunnelWire, SettingsFrameBytes) {
  v1::ServerToClient frame;
  frame.set_stream_id(kSettingsStreamID);
  frame.mutable_settings()->add_supported_protocol_revisions(v1::REVISION_ZERO);
  frame.mutable_settings()->add_supported_protocol_revisions(v1::REVISION_ONE);
  frame.mutable_settings()->set_initial_window_size(kInitialWindowSize);

  const std::string want = bytes({
      0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,  // 1 stream_id: -1 as a 10-byte varint
      0x32, 0x08,                                                        // 6 settings, 8 bytes
      0x0a, 0x02, 0x00, 0x01,                                            //   1 revisions, packed [0, 1]
      0x10, 0x80, 0x80, 0x04,                                            //   2 initial_window_size 65536
  });
  EXPECT_EQ(frame.SerializeAsString(), want);

  // Parsing the same bytes back must select the settings case of the oneof and restore -1.
  v1::ServerToClient back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(back.frame_case(), v1::ServerToClient::kSettings);
  EXPECT_EQ(back.stream_id(), -1);
}

// Each tag byte is the field number shifted left three with the wire type in the low bits: 0x12 is
// field 2 length-delimited, 0x18 field 3 varint, 0x20 field 4 varint. The 26-byte length is 8 + 12
// + 4 + 2 bytes of nested fields.
TEST(TunnelWire, NewStreamFrameBytes) {
  v1::ClientToServer frame;
  frame.set_stream_id(3);
  v1::NewStream* ns = frame.mutable_new_stream();
  ns->set_method_name("/a.B/C");
  (*ns->mutable_request_headers()->mutable_md())["k"].add_val("v");
  ns->set_initial_window_size(65536);
  ns->set_protocol_revision(v1::REVISION_ONE);

  const std::string want = bytes({
      0x08, 0x03,                                // 1 stream_id 3
      0x12, 0x1a,                                // 2 new_stream, 26 bytes
      0x0a, 0x06, '/', 'a', '.', 'B', '/', 'C',  //   1 method_name
      0x12, 0x0a,                                //   2 request_headers, 10 bytes
      0x0a, 0x08,                                //     1 md entry, 8 bytes
      0x0a, 0x01, 'k',                           //       1 key
      0x12, 0x03, 0x0a, 0x01, 'v',               //       2 value: Values {1 val "v"}
      0x18, 0x80, 0x80, 0x04,                    //   3 initial_window_size 65536
      0x20, 0x01,                                //   4 protocol_revision REVISION_ONE
  });
  EXPECT_EQ(frame.SerializeAsString(), want);
}

// Hand-written frames for stream 5, one per kind: half_close and cancel are empty messages (tag,
// then length 0), window_update is a bare varint under tag 0x38, and a frame with only stream_id
// leaves the oneof unset.
TEST(TunnelWire, DataAndControlFramesDecode) {
  struct Case {
    std::string wire;
    v1::ClientToServer::FrameCase kind;
  } cases[] = {
      // 3 request_message {1 size 70000, 2 data "hi"}
      {bytes({0x08, 0x05, 0x1a, 0x08, 0x08, 0xf0, 0xa2, 0x04, 0x12, 0x02, 'h', 'i'}),
       v1::ClientToServer::kRequestMessage},
      {bytes({0x08, 0x05, 0x22, 0x01, 'x'}), v1::ClientToServer::kMoreRequestData},
      {bytes({0x08, 0x05, 0x2a, 0x00}), v1::ClientToServer::kHalfClose},
      {bytes({0x08, 0x05, 0x32, 0x00}), v1::ClientToServer::kCancel},
      {bytes({0x08, 0x05, 0x38, 0xe8, 0x07}), v1::ClientToServer::kWindowUpdate},
      {bytes({0x08, 0x05}), v1::ClientToServer::FRAME_NOT_SET},
  };
  for (const Case& c : cases) {
    v1::ClientToServer frame;
    ASSERT_TRUE(frame.ParseFromString(c.wire));
    EXPECT_EQ(frame.stream_id(), 5);
    EXPECT_EQ(frame.frame_case(), c.kind);
  }
  // ParseFromString clears the message first, so reusing msg leaves nothing of the earlier parse.
  // 70000 decodes from 0xf0 0xa2 0x04 as 0x70 + (0x22 << 7) + (4 << 14) = 112 + 4352 + 65536.
  v1::ClientToServer msg;
  ASSERT_TRUE(msg.ParseFromString(cases[0].wire));
  EXPECT_EQ(msg.request_message().size(), 70000u);
  EXPECT_EQ(msg.request_message().data(), "hi");
  // 1000 decodes from 0xe8 0x07 as 0x68 + (7 << 7) = 104 + 896.
  ASSERT_TRUE(msg.ParseFromString(cases[4].wire));
  EXPECT_EQ(msg.window_update(), 1000u);
}

// Calling mutable_response_trailers with nothing inside still marks the submessage present, so it
// goes out as 0x0a 0x00 and as {} in JSON instead of being left out.
TEST(TunnelWire, CloseStreamWithStatusBytesAndJson) {
  v1::ServerToClient frame;
  frame.set_stream_id(2);
  frame.mutable_close_stream()->mutable_response_trailers();
  frame.mutable_close_stream()->mutable_status()->set_code(8);
  frame.mutable_close_stream()->mutable_status()->set_message("x");
  const std::string want = bytes({
      0x08, 0x02,                          // 1 stream_id 2
      0x2a, 0x09,                          // 5 close_stream, 9 bytes
      0x0a, 0x00,                          //   1 response_trailers (empty, present)
      0x12, 0x05, 0x08, 0x08, 0x12, 0x01, 'x',  //   2 status {1 code 8, 2 message "x"}
  });
  EXPECT_EQ(frame.SerializeAsString(), want);

  // The proto3 JSON mapping writes the int64 stream id as the string "2" and uses the lowerCamel
  // JSON names checked above; the int32 status code stays a number.
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(frame, &json).ok());
  EXPECT_EQ(json, R"({"streamId":"2","closeStream":{"responseTrailers":{},"status":{"code":8,"message":"x"}}})");
}

}  // namespace
}  // namespace tunnel
