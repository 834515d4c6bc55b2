// Operations on a field selection (`toolkit.api.FieldSelection`): a tree of
// named nodes whose names, from the top level down, name a field of a record,
// or a field nested inside another one.
//
// Paths are names joined by a separator, "." unless the caller passes a list
// of separators, of which only the first counts (an empty list means "."). The
// maps keep no order, so listings come in no fixed order. No locks: a
// selection must not be changed from two threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/collection_operators.pb.h"

namespace toolkit::query {

inline constexpr std::string_view kDefaultFieldSeparator = ".";

// Cuts the path at every occurrence of the separator; every piece is a name,
// empty ones included. An empty separator makes each UTF-8 character a name.
std::vector<std::string> toParts(std::string_view path, std::string_view separator);

// Adds the nodes of the path that are missing. Existing nodes are left as
// they are; an empty path changes nothing.
void Add(api::FieldSelection& selection, std::string_view path, const std::vector<std::string>& separators = {});

// Removes the node that the path names, with everything below it; the nodes
// above it stay, even when left without children. False when the path names
// no node (or is empty).
bool Delete(api::FieldSelection& selection, std::string_view path, const std::vector<std::string>& separators = {});

// The node that the path names, as held in the tree (changes through it change
// the selection), or null. An absent selection holds no node.
api::Field* Get(api::FieldSelection* selection, std::string_view path,
                const std::vector<std::string>& separators = {});
const api::Field* Get(const api::FieldSelection* selection, std::string_view path,
                      const std::vector<std::string>& separators = {});

// One text per leaf: the node names from the top level down, joined by "."
// whatever separator the paths were added with. Inner nodes get no entry.
std::vector<std::string> AllFieldStrings(const api::FieldSelection* selection);

// AllFieldStrings joined by ",".
std::string GoString(const api::FieldSelection* selection);

}  // namespace toolkit::query
