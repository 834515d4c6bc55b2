/*
 * Builds FieldInfo records, which map names to lists of texts, and converts them to and from a
 * JSON object of string arrays. AddField is the one way texts are added. UnmarshalJSON calls it
 * for every accepted element, so reading appends to what is held instead of replacing it.
 * MarshalJSON writes the map in byte order of the keys through util::AppendJSONString.
 */
#include "collection-toolkit/rpc/errfields/field_info.h"

#include <map>
#include <nlohmann/json.hpp>

#include "collection-toolkit/util/json_text.h"

namespace toolkit::rpc {

// operator[] creates an empty list for a new name before the value is appended.
void AddField(FieldInfo& info, std::string_view name, std::string_view value) {
  (*info.mutable_fields())[std::string(name)].add_values(std::string(value));
}

std::string MarshalJSON(const FieldInfo& info) {
  // The map has no order of its own; members are written sorted by key.
  std::map<std::string_view, const StringListValue*> sorted;
  for (const auto& [name, list] : info.fields()) sorted.emplace(name, &list);
  std::string out = "{";
  for (const auto& [name, list] : sorted) {
    // A size above 1 means a member already follows the opening brace, so a comma is needed first.
    if (out.size() > 1) out.push_back(',');
    util::AppendJSONString(&out, name, util::JSONEscape::kHTMLSafe);
    out.append(":[");
    for (int i = 0; i < list->values_size(); ++i) {
      if (i > 0) out.push_back(',');
      util::AppendJSONString(&out, list->values(i), util::JSONEscape::kHTMLSafe);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

common::Error UnmarshalJSON(FieldInfo& info, std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return common::Error::New(e.what());
  }
  // Unlike the TargetInfo reader, null keeps everything already held.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return common::Errorf("cannot decode JSON %s into FieldInfo, want an object", doc.type_name());
  }
  // Check the whole input before adding anything, so a failure changes nothing.
  for (const auto& [name, values] : doc.items()) {
    // A null member is accepted and later skipped, like an absent one.
    if (values.is_null()) continue;
    if (!values.is_array()) {
      return common::Errorf("cannot decode JSON %s into member %q of FieldInfo, want an array of strings",
                            values.type_name(), name);
    }
    for (const auto& value : values) {
      if (!value.is_string() && !value.is_null()) {
        return common::Errorf("cannot decode JSON %s into an element of member %q of FieldInfo, want a string",
                              value.type_name(), name);
      }
    }
  }
  // Second pass, reached only when all members passed. An empty array makes no AddField call, so
  // it creates no map entry.
  for (const auto& [name, values] : doc.items()) {
    if (values.is_null()) continue;
    // A null element reads as the empty text, as for a string member.
    for (const auto& value : values) AddField(info, name, value.is_null() ? "" : value.get<std::string>());
  }
  return {};
}

}  // namespace toolkit::rpc
