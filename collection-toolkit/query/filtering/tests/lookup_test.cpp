// Field lookup as the per-type tables answer it: each message type and each
// record type selects its own fields, and messages outside the generated
// pool, or of a generated type but another class, are looked up the same way.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collection-toolkit/query/filtering/filtering.h"
#include "collection-toolkit/query/filtering/tests/conditions.h"
#include "collection-toolkit/query/filtering/tests/records.h"
#include "filtering_test_records.pb.h"

namespace filtering_test {

// A record with the JSON names of Device on fields of other kinds.
struct Gadget {
  double name = 0;
  std::string level;
  std::string spare;
};

const toolkit::filtering::RecordType& DescribeRecord(const Gadget*) {
  using toolkit::filtering::MemberField;
  static const toolkit::filtering::RecordType type("Gadget", {
      MemberField<&Gadget::name>("Name", "name"),
      MemberField<&Gadget::level>("Level", "level,omitempty"),
      MemberField<&Gadget::spare>("Spare", "level"),  // the earlier field keeps the name
  });
  return type;
}

}  // namespace filtering_test

namespace toolkit::filtering {
namespace {

using namespace toolkit::api;
using filtering_test::Twin;
using google::protobuf::Message;

Twin twin() {
  Twin t;
  t.mutable_name();
  t.set_small("three");
  t.set_level(4.5);
  t.set_target("T2");
  t.set_alias("A2");
  return t;
}

// Conditions and objects of the two types interleaved, several rounds, so
// that what one type's lookup remembers can never answer for the other.
TEST(FieldTables, EachMessageTypeSelectsItsOwnFields) {
  const filtering_test::Sample s = sample();
  const Twin t = twin();
  struct Case {
    Outcome out;
    const char* want;
  };
  for (int round = 0; round < 3; ++round) {
    const Case cases[] = {
        {Filter(str({"name"}, StringCondition::EQ, "abc"), s), "true"},
        {Filter(null({"name"}, true), t), "true"},  // a message on Twin
        {Filter(num({"small"}, NumberCondition::EQ, 3), s), "true"},
        {Filter(str({"small"}, StringCondition::EQ, "three"), t), "true"},
        {Filter(num({"small"}, NumberCondition::EQ, 3), t), "error: small is not a number type"},
        {Filter(num({"level"}, NumberCondition::EQ, 3), s), "true"},
        {Filter(num({"level"}, NumberCondition::EQ, 4.5), t), "true"},
        // The JSON name of an earlier field wins over a later proto name.
        {Filter(str({"target"}, StringCondition::EQ, "A"), s), "true"},
        {Filter(str({"alias"}, StringCondition::EQ, "T2"), t), "true"},
        {Filter(str({"alias"}, StringCondition::EQ, "A"), s), "true"},
        {Filter(str({"target"}, StringCondition::EQ, "T2"), t), "true"},
        {Filter(str({"choice"}, StringCondition::EQ, ""), t), "error: choice is not a string type"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(show(cases[i].out), cases[i].want) << "round " << round << " case " << i;
    }
  }

  // The same through operators, which resolve the object once per evaluation.
  Filtering f;
  auto* op = f.mutable_operator_();
  *op->mutable_left_string_condition() = str({"alias"}, StringCondition::EQ, "A");
  *op->mutable_right_number_condition() = num({"level"}, NumberCondition::GE, 3);
  Filtering g = f;
  *g.mutable_operator_()->mutable_left_string_condition() = str({"alias"}, StringCondition::EQ, "T2");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(show(Filter(&f, s)), "true");
    EXPECT_EQ(show(Filter(&f, t)), "false");
    EXPECT_EQ(show(Filter(&g, t)), "true");
    EXPECT_EQ(show(Filter(&g, s)), "false");
  }
}

// A condition in a tree evaluated again finds what its name selects now:
// after the name was changed in place (the same string, so the same
// address), and on a message of another type.
TEST(FieldTables, AConditionEvaluatedAgainFollowsItsNameAndTheObject) {
  const filtering_test::Sample s = sample();
  const Twin t = twin();
  LogicalOperator op;  // AND with a condition true on both types
  *op.mutable_right_number_condition() = num({"level"}, NumberCondition::GE, 0);
  StringCondition& c = *op.mutable_left_string_condition();
  c = str({"target"}, StringCondition::EQ, "A");
  const std::string* name = &c.field_path(0);
  struct Step {
    const char* name;
    const char* value;
    bool onTwin;
    const char* want;
  };
  const Step steps[] = {
      {"target", "A", false, "true"},   // Sample's alias, by its JSON name
      {"target", "T2", true, "true"},   // Twin's own target
      {"target", "A", false, "true"},
      {"alias", "A", false, "true"},    // same length elsewhere: another field
      {"small", "three", true, "true"},
      {"small", "three", false, "error: small is not a string type"},
      {"smalll", "three", true, "error: smalll is not a string type"},
      {"name", "abc", false, "true"},
      {"name", "abc", true, "error: name is not a string type"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Step& step : steps) {
      *c.mutable_field_path(0) = step.name;
      c.set_value(step.value);
      ASSERT_EQ(&c.field_path(0), name);
      EXPECT_EQ(show(step.onTwin ? Filter(op, t) : Filter(op, s)), step.want)
          << "round " << round << " " << step.name << (step.onTwin ? " on Twin" : " on Sample");
    }
  }
}

// What each name selects, as the kind of value the lookup gives.
std::vector<Value::Kind> kindsOf(const Message& m) {
  std::vector<Value::Kind> kinds;
  for (const char* name : {"name", "small", "big", "level", "flag", "blob", "inner", "tags", "labels", "choice",
                           "picked", "nickname", "isNegative", "is_negative", "IsNegative", "target", "alias", ""}) {
    google::protobuf::RepeatedPtrField<std::string> path;
    path.Add(name);
    kinds.push_back(fieldByFieldPath(ValueOf(m), path).Dereferenced().kind());
  }
  return kinds;
}

std::vector<std::string> outcomesOn(const Message& m) {
  std::vector<std::string> out;
  for (const Outcome& o : {Filter(str({"name"}, StringCondition::EQ, "abc"), m),
                           Filter(str({"target"}, StringCondition::EQ, "A"), m),
                           Filter(num({"big"}, NumberCondition::GT, 0), m),
                           Filter(num({"level"}, NumberCondition::EQ, 3), m),
                           Filter(null({"inner"}), m),
                           Filter(null({"nickname"}, true), m),
                           Filter(str({"nickname"}, StringCondition::EQ, "nick"), m),
                           Filter(str({"picked"}, StringCondition::EQ, "abc"), m),
                           Filter(null({"choice"}), m)}) {
    out.push_back(show(o));
  }
  return out;
}

TEST(FieldTables, MessagesOfOtherPoolsAndClassesSelectTheSameFields) {
  filtering_test::Sample generated = sample();
  generated.set_nickname("nick");
  const std::string wire = generated.SerializeAsString();

  // The same schema in a pool of its own: walked at every lookup.
  google::protobuf::FileDescriptorProto file;
  filtering_test::Sample::descriptor()->file()->CopyTo(&file);
  google::protobuf::DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(file), nullptr);
  google::protobuf::DynamicMessageFactory ownFactory(&pool);
  std::unique_ptr<Message> own(ownFactory.GetPrototype(pool.FindMessageTypeByName("filtering_test.Sample"))->New());
  ASSERT_TRUE(own->ParseFromString(wire));

  // The generated type, but a message of another class with a reflection of
  // its own: the type's table serves, read through the message's reflection.
  google::protobuf::DynamicMessageFactory generatedTypes;
  std::unique_ptr<Message> dynamic(generatedTypes.GetPrototype(filtering_test::Sample::descriptor())->New());
  ASSERT_TRUE(dynamic->ParseFromString(wire));
  ASSERT_NE(dynamic->GetReflection(), generated.GetReflection());

  const std::vector<std::string> want = {"true", "true", "true", "true", "true", "true", "true",
                                         "error: picked is not a string type", "error: choice is not a nullable type"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(outcomesOn(generated), want);
    EXPECT_EQ(outcomesOn(*own), want);
    EXPECT_EQ(outcomesOn(*dynamic), want);
    EXPECT_EQ(kindsOf(*own), kindsOf(generated));
    EXPECT_EQ(kindsOf(*dynamic), kindsOf(generated));
  }
}

TEST(FieldTables, EachRecordTypeSelectsItsOwnFields) {
  filtering_test::Device d;
  d.name = "n";
  d.level = 3;
  d.hidden = "h";
  d.first = "first-of-two";
  filtering_test::Gadget g;
  g.name = 2.5;
  g.level = "high";
  g.spare = "spare";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(show(Filter(str({"name"}, StringCondition::EQ, "n"), d)), "true");
    EXPECT_EQ(show(Filter(num({"name"}, NumberCondition::EQ, 2.5), g)), "true");
    EXPECT_EQ(show(Filter(num({"level"}, NumberCondition::EQ, 3), d)), "true");
    EXPECT_EQ(show(Filter(str({"level"}, StringCondition::EQ, "high"), g)), "true");  // not "spare"
    EXPECT_EQ(show(Filter(str({"Level"}, StringCondition::EQ, "high"), g)), "error: Level is not a string type");
    EXPECT_EQ(show(Filter(str({""}, StringCondition::EQ, "h"), d)), "true");  // tag ",omitempty"
    EXPECT_EQ(show(Filter(str({""}, StringCondition::EQ, ""), g)), "error:  is not a string type");
    EXPECT_EQ(show(Filter(str({"first"}, StringCondition::EQ, "first-of-two"), d)), "true");
    EXPECT_EQ(show(Filter(str({"Plain"}, StringCondition::EQ, ""), d)), "true");  // untagged: its own name
  }
}

}  // namespace
}  // namespace toolkit::filtering
