/*
 * Tests for the JSON coder that writes each toolkit.rpc.Identifier as one string. A fixture
 * descriptor pool layers a hand-written schema over the compiled-in one. Messages built from it by
 * a DynamicMessageFactory carry Identifiers in singular, repeated, map, nested and Any fields.
 * Each test parses or writes through JSONPBToMessage and MessageToJSONPB and checks the text,
 * often against protobuf's own object-form output.
 */
#include "collection-toolkit/rpc/resource/jsonpb.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>

#include "collection-toolkit/rpc/errdetails/target_info.h"
#include "collection-toolkit/rpc/resource/identifier.h"

namespace toolkit::rpc {
namespace {

namespace pb = google::protobuf;

// A message that holds identifiers in every kind of place, built at run time
// on top of the compiled-in schemas (so the walk is tested on dynamic
// messages, whose Identifier is not the generated class).
constexpr char kFixtureSchema[] = R"pb(
  name: "fixture/holder.proto"
  package: "fixture"
  dependency: "rpc/resource/resource.proto"
  dependency: "google/protobuf/any.proto"
  syntax: "proto3"
  message_type {
    name: "Inner"
    field { name: "ref" number: 1 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".toolkit.rpc.Identifier" }
    field { name: "children" number: 2 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".fixture.Inner" }
  }
  message_type {
    name: "Holder"
    field { name: "name" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "owner" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".toolkit.rpc.Identifier" }
    field { name: "members" number: 3 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".toolkit.rpc.Identifier" }
    field { name: "by_role" number: 4 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".fixture.Holder.ByRoleEntry" }
    field { name: "inner" number: 5 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".fixture.Inner" }
    field { name: "extra" number: 6 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Any" }
    field { name: "unset" number: 7 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".toolkit.rpc.Identifier" }
    field { name: "ratio" number: 8 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    nested_type {
      name: "ByRoleEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".toolkit.rpc.Identifier" }
      options { map_entry: true }
    }
  }
)pb";

// Each test gets a fresh pool and factory. Messages taken from pool_ are dynamic, while the
// generated Identifier and TargetInfo classes are used directly.
class JSONPBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Link the generated schemas in, so the pool can find them.
    Identifier::descriptor();
    pb::Any::descriptor();
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kFixtureSchema, &file));
    ASSERT_TRUE(fixtures_.Add(file));
    holder_ = pool_.FindMessageTypeByName("fixture.Holder");
    ASSERT_NE(holder_, nullptr);
  }

  // Creates an empty dynamic message of the named type from the fixture pool; the caller owns it.
  std::unique_ptr<pb::Message> NewMessage(std::string_view type) {
    const pb::Descriptor* d = pool_.FindMessageTypeByName(std::string(type));
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
  }

  // Uses EXPECT rather than ASSERT, so a failed parse is reported but the test goes on with
  // whatever the message holds.
  std::unique_ptr<pb::Message> Parse(std::string_view type, std::string_view text) {
    auto m = NewMessage(type);
    common::Error err = JSONPBToMessage(text, m.get());
    EXPECT_FALSE(err) << err.text() << "\n" << text;
    return m;
  }

  // Returns "" when writing fails, after the failure has been reported.
  std::string Write(const pb::Message& m, const pb::util::JsonPrintOptions& options = {}) {
    auto out = MessageToJSONPB(m, options);
    EXPECT_TRUE(out.ok()) << out.error().text();
    return out.ok() ? *out : "";
  }

  // Declaration order matters because members are built in this order: the merged database needs
  // both sources, the pool needs the merged database, and the factory needs the pool.
  pb::DescriptorPoolDatabase generated_{*pb::DescriptorPool::generated_pool()};
  pb::SimpleDescriptorDatabase fixtures_;
  pb::MergedDescriptorDatabase merged_{&generated_, &fixtures_};
  pb::DescriptorPool pool_{&merged_};
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Descriptor* holder_ = nullptr;
};

TEST_F(JSONPBTest, IdentifiersAreStringsEverywhere) {
  // Covers each place an Identifier may stand, with escapes inside a part and a "null" member. The
  // text is already in the coder's own member order, so it can be compared verbatim.
  const std::string json =
      R"({"name":"n","owner":"app/robot/7","members":["a/b","null","x\"y/z\\w"],)"
      R"("byRole":{"admin":"u/1"},"inner":{"ref":"r/2","children":[{"ref":"c/3"}]},)"
      R"("extra":{"@type":"type.googleapis.com/fixture.Inner","ref":"i/4"},"ratio":0.1})";
  auto m = Parse("fixture.Holder", json);
  // Check a few fields through protobuf's own form, which is the object form.
  std::string plain;
  ASSERT_TRUE(pb::util::MessageToJsonString(*m, &plain).ok());
  EXPECT_NE(plain.find(R"("owner":{"applicationName":"app","resourceType":"robot","resourceId":"7"})"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find(R"({"resourceType":"x\"y","resourceId":"z\\w"})"), std::string::npos) << plain;
  // The "null" string reads back as an empty Identifier, which protobuf prints as {}.
  EXPECT_NE(plain.find(R"("members":[{"resourceType":"a","resourceId":"b"},{},)"), std::string::npos) << plain;

  // Writing gives back the input byte for byte, including the field order and the double 0.1.
  EXPECT_EQ(Write(*m), json);

  auto back = Parse("fixture.Holder", Write(*m));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m));
}

TEST_F(JSONPBTest, ReadingAcceptsObjectFormAndProtoNames) {
  // Mixes the object form missing resourceType, the proto field name by_role, and an explicit
  // null. The null leaves the field unset, so it is not written back.
  auto m = Parse("fixture.Holder",
                 R"({"owner":{"applicationName":"a","resourceId":"1"},"by_role":{"k":"t/2"},"unset":null})");
  EXPECT_EQ(Write(*m), R"({"owner":"a/1","byRole":{"k":"t/2"}})");

  pb::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  // The option renames only the outer message's fields; the identifier values stay strings.
  EXPECT_EQ(Write(*m, options), R"({"owner":"a/1","by_role":{"k":"t/2"}})");
}

TEST_F(JSONPBTest, IdentifierPackedInAny) {
  // In this form an Identifier packed in Any is not a JSON object, so it sits under a "value"
  // member next to "@type".
  auto m = Parse("fixture.Holder", R"({"extra":{"@type":"type.googleapis.com/toolkit.rpc.Identifier","value":"a/b/c"}})");
  std::string plain;
  ASSERT_TRUE(pb::util::MessageToJsonString(*m, &plain).ok());
  EXPECT_EQ(plain,
            R"({"extra":{"@type":"type.googleapis.com/toolkit.rpc.Identifier",)"
            R"("applicationName":"a","resourceType":"b","resourceId":"c"}})");
  EXPECT_EQ(Write(*m), R"({"extra":{"@type":"type.googleapis.com/toolkit.rpc.Identifier","value":"a/b/c"}})");
}

TEST_F(JSONPBTest, WhitespaceOption) {
  auto m = Parse("fixture.Holder", R"({"owner":"a/b"})");
  pb::util::JsonPrintOptions options;
  options.add_whitespace = true;
  auto back = Parse("fixture.Holder", Write(*m, options));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m));
  // With whitespace the output spans several lines, yet it still parses back to the same message.
  EXPECT_NE(Write(*m, options).find('\n'), std::string::npos);
}

TEST_F(JSONPBTest, GeneratedIdentifierAtTopLevel) {
  Identifier id;
  id.set_resource_type("robot");
  id.set_resource_id("7");
  EXPECT_EQ(Write(id), R"("robot/7")");
  EXPECT_EQ(Write(Identifier()), R"("null")");

  Identifier back;
  // JSONPBToMessage returns an Error that is false on success.
  ASSERT_FALSE(JSONPBToMessage(R"("a/b/c")", &back));
  EXPECT_EQ(MarshalText(back), "a/b/c");
  // Reading into the same message replaces its contents, so "null" leaves nothing set.
  ASSERT_FALSE(JSONPBToMessage("null", &back));
  EXPECT_EQ(back.ByteSizeLong(), 0u);
  ASSERT_FALSE(JSONPBToMessage(R"({"resourceId":"9"})", &back));
  // Only resourceId is given, so the earlier "a" and "b" parts are gone.
  EXPECT_EQ(MarshalText(back), "9");
}

TEST_F(JSONPBTest, InvalidUTF8DoesNotThrow) {
  Identifier id;
  id.set_resource_id("a\xFF");
  // proto3 texts must be UTF-8; protobuf's coder drops the stray byte.
  auto out = MessageToJSONPB(id);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, R"("a")");
}

TEST_F(JSONPBTest, OtherMessagesPassThrough) {
  TargetInfo info;
  info.set_code(5);
  info.set_message("m");
  EXPECT_EQ(Write(info), R"({"code":5,"message":"m"})");
  ASSERT_FALSE(JSONPBToMessage(R"({"target":"t"})", &info));
  // Parsing replaces rather than merges, so the code set above goes back to 0.
  EXPECT_EQ(info.code(), 0);
  EXPECT_EQ(info.target(), "t");
}

TEST_F(JSONPBTest, Errors) {
  auto m = NewMessage("fixture.Holder");
  // Each input here must return an error: bad syntax, an unknown member, a number where an
  // Identifier stands, and a string where a list is expected.
  for (std::string_view bad : {"{", R"({"nope":1})", R"({"owner":5})", R"({"members":"a/b"})"}) {
    EXPECT_TRUE(JSONPBToMessage(bad, m.get())) << bad;
  }
  // Nesting far beyond protobuf's limit fails cleanly.
  std::string deep;
  // Builds 100000 nested Inner levels around an empty object.
  for (int i = 0; i < 100000; ++i) deep += R"({"children":[)";
  deep += "{}";
  for (int i = 0; i < 100000; ++i) deep += "]}";
  EXPECT_TRUE(JSONPBToMessage(R"({"inner":)" + deep + "}", m.get()));

  pb::util::JsonParseOptions lenient;
  lenient.ignore_unknown_fields = true;
  // With unknown members ignored, the same kind of input that failed above now parses.
  EXPECT_FALSE(JSONPBToMessage(R"({"nope":1,"owner":"a/b"})", m.get(), lenient));
}

}  // namespace
}  // namespace toolkit::rpc
