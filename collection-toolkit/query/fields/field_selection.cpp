/*
 * Implements the field selection operations over a tree of protobuf map nodes keyed by name. Each
 * operation first cuts the path into names with toParts, using only the first given separator, and
 * then walks the maps from the top level down. Add creates the nodes that are missing, Delete
 * erases the last name from its parent's map, and Get shares the find walker in a const and a
 * mutable form. The listings recurse depth-first and build each text from the nodes' name fields
 * joined by ".".
 */
#include "collection-toolkit/query/fields/field_selection.h"

#include <type_traits>

#include "collection-toolkit/util/unicode.h"

namespace toolkit::query {

namespace {

using FieldMap = google::protobuf::Map<std::string, api::Field>;

// An empty list falls back to "."; separators after the first are ignored.
std::string_view separatorOf(const std::vector<std::string>& separators) {
  return separators.empty() ? kDefaultFieldSeparator : std::string_view(separators.front());
}

// Walks the names from the top-level map; null when one is missing.
template <class Map, class Node>
Node* find(Map* top, const std::vector<std::string>& names) {
  // names always comes from toParts, which yields at least one piece, so names[0] exists and the
  // loop ends on the last name.
  Map* map = top;
  for (size_t i = 0;; ++i) {
    auto it = map->find(names[i]);
    if (it == map->end()) return nullptr;
    if (i + 1 == names.size()) return &it->second;
    // A leaf cannot hold deeper names, so "a.b.c.d" against leaf c gives null instead of
    // descending.
    if (it->second.subs().empty()) return nullptr;
    if constexpr (std::is_const_v<Map>) {
      map = &it->second.subs();
    } else {
      map = it->second.mutable_subs();
    }
  }
}

// The text is built from each node's name field, not its map key, so a node stored under "k" but
// named "renamed" lists as "renamed...".
void addChildFieldString(const api::Field& node, const std::string& prefix, std::vector<std::string>& out) {
  if (node.subs().empty()) {
    out.push_back(prefix + node.name());
    return;
  }
  const std::string next = prefix + node.name() + ".";
  for (const auto& [key, child] : node.subs()) addChildFieldString(child, next, out);
}

}  // namespace

std::vector<std::string> toParts(std::string_view path, std::string_view separator) {
  std::vector<std::string> parts;
  if (separator.empty()) {
    // Each step takes one character of the length DecodeRune reports; the tests expect a byte that
    // starts no valid sequence to become a piece of its own.
    for (size_t pos = 0, len = 0; pos < path.size(); pos += len) {
      util::DecodeRune(path, pos, &len);
      parts.emplace_back(path.substr(pos, len));
    }
    return parts;
  }
  // Example: "a::b:c" with "::" is cut once at index 1, giving "a" and then the rest, "b:c".
  for (;;) {
    const size_t cut = path.find(separator);
    if (cut == std::string_view::npos) break;
    parts.emplace_back(path.substr(0, cut));
    path.remove_prefix(cut + separator.size());
  }
  // The remainder is always pushed, so an empty path gives {""} and "." gives {"", ""}.
  parts.emplace_back(path);
  return parts;
}

void Add(api::FieldSelection& selection, std::string_view path, const std::vector<std::string>& separators) {
  if (path.empty()) return;
  const std::vector<std::string> names = toParts(path, separatorOf(separators));
  FieldMap* map = selection.mutable_fields();
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = map->find(names[i]);
    // Only a missing name gets a fresh node named after the piece; an existing node keeps its name
    // and its children.
    if (it == map->end()) {
      api::Field node;
      node.set_name(names[i]);
      it = map->insert({names[i], std::move(node)}).first;
    }
    // Descending only before the last name leaves the final node untouched, so adding a prefix of
    // an existing path adds nothing.
    if (i + 1 < names.size()) map = it->second.mutable_subs();
  }
}

bool Delete(api::FieldSelection& selection, std::string_view path, const std::vector<std::string>& separators) {
  if (path.empty() || selection.fields().empty()) return false;
  const std::vector<std::string> names = toParts(path, separatorOf(separators));
  FieldMap* map = selection.mutable_fields();
  // Every name but the last must be a node with children; the last is then erased from the map
  // reached.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    auto it = map->find(names[i]);
    if (it == map->end() || it->second.subs().empty()) return false;
    map = it->second.mutable_subs();
  }
  // erase returns the count removed: 1 when the node existed, 0 when it did not.
  return map->erase(names.back()) == 1;
}

api::Field* Get(api::FieldSelection* selection, std::string_view path, const std::vector<std::string>& separators) {
  if (selection == nullptr || path.empty() || selection->fields().empty()) return nullptr;
  return find<FieldMap, api::Field>(selection->mutable_fields(), toParts(path, separatorOf(separators)));
}

const api::Field* Get(const api::FieldSelection* selection, std::string_view path,
                      const std::vector<std::string>& separators) {
  if (selection == nullptr || path.empty() || selection->fields().empty()) return nullptr;
  return find<const FieldMap, const api::Field>(&selection->fields(), toParts(path, separatorOf(separators)));
}

std::vector<std::string> AllFieldStrings(const api::FieldSelection* selection) {
  std::vector<std::string> out;
  if (selection == nullptr) return out;
  out.reserve(selection->fields_size());
  for (const auto& [key, node] : selection->fields()) addChildFieldString(node, "", out);
  return out;
}

std::string GoString(const api::FieldSelection* selection) {
  const std::vector<std::string> texts = AllFieldStrings(selection);
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(texts[i]);
  }
  return out;
}

}  // namespace toolkit::query
