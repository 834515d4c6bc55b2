/*
 * Stores a call's transport stream in a context and lets handlers reach the stream's method name
 * and header and trailer operations through the context alone. Each forwarding function looks the
 * stream up first and returns a fixed error when the context carries none.
 */
#include "reverse-tunnel/call_context.h"

#include <any>
#include <utility>

namespace tunnel {

namespace {
// Only the variable's address serves as the key, which is unique to this file, so no other key can
// collide with it; the value 0 is never read.
const char streamKey = 0;  // the context key: its address

common::Error noStream() { return common::Error::New("failed to fetch the stream from the context"); }
}  // namespace

common::ContextPtr NewContextWithServerTransportStream(const common::ContextPtr& parent,
                                                       std::shared_ptr<ServerTransportStream> stream) {
  return common::WithValue(parent, &streamKey, std::move(stream));
}

std::shared_ptr<ServerTransportStream> ServerTransportStreamFromContext(const common::ContextPtr& ctx) {
  // Null means nothing is stored under the key. Only `NewContextWithServerTransportStream` stores
  // under it, always as this shared_ptr type, so the cast matches.
  const std::any* v = ctx->Value(&streamKey);
  if (v == nullptr) return nullptr;
  return std::any_cast<const std::shared_ptr<ServerTransportStream>&>(*v);
}

std::optional<std::string> Method(const common::ContextPtr& ctx) {
  auto s = ServerTransportStreamFromContext(ctx);
  // Outside a call the result is nullopt, which stays distinct from an empty method name.
  if (!s) return std::nullopt;
  return s->Method();
}

common::Error SendHeader(const common::ContextPtr& ctx, const common::Metadata& md) {
  auto s = ServerTransportStreamFromContext(ctx);
  return s ? s->SendHeader(md) : noStream();
}

common::Error SetHeader(const common::ContextPtr& ctx, const common::Metadata& md) {
  auto s = ServerTransportStreamFromContext(ctx);
  return s ? s->SetHeader(md) : noStream();
}

common::Error SetTrailer(const common::ContextPtr& ctx, const common::Metadata& md) {
  auto s = ServerTransportStreamFromContext(ctx);
  return s ? s->SetTrailer(md) : noStream();
}

}  // namespace tunnel
