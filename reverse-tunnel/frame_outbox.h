// frameOutbox: sends a tunnel's frames from one task of its own.
//
// The tunnel's frame reader must never wait for the peer to read, so the
// frames that it causes (the settings frame, refusals of new calls) and the
// closing frames of finished calls are posted here and go out in the order
// posted, each group back to back. One outbox and one worker thread per
// tunnel. The queue is bounded: once it holds `capacity` groups (a peer that
// has stopped reading), `post` waits for room, which holds up the poster,
// the tunnel's reader included, until the peer reads again or the tunnel
// ends. After `close`, queued and later frames are dropped.
//
// Thread-safety: all operations may be called from any thread. The
// destructor closes the outbox and joins the worker; it must not run on the
// worker thread (the worker holds no reference to its outbox).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "reverse-tunnel/tunnel_stream.h"
#include "tunnel/v1/tunnel.pb.h"

namespace tunnel {

// Sends `frames` back to back, so that the transport may put them in one
// write: each but the last goes out buffered. Stops at the first failed send
// and returns its error.
common::Error sendGroup(tunnelStreamServer& stream, const std::vector<v1::ServerToClient>& frames);

class frameOutbox {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  explicit frameOutbox(std::shared_ptr<tunnelStreamServer> stream, size_t capacity = kDefaultCapacity);
  ~frameOutbox();
  frameOutbox(const frameOutbox&) = delete;
  frameOutbox& operator=(const frameOutbox&) = delete;

  // Queues `frames` to be sent back to back after everything posted before.
  // Send errors are ignored. Waits while the queue is full.
  void post(std::vector<v1::ServerToClient> frames);
  // Drops what is queued and everything posted later; the worker ends after
  // the send it is in.
  void close();
  // True when everything posted so far has been sent (or dropped): a frame
  // that the caller sends itself now cannot overtake one posted before.
  bool drained();

 private:
  void run();

  const std::shared_ptr<tunnelStreamServer> stream_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<v1::ServerToClient>> queue_;
  bool closed_ = false;
  bool sending_ = false;  // the worker is sending a group
  std::thread worker_;
};

}  // namespace tunnel
