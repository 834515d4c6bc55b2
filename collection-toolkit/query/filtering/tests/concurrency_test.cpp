// Evaluation shares trees, objects, per-type descriptions and field tables
// between threads; run under the thread sanitizer.

#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection-toolkit/query/filtering/filtering.h"
#include "filtering_test_records.pb.h"

namespace filtering_test {

// Described only here, so its description is first built while the threads run.
struct Reading {
  std::string sensor;
  double value = 0;
  const Reading* previous = nullptr;
};

const toolkit::filtering::RecordType& DescribeRecord(const Reading*) {
  using toolkit::filtering::MemberField;
  static const toolkit::filtering::RecordType type("Reading", {
      MemberField<&Reading::sensor>("Sensor", "sensor"),
      MemberField<&Reading::value>("Value", "value,omitempty"),
      MemberField<&Reading::previous>("Previous", "previous"),
  });
  return type;
}

}  // namespace filtering_test

namespace toolkit::filtering {
namespace {

using namespace toolkit::api;

// (sensor MATCH "^temp" AND value GE 20) OR previous IS NULL, negated when asked.
Filtering tree(bool negative) {
  Filtering f;
  auto* top = f.mutable_operator_();
  top->set_type(LogicalOperator::OR);
  top->set_is_negative(negative);
  auto* both = top->mutable_left_operator();
  auto* name = both->mutable_left_string_condition();
  name->add_field_path("sensor");
  name->add_field_path("name");  // only "sensor" selects the field
  name->set_type(StringCondition::MATCH);
  name->set_value("^temp");
  auto* value = both->mutable_right_number_condition();
  value->add_field_path("value");
  value->set_type(NumberCondition::GE);
  value->set_value(20);
  top->mutable_right_null_condition()->add_field_path("previous");
  return f;
}

struct Case {
  const Filtering* filter;
  Value object;
  const char* want;  // "true", "false" or "error: <text>"
};

// Eight threads evaluate the cases at once, each starting at another one.
void expectFromManyThreads(const std::vector<Case>& cases) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const Case& c = cases[(t + r) % cases.size()];
        const Outcome out = Filter(c.filter, c.object);
        std::string got = out.err ? "error: " + out.err.text() : (out.match ? "true" : "false");
        if (got != c.want) seen[t].push_back(got + " (want " + c.want + ")");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(seen[t].empty()) << "thread " << t << ": " << seen[t].front();
}

TEST(Concurrency, SharedTreesAndObjectsFromManyThreads) {
  const Filtering plain = tree(false);
  const Filtering negated = tree(true);
  filtering_test::Reading first{"temp-1", 25, nullptr};
  filtering_test::Reading hot{"temp-2", 30, &first};
  filtering_test::Reading cold{"temp-3", 5, &first};
  filtering_test::Reading other{"humidity", 50, &first};
  filtering_test::Sample message;
  message.set_name("temp");
  const std::vector<Case> cases = {
      {&plain, ValueOf(first), "true"},  {&plain, ValueOf(hot), "true"},     {&plain, ValueOf(cold), "false"},
      {&plain, ValueOf(other), "false"}, {&negated, ValueOf(cold), "true"},  {&negated, ValueOf(&hot), "false"},
      {&plain, ValueOf(message), "error: sensor.name is not a string type"},
  };
  expectFromManyThreads(cases);
}

// Two message types with the same field names, one of them also as a message
// of another class, and a record type: their tables are first built while
// the threads run.
TEST(Concurrency, FieldTablesOfSeveralTypesFromManyThreads) {
  filtering_test::Sample sample;
  sample.set_name("temp");
  sample.set_level(filtering_test::LEVEL_THREE);
  filtering_test::Twin twin;
  twin.set_small("temp");
  twin.set_level(3);
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> dynamic(factory.GetPrototype(sample.GetDescriptor())->New());
  dynamic->CopyFrom(sample);
  const filtering_test::Reading reading{"temp", 3, nullptr};

  // level EQ 3 AND name IS NULL: true on Twin (a message field, unset), an
  // error on Sample and on the record (a text is not nullable).
  Filtering f;
  auto* op = f.mutable_operator_();
  auto* level = op->mutable_left_number_condition();
  level->add_field_path("level");
  level->set_value(3);
  op->mutable_right_null_condition()->add_field_path("name");
  Filtering g;  // small EQ "temp" or sensor EQ "temp"
  g.mutable_operator_()->set_type(LogicalOperator::OR);
  auto* small = g.mutable_operator_()->mutable_left_string_condition();
  small->add_field_path("small");
  small->set_value("temp");
  auto* sensor = g.mutable_operator_()->mutable_right_string_condition();
  sensor->add_field_path("sensor");
  sensor->set_value("temp");
  const std::vector<Case> cases = {
      {&f, ValueOf(twin), "true"},
      {&f, ValueOf(sample), "error: name is not a nullable type"},
      {&f, ValueOf(*dynamic), "error: name is not a nullable type"},
      {&f, ValueOf(reading), "error: level is not a number type"},
      {&g, ValueOf(twin), "true"},
      {&g, ValueOf(sample), "error: small is not a string type"},
      {&g, ValueOf(*dynamic), "error: small is not a string type"},
      {&g, ValueOf(reading), "error: small is not a string type"},
  };
  expectFromManyThreads(cases);
}

}  // namespace
}  // namespace toolkit::filtering
