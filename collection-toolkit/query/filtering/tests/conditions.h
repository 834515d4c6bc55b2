// What the filtering tests build their cases from: a sample message with a
// value in each field, conditions made in one call, and an outcome as text.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "collection-toolkit/query/filtering/filtering.h"
#include "filtering_test_records.pb.h"

namespace toolkit::filtering {

inline filtering_test::Sample sample() {
  filtering_test::Sample s;
  s.set_name("abc");
  s.set_small(3);
  s.set_big(std::numeric_limits<uint64_t>::max());
  s.set_delta(-5);
  s.set_ratio(0.5f);
  s.set_score(2.5);
  s.set_level(filtering_test::LEVEL_THREE);
  s.set_flag(true);
  s.set_blob("abc");
  s.add_tags("abc");
  (*s.mutable_labels())["k"] = "abc";
  s.set_picked("abc");
  s.set_alias("A");
  s.set_target("T");
  return s;
}

// Outcome as one comparable text: "true", "false" or "error: <text>".
inline std::string show(const Outcome& out) {
  if (out.err) return "error: " + out.err.text();
  return out.match ? "true" : "false";
}

inline api::StringCondition str(std::vector<std::string> path, int op, std::string value, bool negative = false) {
  api::StringCondition c;
  for (auto& p : path) c.add_field_path(p);
  c.set_type(static_cast<api::StringCondition::Type>(op));
  c.set_value(std::move(value));
  c.set_is_negative(negative);
  return c;
}

inline api::NumberCondition num(std::vector<std::string> path, int op, double value, bool negative = false) {
  api::NumberCondition c;
  for (auto& p : path) c.add_field_path(p);
  c.set_type(static_cast<api::NumberCondition::Type>(op));
  c.set_value(value);
  c.set_is_negative(negative);
  return c;
}

inline api::NullCondition null(std::vector<std::string> path, bool negative = false) {
  api::NullCondition c;
  for (auto& p : path) c.add_field_path(p);
  c.set_is_negative(negative);
  return c;
}

}  // namespace toolkit::filtering
