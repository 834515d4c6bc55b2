/*
 * Stores call metadata as a context value under one of two private keys, incoming or outgoing, and
 * reads back a copy of the map from the nearest context that holds it. Because Value searches
 * ancestors, a child made for another purpose still sees its parent's metadata.
 */
#include "common/metadata.h"

#include <utility>

namespace common {

namespace {
// Context keys: the addresses of these objects.
const char incomingKey = 0;
// A separate object, so its address differs from incomingKey's and neither kind shadows the other.
const char outgoingKey = 0;

std::optional<Metadata> lookup(const ContextPtr& ctx, const void* key) {
  const std::any* v = ctx->Value(key);
  if (v == nullptr) return std::nullopt;
  // Only this file stores values under these keys, always as Metadata; the caller gets a copy.
  return std::any_cast<const Metadata&>(*v);
}
}  // namespace

Metadata MergeMetadata(const Metadata& a, const Metadata& b) {
  Metadata out = a;
  for (const auto& [key, values] : b) {
    // operator[] creates an empty list for a key found only in b; for example, a={k:[1]} and
    // b={k:[2], j:[3]} give {j:[3], k:[1,2]}.
    auto& dst = out[key];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

ContextPtr NewIncomingContext(const ContextPtr& parent, Metadata md) {
  return WithValue(parent, &incomingKey, std::move(md));
}

std::optional<Metadata> FromIncomingContext(const ContextPtr& ctx) { return lookup(ctx, &incomingKey); }

ContextPtr NewOutgoingContext(const ContextPtr& parent, Metadata md) {
  return WithValue(parent, &outgoingKey, std::move(md));
}

ContextPtr AppendToOutgoingContext(const ContextPtr& parent, const Metadata& md) {
  // When nothing is stored yet, the parent counts as an empty map, so the first append gives just
  // md.
  return NewOutgoingContext(parent, MergeMetadata(FromOutgoingContext(parent).value_or(Metadata{}), md));
}

std::optional<Metadata> FromOutgoingContext(const ContextPtr& ctx) { return lookup(ctx, &outgoingKey); }

}  // namespace common
