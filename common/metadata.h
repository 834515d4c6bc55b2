// Call metadata: a map from key to its list of values, keys used as given
// (no case folding).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace common {

using Metadata = std::map<std::string, std::vector<std::string>>;

// A new map that holds, for every key of `a` and of `b`, the values of `a`
// followed by the values of `b`.
Metadata MergeMetadata(const Metadata& a, const Metadata& b);

}  // namespace common
