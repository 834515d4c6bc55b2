// The tunnel stream as the tunnel session sees it.
//
// `Recv` is called by one task at a time (the session's frame reader);
// `Send` and `SendBuffered` may be called by any number of tasks at once and
// send each frame whole. Implemented over the gRPC client stream by ReverseTunnelServer, and
// by in-memory stand-ins in tests.
#pragma once

#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunnel {

class tunnelStreamServer {
 public:
  virtual ~tunnelStreamServer() = default;
  // The tunnel's context; it descends from the context given to Serve.
  virtual common::ContextPtr Context() = 0;
  // The next frame from the peer; the end-of-stream error once the peer has
  // closed its side.
  virtual common::Result<std::unique_ptr<v1::ClientToServer>> Recv() = 0;
  // Sends one frame.
  virtual common::Error Send(const v1::ServerToClient& frame) = 0;
  // Sends one frame that the caller follows at once with a `Send`: the
  // transport may hold it back until a later frame goes out, so that both
  // leave in one write. Frames keep their order either way.
  virtual common::Error SendBuffered(const v1::ServerToClient& frame) { return Send(frame); }
};

}  // namespace tunnel
