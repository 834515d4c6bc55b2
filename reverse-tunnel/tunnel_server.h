// The tunnel session and its calls.
//
// `tunnelServer` serves one open tunnel: its `serve` is the tunnel's only
// frame reader. It sends the settings frame when the peer accepts one, turns
// each `new_stream` frame into a running call (`createStream`) or a refusal,
// and routes every other frame to its call through the call table.
//
// `tunnelServerStream` is one tunnelled call: the server stream that its
// handler is given. It reassembles request messages from the call's data
// frames, sends response headers and messages (through its sender), runs
// the handler as a task of its own and finishes the call with one
// `close_stream` frame carrying the trailers and the final status. Frames
// that the call sends back to back (a unary call's headers, response and
// closing frames) go out buffered but the last, so that they share a write.
//
// Tasks: per tunnel the reader (the caller of `serve`) and the worker of its
// `frameOutbox`, which sends the settings frame, refusals and the closing
// frames of calls that the reader finished; per call one handler task (on
// a reused thread, `callTasks`), which sends the closing frames of its own
// finish. A call's context ending cancels its receiver through a context
// callback. Lock order: a call's write lock, its sender's lock, the
// tunnel's send lock; a call's read lock, its receiver's lock. The call
// table's lock is never held while a frame is routed.
//
// Ownership: the session and its calls share the tunnel stream, the service
// table and the outbox; a call refers to its session weakly and may outlive
// it (`serve` does not wait for the calls it started).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/metadata.h"
#include "reverse-tunnel/call_context.h"
#include "reverse-tunnel/flow_control.h"
#include "reverse-tunnel/frame_outbox.h"
#include "reverse-tunnel/introspection.h"
#include "reverse-tunnel/options.h"
#include "reverse-tunnel/registry.h"
#include "reverse-tunnel/tunnel_stream.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunnel {

class tunnelServerStream;

// The call's deadline from its "grpc-timeout" request header: the last value
// under that exact key, a signed decimal number and one unit letter (H, M,
// S, m, u, n). None when absent or malformed. A product beyond the range of
// 64-bit nanoseconds saturates to the largest (or, when negative, smallest)
// duration, so an enormous timeout is a deadline that never comes in
// practice and an enormous negative one has passed.
std::optional<std::chrono::nanoseconds> timeoutFromHeaders(const std::optional<common::Metadata>& md);

// Metadata of a frame as a map, keys unchanged.
common::Metadata fromProto(const v1::Metadata& md);
v1::Metadata toProto(const common::Metadata& md);

// The method that a call runs: exactly one of the two is set.
struct methodRef {
  const MethodDesc* unary = nullptr;
  const StreamDesc* stream = nullptr;
};

// The unary method of that name, else the streaming one, else none.
methodRef findMethod(const ServiceDesc& desc, std::string_view name);

class tunnelServer : public std::enable_shared_from_this<tunnelServer> {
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
  void removeStream(int64_t id, const tunnelServerStream* call);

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

// Routes one frame of the peer to `call` (which may be null: the frame is
// then dropped). Runs on the tunnel's reader.
void acceptClientFrame(const std::shared_ptr<tunnelServerStream>& call, clientFrame frame);

class tunnelServerStream final : public ServerStream, public std::enable_shared_from_this<tunnelServerStream> {
 public:
  tunnelServerStream(common::ContextPtr ctx, common::CancelFunc cancel, std::weak_ptr<tunnelServer> svr,
                     int64_t streamID, std::string method, std::shared_ptr<tunnelStreamServer> stream,
                     std::shared_ptr<frameOutbox> outbox, bool isClientStream, bool isServerStream);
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
  friend class tunnelServer;
  friend void acceptClientFrame(const std::shared_ptr<tunnelServerStream>& call, clientFrame frame);

  struct errHolder {
    common::Error err;
  };
  struct readResult {
    std::string msg;
    bool ok = true;  // false: a protocol error of the peer
    common::Error err;
  };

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

  common::ContextPtr ctx_;  // set before the call's task starts, then read-only
  const common::CancelFunc cancel_;
  const std::weak_ptr<tunnelServer> svr_;
  const int64_t streamID_;
  const std::string method_;
  const std::shared_ptr<tunnelStreamServer> stream_;
  const std::shared_ptr<frameOutbox> outbox_;
  const bool isClientStream_;
  const bool isServerStream_;
  std::unique_ptr<sender> sender_;                  // set before the call's task starts
  std::unique_ptr<receiver<clientFrame>> receiver_;  // set before the call's task starts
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
