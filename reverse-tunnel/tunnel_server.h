// The tunnel session: `tunnelServer` serves one open tunnel.
//
// Its `serve` is the tunnel's only frame reader. It sends the settings frame
// when the peer accepts one, turns each `new_stream` frame into a running
// call (`createStream`, a `tunnelServerStream`) or a refusal, and routes
// every other frame to its call through the call table.
//
// Tasks: the reader (the caller of `serve`), the only task that reads
// frames, opens calls and looks them up; the worker of the tunnel's
// `frameOutbox`, which sends the settings frame, the refusals and the
// closing frames of calls that the reader finished; and the task of each
// call that `createStream` starts. The table's lock is taken by the reader
// to open and look up calls and by a finishing call (from any task) to
// leave the table; it is never held while a frame is routed.
//
// Ownership: the caller of `serve` owns the session; the session shares
// the tunnel stream, the service table and the outbox with its calls, and
// holds each open call in its table until the call finishes. Calls refer
// to the session weakly and may outlive it: `serve` does not wait for the
// calls it started, but cancels every call context when it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"
#include "reverse-tunnel/frame_outbox.h"
#include "reverse-tunnel/introspection.h"
#include "reverse-tunnel/options.h"
#include "reverse-tunnel/registry.h"
#include "reverse-tunnel/tunnel_server_stream.h"
#include "reverse-tunnel/tunnel_stream.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunnel {

// The call's deadline from its "grpc-timeout" request header: the last value
// under that exact key, a signed decimal number and one unit letter (H, M,
// S, m, u, n). None when absent or malformed. A product beyond the range of
// 64-bit nanoseconds saturates to the largest (or, when negative, smallest)
// duration, so an enormous timeout is a deadline that never comes in
// practice and an enormous negative one has passed.
std::optional<std::chrono::nanoseconds> timeoutFromHeaders(const std::optional<common::Metadata>& md);

// The unary method of that name, else the streaming one, else none.
methodRef findMethod(const ServiceDesc& desc, std::string_view name);

class tunnelServer final : public callTable, public std::enable_shared_from_this<tunnelServer> {
 public:
  tunnelServer(std::shared_ptr<tunnelStreamServer> stream, std::shared_ptr<const serviceTable> services,
               bool clientAcceptsSettings, tunnelOpts opts, std::function<bool()> isClosing);

  // Reads and routes the tunnel's frames until it ends: success when the
  // peer ended the stream, else the receive error or the error that ended
  // the tunnel (a duplicate stream id). `md` is the tunnel's own request
  // metadata. Cancels every call context on the way out.
  common::Error serve(const common::Metadata& md);

  // Opens a call. (true, none) on success; (true, status) for a refused
  // call; (false, error) when the tunnel must end.
  std::pair<bool, common::Error> createStream(const common::ContextPtr& ctx, int64_t id, const v1::NewStream& ns);
  // The open call under `id`, or null.
  std::shared_ptr<tunnelServerStream> getStream(int64_t id) const;
  // Removes `call` from the table when it is still the one under `id`.
  void removeStream(int64_t id, const tunnelServerStream* call) override;

 private:
  const std::shared_ptr<tunnelStreamServer> stream_;
  const std::shared_ptr<const serviceTable> services_;
  const bool clientAcceptsSettings_;
  const tunnelOpts tunnelOpts_;
  const std::function<bool()> isClosing_;
  const std::shared_ptr<frameOutbox> outbox_;

  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<tunnelServerStream>> streams_;  // guarded by mu_
  const internal::counted live_{internal::counted::session};
};

}  // namespace tunnel
