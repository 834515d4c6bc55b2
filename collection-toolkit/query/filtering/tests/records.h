// A plain record for the tests, described the way a record type offers its
// fields to filter evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "collection-toolkit/query/filtering/value.h"

namespace filtering_test {

// Members of several kinds for the lookup tests: a string, a small unsigned integer, an optional,
// a pointer to another Device, a bool, a variant, a vector, and strings whose tags test how names
// are chosen.
struct Device {
  std::string name;
  uint8_t level = 0;
  std::optional<std::string> owner;
  const Device* parent = nullptr;
  bool flag = false;
  std::string hidden;
  std::string Plain;
  std::variant<std::monostate, std::string, int> any;
  std::vector<std::string> list;
  std::string first;
  std::string second;
};

// The table is built once, by a function-local static, and returned by reference. "Second" is
// tagged "first" like "First", which keeps that name as the earlier field; "hidden" has an empty
// name before ",omitempty", and "Plain" has no tag, so it is found by its own name.
inline const toolkit::filtering::RecordType& DescribeRecord(const Device*) {
  using toolkit::filtering::MemberField;
  static const toolkit::filtering::RecordType type("Device", {
      MemberField<&Device::name>("Name", "name,omitempty"),
      MemberField<&Device::level>("Level", "level"),
      MemberField<&Device::owner>("Owner", "owner"),
      MemberField<&Device::parent>("Parent", "parent"),
      MemberField<&Device::flag>("Flag", "flag"),
      MemberField<&Device::hidden>("hidden", ",omitempty"),
      MemberField<&Device::Plain>("Plain"),
      MemberField<&Device::any>("Any", "any"),
      MemberField<&Device::list>("List", "list"),
      MemberField<&Device::first>("First", "first"),
      MemberField<&Device::second>("Second", "first,omitempty"),
  });
  return type;
}

}  // namespace filtering_test
