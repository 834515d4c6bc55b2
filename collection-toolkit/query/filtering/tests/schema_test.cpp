// The operator messages on the wire, in JSON and in the descriptor pool: the
// parts other programs depend on.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "query/collection_operators.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using namespace toolkit::api;
namespace openapi = grpc::gateway::protoc_gen_openapiv2::options;

// Looks the file up by its path in the generated pool. The count of 16 message types must change
// with any message added to or removed from that file, and the enum is found by its full nested
// name.
TEST(OperatorSchema, RegisteredUnderItsFileName) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("query/collection_operators.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "toolkit.api");
  EXPECT_EQ(file->message_type_count(), 16);
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumTypeByName("toolkit.api.StringCondition.Type"), nullptr);
}

// The field numbers of LogicalOperator are out of declaration order; a slip
// here silently breaks every peer.
TEST(OperatorSchema, LogicalOperatorFieldNumbersAndJsonNames) {
  // One row per field in declaration order, because the loop reads cases[i] beside d->field(i); a
  // null oneof means the field belongs to no oneof.
  struct Case {
    const char* field;
    int number;
    const char* oneof;
    const char* json;
  };
  const Case cases[] = {
      {"left_operator", 1, "left", "leftOperator"},
      {"left_string_condition", 2, "left", "leftStringCondition"},
      {"left_number_condition", 3, "left", "leftNumberCondition"},
      {"left_null_condition", 4, "left", "leftNullCondition"},
      {"left_string_array_condition", 11, "left", "leftStringArrayCondition"},
      {"left_number_array_condition", 12, "left", "leftNumberArrayCondition"},
      {"left_normal_condition", 15, "left", "leftNormalCondition"},
      {"left_normal_array_condition", 17, "left", "leftNormalArrayCondition"},
      {"right_operator", 5, "right", "rightOperator"},
      {"right_string_condition", 6, "right", "rightStringCondition"},
      {"right_number_condition", 7, "right", "rightNumberCondition"},
      {"right_null_condition", 8, "right", "rightNullCondition"},
      {"right_string_array_condition", 13, "right", "rightStringArrayCondition"},
      {"right_number_array_condition", 14, "right", "rightNumberArrayCondition"},
      {"right_normal_condition", 16, "right", "rightNormalCondition"},
      {"right_normal_array_condition", 18, "right", "rightNormalArrayCondition"},
      {"type", 9, nullptr, "type"},
      {"is_negative", 10, nullptr, "isNegative"},
  };
  const Descriptor* d = LogicalOperator::descriptor();
  // Guards the loop: with more than 18 fields it would read past the cases array.
  ASSERT_EQ(d->field_count(), 18);
  for (int i = 0; i < d->field_count(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.field);
    const auto* f = d->field(i);  // declaration order
    EXPECT_EQ(f->name(), c.field);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->json_name(), c.json);
    if (c.oneof) {
      // real_containing_oneof skips the synthetic oneof of an explicitly optional proto3 field, so
      // only the declared left and right groups match here; the else branch uses containing_oneof,
      // which also rejects a synthetic one.
      ASSERT_NE(f->real_containing_oneof(), nullptr);
      EXPECT_EQ(f->real_containing_oneof()->name(), c.oneof);
    } else {
      EXPECT_EQ(f->containing_oneof(), nullptr);
    }
  }
}

TEST(OperatorSchema, EnumNumbers) {
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    const char* names;  // value names in order of their numbers 0, 1, ...
  };
  const Case cases[] = {
      {SortCriteria::Order_descriptor(), "ASC DESC"},
      {LogicalOperator::Type_descriptor(), "AND OR"},
      {StringCondition::Type_descriptor(), "EQ MATCH GT GE LT LE IEQ"},
      {NormalCondition::Type_descriptor(), "EQ MATCH GT GE LT LE IEQ"},
      {NumberCondition::Type_descriptor(), "EQ GT GE LT LE"},
      {StringArrayCondition::Type_descriptor(), "IN"},
      {NumberArrayCondition::Type_descriptor(), "IN"},
      {NormalArrayCondition::Type_descriptor(), "IN"},
  };
  // Checks that the numbers run 0, 1, 2 without gaps in declaration order and that the names
  // appear in that order, so a renumbering or a reordering fails.
  for (const Case& c : cases) {
    std::string names;
    for (int i = 0; i < c.type->value_count(); ++i) {
      EXPECT_EQ(c.type->value(i)->number(), i) << c.type->full_name();
      names += (i ? " " : "") + c.type->value(i)->name();
    }
    EXPECT_EQ(names, c.names) << c.type->full_name();
  }
}

// Each key byte is the field number times eight plus the wire type, 2 for length-delimited fields,
// so merely creating an empty submessage still writes its key and a zero length.
TEST(OperatorSchema, EncodesWithTheListedFieldNumbers) {
  LogicalOperator op;
  op.mutable_left_string_array_condition()->add_values("a");
  op.mutable_right_number_array_condition();
  std::string wire = op.SerializeAsString();
  // field 11, length 3: field 2 "a"; field 14, length 0
  EXPECT_EQ(wire, std::string("\x5a\x03\x12\x01" "a" "\x72\x00", 7));

  // Only the one field set away from its default is written, so the encoding is two bytes: its key
  // and the varint 1.
  NullCondition null;
  null.set_is_negative(true);
  EXPECT_EQ(null.SerializeAsString(), std::string("\x10\x01", 2));

  // The repeated doubles are packed: one key and one length, then each value as eight
  // little-endian bytes, so two values make 2 + 16 = 18 bytes.
  NumberArrayCondition numbers;
  numbers.add_values(1.5);
  numbers.add_values(2);
  wire = numbers.SerializeAsString();
  ASSERT_EQ(wire.size(), 18u);
  EXPECT_EQ(wire.substr(0, 2), std::string("\x12\x10", 2));  // one packed field 2, 16 bytes
  EXPECT_EQ(wire.substr(2), std::string("\0\0\0\0\0\0\xf8\x3f" "\0\0\0\0\0\0\0\x40", 16));
}

// An empty input parses to a Filtering with no member of the root group set.
TEST(OperatorSchema, EmptyFilteringHasNoRoot) {
  Filtering f;
  ASSERT_TRUE(f.ParseFromString(""));
  EXPECT_EQ(f.root_case(), Filtering::ROOT_NOT_SET);
}

// The number 7 has no name in StringCondition.Type, yet parsing keeps it in the field and
// serializing writes the same two bytes back.
TEST(OperatorSchema, UnlistedEnumNumberSurvivesRoundTrip) {
  const std::string wire("\x18\x07", 2);  // StringCondition.type = 7
  StringCondition c;
  ASSERT_TRUE(c.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(c.type()), 7);
  EXPECT_EQ(c.SerializeAsString(), wire);

  LogicalOperator op;
  // A negative enum number is sign-extended to 64 bits on the wire, hence the ten-byte varint
  // after the key; it must parse back to -2.
  ASSERT_TRUE(op.ParseFromString(std::string("\x48\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)));  // type -2
  EXPECT_EQ(static_cast<int>(op.type()), -2);
}

// The JSON printer names fields by json_name and enums by value name, and writes them in
// field-number order, not the order they were set: rightNullCondition (8), type (9),
// leftStringArrayCondition (11).
TEST(OperatorSchema, JsonUsesJsonNamesAndEnumNames) {
  Filtering f;
  auto* op = f.mutable_operator_();
  op->set_type(LogicalOperator::OR);
  op->mutable_left_string_array_condition()->add_field_path("name");
  op->mutable_right_null_condition()->set_is_negative(true);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(f, &json).ok());
  EXPECT_EQ(json,
            R"({"operator":{"rightNullCondition":{"isNegative":true},"type":"OR",)"
            R"("leftStringArrayCondition":{"fieldPath":["name"]}}})");
  Filtering back;
  // Comparing the serialized bytes checks that parsing the JSON rebuilt the same message.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &back).ok());
  EXPECT_EQ(back.SerializeAsString(), f.SerializeAsString());
}

// Five messages carry the openapiv2_schema option, each with a description and a single STRING
// type; the two listed with nullptr must not carry it.
TEST(OperatorSchema, OpenApiOptionOnFiveMessages) {
  struct Case {
    const Descriptor* message;
    const char* description;  // nullptr: no option
  };
  const Case cases[] = {
      {Sorting::descriptor(), "toolkit.api.sorting"},
      {FieldSelection::descriptor(), "toolkit.api.field_selection"},
      {Filtering::descriptor(), "toolkit.api.filtering"},
      {Pagination::descriptor(), "toolkit.api.paging"},
      {Searching::descriptor(), "toolkit.api.search_by"},
      {PageInfo::descriptor(), nullptr},
      {LogicalOperator::descriptor(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->full_name());
    const auto& options = c.message->options();
    if (!c.description) {
      EXPECT_FALSE(options.HasExtension(openapi::openapiv2_schema));
      continue;
    }
    ASSERT_TRUE(options.HasExtension(openapi::openapiv2_schema));
    const auto& schema = options.GetExtension(openapi::openapiv2_schema).json_schema();
    EXPECT_EQ(schema.description(), c.description);
    ASSERT_EQ(schema.type_size(), 1);
    EXPECT_EQ(schema.type(0), openapi::JSONSchema::STRING);
  }
  // The public number of the extension, which other tools read.
  EXPECT_EQ(openapi::openapiv2_schema.number(), 1042);
}

}  // namespace
