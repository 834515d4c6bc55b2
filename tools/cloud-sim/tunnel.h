// The cloud's side of one reverse tunnel that a robot opened to the stand-in
// cloud: the peer that makes calls into the tunnel and reads the robot's
// answers.
//
// A `Tunnel` is made by `TunnelEndpoint` when a robot opens
// `OpenReverseTunnel`, and offers three ways to use it:
//   - the call API: `OpenCall` gives a `TunnelCall` that sends request
//     messages in chunks within the robot's receive window (revision 1),
//     reassembles the response messages and gives window back as they are
//     read, and reports the call's end (`Unary` and `Streaming` wrap it);
//   - raw frames: `SendFrame` sends any frame exactly as given, and
//     `NextFrame` reads, in arrival order, every frame of the robot that no
//     call of the call API claims (the settings frame, frames of stream ids
//     opened raw, frames for unknown ids);
//   - control: stop and resume reading the tunnel, end it (OK or an error).
// Every blocking operation waits at most a given limit and then fails with
// code 4 (DEADLINE_EXCEEDED); the limit only keeps a broken robot from
// hanging a test. Local failures carry a gRPC code: 14 (UNAVAILABLE) once the
// tunnel can no longer carry the call, 13 (INTERNAL) when the robot broke the
// framing or a window. Everything here is thread-safe; objects are shared
// (`std::shared_ptr`) and stay valid after the tunnel has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "common/error.h"
#include "common/metadata.h"
#include "tunnel/v1/tunnel.pb.h"

namespace cloudsim {

// The robot's receive window per call when it sent no settings frame.
inline constexpr uint32_t kDefaultRobotWindow = 65536;
// The largest chunk of request data that the peer puts into one frame.
inline constexpr size_t kDefaultMaxChunk = 16384;
// Default bound of every blocking operation.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Metadata as the frames carry it (`tunnel.v1.Metadata`) and as a map.
common::Metadata MetadataFromFrame(const tunnel::v1::Metadata& md);
void MetadataToFrame(const common::Metadata& md, tunnel::v1::Metadata* out);

// The value of a "grpc-timeout" header for `d` (at most 8 digits and a unit
// letter, rounded up); "0n" for nothing left.
std::string GrpcTimeout(std::chrono::nanoseconds d);

struct CallOptions {
  std::string method{};        // "/package.Service/Method", sent as given
  common::Metadata headers{};  // request headers, "grpc-timeout" included; none: field absent
  int revision = 1;            // any value is sent; only 1 runs flow control
  uint32_t initialWindow = 65536;  // the peer's receive window for response data
  size_t maxChunk = kDefaultMaxChunk;
  std::chrono::milliseconds waitLimit = kWaitLimit;
};

// How the robot ended a call: its `close_stream`.
struct CallEnd {
  std::optional<google::rpc::Status> status;  // absent: success
  common::Metadata trailers;

  int code() const { return status ? status->code() : 0; }
  std::string message() const { return status ? status->message() : std::string(); }
};

// A whole exchange of `Unary` or `Streaming`.
struct Reply : CallEnd {
  std::optional<common::Metadata> headers;  // absent when the robot sent none
  std::vector<std::string> messages;        // the response messages in order
};

class Tunnel;

// The gRPC stream of a tunnel as the tunnel uses it; the endpoint provides
// it. Each operation starts at once and is reported back to the tunnel from
// the endpoint's loop thread; callable from any thread.
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  virtual void Read() = 0;
  // `more`: the tunnel writes another frame right after this one completes,
  // so the frame may wait in the transport's buffer for it.
  virtual void Write(tunnel::v1::ClientToServer frame, bool more) = 0;
  virtual void Finish(grpc::Status status) = 0;
};

// One call made into a tunnel. Sends are queued and go out as the robot's
// window allows; receives wait for the robot's frames.
class TunnelCall : public std::enable_shared_from_this<TunnelCall> {
 public:
  int64_t StreamId() const { return id_; }

  // Queues one request message and returns at once. Fails when the call was
  // half-closed or cancelled, when the robot has closed it, or when the
  // tunnel can no longer send.
  common::Error Send(std::string message);
  // Queues `half_close` after the messages queued before it.
  common::Error HalfClose();
  // Drops the request data not yet cut into frames and sends `cancel`. The
  // robot still answers with `close_stream`. Nothing to do once closed.
  common::Error Cancel();
  // Waits until every queued frame of the call has been written to the tunnel.
  common::Error Flush();
  // True when no frame of the call waits to be written (or none ever can be).
  bool AllSent() const;

  // The response headers; waits for them. Fails when the call closed
  // without them.
  common::Result<common::Metadata> Headers();
  // The next response message; waits for it and gives the robot window back
  // for every data frame it takes (revision 1). `common::ErrEOF()` once the
  // call has closed and every message was read.
  common::Result<std::string> Recv();
  // The call's end; waits for `close_stream`. Messages not read stay readable.
  common::Result<CallEnd> Finish();

  // Non-blocking forms: absent while the answer is not there yet.
  std::optional<common::Metadata> TryHeaders() const;
  std::optional<common::Result<std::string>> TryRecv();
  std::optional<common::Result<CallEnd>> TryFinish() const;
  // Called, outside every lock, after anything about the call may have
  // changed: on the endpoint's loop thread, or on the thread that ends the
  // tunnel. Empty to remove it.
  void SetObserver(std::function<void()> observer);

 private:
  friend class Tunnel;
  struct Pending {  // a request message still being cut into frames, or the half-close
    std::string data;
    size_t offset = 0;
    bool halfClose = false;
  };
  struct Incoming {  // a response data frame, or a fault found on arrival
    bool envelope = false;
    uint64_t size = 0;
    std::string data;
    common::Error fault;
    static Incoming Fault(common::Error err) { return Incoming{false, 0, std::string(), std::move(err)}; }
  };

  TunnelCall(std::shared_ptr<Tunnel> tunnel, int64_t id, const CallOptions& options,
             std::optional<uint32_t> robotWindow);
  // The caller holds the tunnel's lock for everything below.
  common::Error sendableLocked() const;
  void acceptLocked(tunnel::v1::ServerToClient& frame);
  // Takes `n` bytes of the peer's receive window; false, with a fault queued,
  // when the robot sent more than the window allows.
  bool takeWindowLocked(size_t n);
  std::optional<common::Result<std::string>> recvReadyLocked();
  std::optional<common::Result<CallEnd>> endLocked() const;
  template <class Ready>
  bool waitLocked(std::unique_lock<std::mutex>& lock, Ready ready);

  const std::shared_ptr<Tunnel> tunnel_;
  const int64_t id_;
  const int revision_;
  const size_t maxChunk_;
  const std::chrono::milliseconds waitLimit_;

  // Guarded by the tunnel's lock.
  uint64_t sendWindow_;           // request bytes the robot still allows
  uint64_t recvWindow_;           // response bytes the peer still allows
  std::deque<Pending> pending_;   // not yet cut into frames
  size_t unwritten_ = 0;          // frames of the call in the tunnel's outbox or being written
  bool windowKnown_;              // false until the robot's settings are here
  bool halfClosed_ = false;
  bool cancelled_ = false;
  std::optional<common::Metadata> headers_;
  std::deque<Incoming> incoming_;
  bool assembling_ = false;
  uint64_t expected_ = 0;
  std::string assembly_;
  common::Error recvErr_;         // sticky end of the receive side
  bool closed_ = false;
  CallEnd end_;
  std::function<void()> observer_;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  ~Tunnel();

  // 1, 2, ... in the order in which tunnels were opened at the endpoint.
  int64_t Id() const { return id_; }
  // The metadata of the robot's opening call (keys as gRPC delivers them).
  const common::Metadata& RequestMetadata() const { return requestMetadata_; }
  // The first "hostname" value; empty when there is none.
  std::string Hostname() const;
  // The "tunnel-negotiate" values the endpoint answered with (empty: none).
  const std::vector<std::string>& NegotiateAnswer() const { return negotiate_; }

  // The robot's first settings frame, once it has arrived.
  std::optional<tunnel::v1::Settings> Settings() const;
  std::optional<tunnel::v1::Settings> WaitSettings(std::chrono::milliseconds limit = kWaitLimit) const;

  // --- call API ---
  // Opens a call on the next free stream id (1, 2, ..., skipping ids that raw
  // frames opened); never waits. Its send window starts at the robot's
  // settings `initial_window_size`, or 65536 when the robot sends none: when
  // the endpoint accepted settings ("on" first), request data under
  // revision 1 waits until they have come.
  common::Result<std::shared_ptr<TunnelCall>> OpenCall(const CallOptions& options);
  // Sends `request`, half-closes, reads every response and the end.
  common::Result<Reply> Unary(const CallOptions& options, std::string request);
  // The same with any number of requests, all queued before reading.
  common::Result<Reply> Streaming(const CallOptions& options, std::vector<std::string> requests);

  // --- raw frames ---
  // Sends `frame` exactly as given, after the frames queued before it.
  common::Error SendFrame(tunnel::v1::ClientToServer frame);
  // The next unclaimed frame of the robot; fails once the robot can send no
  // more and none is left, or after `limit`.
  common::Result<tunnel::v1::ServerToClient> NextFrame(std::chrono::milliseconds limit = kWaitLimit);

  // --- control ---
  // Stops reading frames (a read already in progress may still deliver one);
  // the robot then feels the transport's flow control.
  void PauseReading();
  void ResumeReading();
  // Finishes the tunnel stream with `status` once the frames queued so far
  // have been written. Further sends fail.
  void End(grpc::Status status = grpc::Status::OK);
  // True until the robot stops sending, the tunnel is ended or it breaks.
  bool Live() const;
  // True once the tunnel stream is over; `EndReason` then says why.
  bool Ended() const;
  common::Error EndReason() const;
  bool WaitEnded(std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  friend class TunnelCall;
  friend class TunnelEndpoint;
  friend class TunnelEndpointStream;
  struct Outgoing {
    tunnel::v1::ClientToServer frame;
    std::shared_ptr<TunnelCall> call;  // the API call it belongs to, if any
  };
  using Notes = std::vector<std::function<void()>>;

  Tunnel(int64_t id, common::Metadata requestMetadata, std::vector<std::string> negotiate,
         std::shared_ptr<TunnelStream> stream);
  // Starts reading the robot's frames.
  void start();
  // Holds back the writes until the matching `uncork`, so that the frames
  // queued in between leave together.
  void cork();
  void uncork();

  // Stream events, on the endpoint's loop thread.
  void onReadDone(bool ok, tunnel::v1::ServerToClient& frame);
  void onWriteDone(bool ok);
  void onCancel();
  // The stream is over (also when the endpoint stops and drops it).
  void onDone(bool cancelled);

  // The caller holds `mu_` for everything below.
  bool sendOpenLocked() const { return !finishWanted_ && !writeBroken_; }
  void routeLocked(tunnel::v1::ServerToClient& frame, Notes& notes);
  void enqueueLocked(tunnel::v1::ClientToServer frame, const std::shared_ptr<TunnelCall>& call);
  void pumpLocked(TunnelCall& call, const std::shared_ptr<TunnelCall>& self);
  void writeNextLocked();
  // Finishes the stream with `status` (unless a finish is wanted already)
  // once the queued frames are written.
  void wantFinishLocked(grpc::Status status, Notes& notes);
  void maybeFinishLocked();
  void dropOutboxLocked();
  void notifyAllCallsLocked(Notes& notes);
  static void run(const Notes& notes);

  const int64_t id_;
  const common::Metadata requestMetadata_;
  const std::vector<std::string> negotiate_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::shared_ptr<TunnelStream> stream_;  // null once the stream is over
  std::optional<tunnel::v1::Settings> settings_;
  std::map<int64_t, std::shared_ptr<TunnelCall>> calls_;  // open calls of the call API
  std::set<int64_t> rawIds_;                              // ids that raw frames opened
  int64_t nextId_ = 1;
  std::deque<tunnel::v1::ServerToClient> raw_;
  std::deque<Outgoing> outbox_;
  std::shared_ptr<TunnelCall> writingCall_;  // owner of the frame being written
  bool writing_ = false;
  int corks_ = 0;  // callers queueing frames that should leave together: writes wait
  bool reading_ = false;
  bool paused_ = false;
  bool readEnded_ = false;     // no further frame will come
  bool writeBroken_ = false;
  bool cancelled_ = false;
  bool finishWanted_ = false;
  bool finishIssued_ = false;
  bool endRequested_ = false;  // by End()
  grpc::Status finishStatus_;
  bool ended_ = false;
  common::Error endReason_;
};

}  // namespace cloudsim
