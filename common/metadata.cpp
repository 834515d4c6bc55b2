#include "common/metadata.h"

namespace common {

Metadata MergeMetadata(const Metadata& a, const Metadata& b) {
  Metadata out = a;
  for (const auto& [key, values] : b) {
    auto& dst = out[key];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace common
