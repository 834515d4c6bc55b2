// What a handler of a tunnelled call reaches through its call context.
//
// The request metadata of the call is the context's incoming metadata
// (`common::FromIncomingContext`). The call itself is reachable as a
// `ServerTransportStream`: its method name, and its response headers and
// trailers, which the functions below set through the context alone. All of
// them are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"

namespace tunnel {

// The call as a transport stream.
class ServerTransportStream {
 public:
  virtual ~ServerTransportStream() = default;
  // The full method name without its leading "/": "vendrel.Vendrel/StartPull".
  virtual std::string Method() const = 0;
  // Merges `md` into the response headers and sends them now; "already sent
  // headers" when they were sent.
  virtual common::Error SendHeader(const common::Metadata& md) = 0;
  // Merges `md` into the response headers still to be sent; "already sent
  // headers" when they were sent.
  virtual common::Error SetHeader(const common::Metadata& md) = 0;
  // Merges `md` into the trailers; "already finished" once the call ended.
  virtual common::Error SetTrailer(const common::Metadata& md) = 0;
};

// A child of `parent` that carries `stream` as its call's transport stream.
common::ContextPtr NewContextWithServerTransportStream(const common::ContextPtr& parent,
                                                       std::shared_ptr<ServerTransportStream> stream);
// The transport stream of the call of `ctx`; null outside a tunnelled call.
std::shared_ptr<ServerTransportStream> ServerTransportStreamFromContext(const common::ContextPtr& ctx);

// The method name of the call of `ctx`; empty outside a call.
std::optional<std::string> Method(const common::ContextPtr& ctx);
// The same operations as the stream's, through the context; outside a call
// they fail with "failed to fetch the stream from the context".
common::Error SendHeader(const common::ContextPtr& ctx, const common::Metadata& md);
common::Error SetHeader(const common::ContextPtr& ctx, const common::Metadata& md);
common::Error SetTrailer(const common::ContextPtr& ctx, const common::Metadata& md);

}  // namespace tunnel
