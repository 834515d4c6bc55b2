// Call metadata: a map from key to its list of values, keys used as given
// (no case folding), and where a call context carries it.
//
// A transport stores the request metadata of a call it serves as the call
// context's incoming metadata; handlers read it with `FromIncomingContext`.
// A caller puts the metadata that a call it makes should send into the
// context as outgoing metadata; the transport that makes the call reads it
// with `FromOutgoingContext`. Both are values of the context, so they are
// immutable once stored and thread-safe to read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"

namespace common {

using Metadata = std::map<std::string, std::vector<std::string>>;

// A new map that holds, for every key of `a` and of `b`, the values of `a`
// followed by the values of `b`.
Metadata MergeMetadata(const Metadata& a, const Metadata& b);

// A child of `parent` whose incoming metadata is `md`.
ContextPtr NewIncomingContext(const ContextPtr& parent, Metadata md);
// The incoming metadata of `ctx`; empty when the call has none.
std::optional<Metadata> FromIncomingContext(const ContextPtr& ctx);

// A child of `parent` whose outgoing metadata is `md` (replacing any).
ContextPtr NewOutgoingContext(const ContextPtr& parent, Metadata md);
// A child of `parent` whose outgoing metadata is that of `parent` with `md`
// merged in: the new values follow the old ones under the same key.
ContextPtr AppendToOutgoingContext(const ContextPtr& parent, const Metadata& md);
// The outgoing metadata of `ctx`; empty when none was stored.
std::optional<Metadata> FromOutgoingContext(const ContextPtr& ctx);

}  // namespace common
