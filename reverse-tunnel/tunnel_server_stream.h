// One tunnelled call: `tunnelServerStream`, the server stream that its
// handler is given.
//
// The call reassembles request messages from its data frames, sends
// response headers and messages (through its sender), runs the handler as a
// task of its own and finishes with one `close_stream` frame carrying the
// trailers and the final status. Frames that the call sends back to back (a
// unary call's headers, response and closing frames) go out buffered but
// the last, so that they share a write. The tunnel's frame reader feeds the
// call through `acceptClientFrame`.
//
// Tasks: the handler task (on a reused thread, `callTasks`), which sends the
// closing frames of its own finish; the tunnel's reader, which routes frames
// to the call and may finish it (its closing frames then go out through the
// tunnel's `frameOutbox`). The call context ending cancels the receiver
// through a context callback. Lock order: the write lock, the sender's
// lock, the tunnel's send lock; the read lock, the receiver's lock. A
// finish holds neither the read nor the write lock while it leaves the
// call table.
//
// Ownership: the call shares the tunnel stream and the outbox with its
// session and owns its sender and receiver. It refers to its call table
// weakly, so it never keeps its session alive and may outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"
#include "google/rpc/status.pb.h"
#include "reverse-tunnel/flow_control.h"
#include "reverse-tunnel/frame_outbox.h"
#include "reverse-tunnel/introspection.h"
#include "reverse-tunnel/registry.h"
#include "reverse-tunnel/tunnel_stream.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunnel {

class tunnelServerStream;

// Metadata of a frame as a map and back, keys unchanged.
common::Metadata fromProto(const v1::Metadata& md);
v1::Metadata toProto(const common::Metadata& md);

// The status that the peer sees for `err`: its own code, else 2 (UNKNOWN),
// with the error's text.
google::rpc::Status statusOf(const common::Error& err);

// The method that a call runs: exactly one of the two is set.
struct methodRef {
  const MethodDesc* unary = nullptr;
  const StreamDesc* stream = nullptr;
};

// The table of open calls from which a finished call removes itself.
class callTable {
 public:
  // Removes `call` from the table when it is still the one under `id`.
  virtual void removeStream(int64_t id, const tunnelServerStream* call) = 0;

 protected:
  ~callTable() = default;
};

// Routes one frame of the peer to `call` (which may be null: the frame is
// then dropped). Runs on the tunnel's reader.
void acceptClientFrame(const std::shared_ptr<tunnelServerStream>& call, clientFrame frame);

class tunnelServerStream final : public ServerStream, public std::enable_shared_from_this<tunnelServerStream> {
 public:
  // A call of protocol `revision`: 1 runs flow control, the send window
  // starting at the peer's `initialWindow`; 0 does not. Its context is
  // `ctx` with the call's transport-stream view added; `cancel` ends it.
  // `table` is the call table that the call leaves when it finishes.
  static std::shared_ptr<tunnelServerStream> make(common::ContextPtr ctx, common::CancelFunc cancel,
                                                  std::weak_ptr<callTable> table, int64_t streamID,
                                                  std::string method, std::shared_ptr<tunnelStreamServer> stream,
                                                  std::shared_ptr<frameOutbox> outbox, bool isClientStream,
                                                  bool isServerStream, int revision, uint32_t initialWindow);
  ~tunnelServerStream() override;

  // The server stream of the handler.
  common::ContextPtr Context() override;
  common::Error RecvMsg(google::protobuf::Message& msg) override;
  common::Error SendHeader(const common::Metadata& md) override;
  common::Error SendMsg(const google::protobuf::Message& msg) override;
  common::Error SetHeader(const common::Metadata& md) override;
  void SetTrailer(const common::Metadata& md) override;

  const std::string& method() const { return method_; }
  int64_t streamID() const { return streamID_; }

  // Runs the handler and finishes the call with its result; the call's task.
  void serveStream(methodRef method, std::shared_ptr<ServiceImpl> impl);
  // Ends the call: cancels its context, leaves the table, half-closes, and
  // (once) queues its headers when unsent and its `close_stream` with the
  // trailers and the status of the first finish's `err`, even when a later
  // finish (the handler woken by the cancel) takes the write lock first.
  // The frames go out through the tunnel's outbox.
  void finishStream(const common::Error& err) { finish(err, false); }
  // No more request frames: queued ones are still read, then reads fail
  // with `err` (none stands for end-of-stream). The first half-close wins.
  void halfClose(common::Error err);

  // Merges into the headers, sending them when `sendNow`.
  common::Error setHeader(const common::Metadata& md, bool sendNow);
  // Merges into the trailers; "already finished" once the call ended.
  common::Error setTrailer(const common::Metadata& md);

 private:
  friend void acceptClientFrame(const std::shared_ptr<tunnelServerStream>& call, clientFrame frame);

  struct errHolder {
    common::Error err;
  };
  struct readResult {
    std::string msg;
    bool ok = true;  // false: a protocol error of the peer
    common::Error err;
  };

  tunnelServerStream(common::ContextPtr ctx, common::CancelFunc cancel, std::weak_ptr<callTable> table,
                     int64_t streamID, std::string method, std::shared_ptr<tunnelStreamServer> stream,
                     std::shared_ptr<frameOutbox> outbox, bool isClientStream, bool isServerStream, int revision,
                     uint32_t initialWindow);

  // finishStream; from the call's own task (`onCallTask`), which may wait
  // for the peer, the frames are sent on that task instead.
  void finish(const common::Error& err, bool onCallTask);
  readResult readMsg();
  readResult readMsgLocked();  // readMu_ held
  // The headers frame, marking the headers sent. writeMu_ held.
  v1::ServerToClient takeHeadersLocked();
  // Sends the headers; buffered when `messageFollows` (a frame of the call
  // follows at once). writeMu_ held.
  common::Error sendHeadersLocked(bool messageFollows);
  // SendMsg; `closing` when the call finishes right after it (a unary
  // handler's response), so that its last frame may wait for the closing
  // frames in the transport.
  common::Error sendMessage(const google::protobuf::Message* msg, bool closing);
  // The call's frame writer: one chunk of the message being sent. Runs
  // inside `sendMessage`, writeMu_ held.
  common::Error sendChunk(std::string_view chunk, uint32_t size, bool first);
  common::Error loadHalfClosed() const;
  void sendWindowUpdate(uint32_t n);

  common::ContextPtr ctx_;  // set by `make`, then read-only
  const common::CancelFunc cancel_;
  const std::weak_ptr<callTable> table_;
  const int64_t streamID_;
  const std::string method_;
  const std::shared_ptr<tunnelStreamServer> stream_;
  const std::shared_ptr<frameOutbox> outbox_;
  const bool isClientStream_;
  const bool isServerStream_;
  const std::unique_ptr<sender> sender_;
  const std::unique_ptr<receiver<clientFrame>> receiver_;
  std::atomic<const errHolder*> halfClosed_{nullptr};

  std::mutex finishMu_;                      // a leaf lock: nothing is taken under it
  std::optional<common::Error> finishErr_;  // the first finish's error; guarded by finishMu_

  std::mutex readMu_;
  common::Error readErr_;  // guarded by readMu_

  std::mutex writeMu_;  // guards the fields below; held across SendMsg
  uint32_t numSent_ = 0;
  std::optional<common::Metadata> headers_;
  std::optional<common::Metadata> trailers_;
  bool sentHeaders_ = false;
  bool closed_ = false;
  bool closeFollows_ = false;  // the message being sent is the call's last frame before its finish
  uint64_t messageLeft_ = 0;   // bytes of the message being sent not yet written

  const internal::counted live_{internal::counted::call};
};

}  // namespace tunnel
