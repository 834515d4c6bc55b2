// Relay state of the live stream: one stream at a time.
//
// `currentLiveStream()` always refers to a record (`liveStream`). `Pull`
// accepts a stream when the current record is idle, replaces it with a fresh
// record and starts the streamer (an `ffmpeg` child fed from the record's
// frame queue) and the live-token watcher beside it. A stream ends when an
// item is posted to the record's end queue, or when the child ends by itself;
// its record then goes back to `pullIdle` for good, and the next `Pull`
// replaces it.
//
// Contract for the other users of the relay state:
//   - Take the record once with `currentLiveStream()` and work on that record.
//     Its token, URL and intervals never change; `pullStatus()` and `times()`
//     are atomic loads and may be read at any time from any thread.
//   - Frames: `postFrame` on that record. It queues only while the record is
//     current and streaming; on a full queue it blocks (never holding the
//     relay lock, never spinning) and gives up the moment the record is
//     replaced or leaves streaming.
//   - End requests: `postEnd` on that record; never blocks, dropped when 10
//     are pending (an end is pending anyway).
//   - A record's status never goes back up from `pullIdle`, so stale end
//     requests in an idle record never end a later stream.
//   - The watcher is started by `Pull` on the new record, beside the
//     streamer, as `watch(record)` with the `std::shared_ptr<liveStream>`.
// Everything here is thread-safe. Records are shared (`std::shared_ptr`): a
// replaced record lives on as long as a task still holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "utils/uuid.pb.h"

namespace pull {

// Values of `pullStatus`.
inline constexpr int64_t pullIdle = 0;
inline constexpr int64_t pullStarting = 1;
inline constexpr int64_t pullStreaming = 2;

// The bytes of one frame, owned by the frame record. Either a vector, or a
// buffer taken over from elsewhere (for example a DDS sample's malloc'ed
// sequence) together with the function that frees it, so a frame is never
// copied on its way to the encoder. Move-only.
class FrameBytes {
 public:
  FrameBytes() = default;
  explicit FrameBytes(std::vector<uint8_t> bytes);
  // Takes over `len` bytes at `buf`; `release(buf)` frees them (may be null
  // when nothing has to be freed).
  static FrameBytes Adopt(uint8_t* buf, size_t len, void (*release)(void*));

  FrameBytes(FrameBytes&& other) noexcept;
  FrameBytes& operator=(FrameBytes&& other) noexcept;
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;
  ~FrameBytes();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void reset();
  std::vector<uint8_t> vec_;
  uint8_t* adopted_ = nullptr;
  void (*release_)(void*) = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One queued frame. The streamer writes only `data`.
struct liveData {
  FrameBytes data;
  int64_t height = 0;
  int64_t width = 0;
  int64_t count = 0;
};

// The three intervals (seconds) a record copies from the configuration when
// it is made.
struct Intervals {
  int64_t checkInterval = 0;
  int64_t keepTime = 0;
  int64_t watchInterval = 0;
};

class liveStream {
 public:
  static constexpr size_t kDataCapacity = 100;
  static constexpr size_t kEndCapacity = 10;

  // A record in `pullIdle` with empty queues. Use `Pull` to start streams;
  // this is public for the first record and for tests.
  liveStream(std::optional<utils::UUID> token, std::string url, Intervals intervals);
  liveStream(const liveStream&) = delete;
  liveStream& operator=(const liveStream&) = delete;

  // Fixed for the life of the record. `token` is absent in the first record.
  const std::optional<utils::UUID> token;
  const std::string url;
  const int64_t checkInterval;
  const int64_t keepTime;
  const int64_t watchInterval;

  // `pullIdle`, `pullStarting` or `pullStreaming`.
  int64_t pullStatus() const { return status_.load(std::memory_order_acquire); }
  // Frames taken off the frame queue during this stream, written or not.
  int64_t times() const { return times_.load(std::memory_order_acquire); }
  // False once a later `Pull` has replaced this record.
  bool isCurrent() const { return !replaced_.load(std::memory_order_acquire); }

  // Queues `frame` (takes it over) while this record is current and
  // streaming. Blocks while the queue holds 100 frames and stops waiting as
  // soon as the record is replaced or leaves streaming. True when queued;
  // false when the frame was dropped.
  bool postFrame(liveData frame);

  // Posts one end request. Never blocks; false when 10 are already pending
  // and the request was dropped.
  bool postEnd();

  // Waits until the status is `pullIdle` or `d` has passed; true when idle.
  // Lets a periodic task sleep without outliving its stream.
  bool waitIdleFor(std::chrono::nanoseconds d) const;

  // Queue lengths, for tests and diagnostics.
  size_t pendingFrames() const;
  size_t pendingEnds() const;

 private:
  friend class Relay;
  friend class Streamer;

  // Sets the status and wakes every waiter of this record. Callers hold the
  // relay lock.
  void setStatus(int64_t status);
  void markReplaced();

  std::atomic<int64_t> status_{pullIdle};
  std::atomic<int64_t> times_{0};
  std::atomic<bool> replaced_{false};

  // One lock for both queues, so the streamer waits for "a frame, an end
  // request or the child's exit" in one place (`itemCv_`); producers wait on
  // `spaceCv_`, status waiters on `idleCv_` (apart, so that the streamer's
  // one wake-up per freed slot always reaches a producer).
  mutable std::mutex mu_;
  mutable std::condition_variable itemCv_;
  mutable std::condition_variable spaceCv_;
  mutable std::condition_variable idleCv_;
  std::deque<liveData> dataChan_;
  size_t endChan_ = 0;  // the end queue's items are empty: a count serves
  bool childExited_ = false;
};

// The current record; never null. Made idle with intervals 0 on first use.
std::shared_ptr<liveStream> currentLiveStream();

// Stage 1 of the start-up: makes the first record (idle, empty queues,
// intervals 0) and ignores SIGPIPE process-wide, so a write into an ended
// child only fails.
void InitRelay();

// Starts a stream. `token` is the canonical UUID text, `url` the streaming
// URL. Errors: an URL that is not an RTMP-family URL with a host (code 3,
// nothing changes); "live is pulling" while a stream is starting or
// streaming; the UUID parser's error. On success the new record is current
// and in `pullStarting`, and the streamer and watcher run.
common::Error Pull(const std::string& token, const std::string& url, const Intervals& intervals);

// Empty when `url` may be handed to the encoder: scheme rtmp, rtmps, rtmpt,
// rtmpe, rtmpte or rtmpts (lower case), a non-empty host, no control
// characters. Otherwise an error with status code 3.
common::Error CheckStreamURL(std::string_view url);

// The URL as the stream-start log line shows it: scheme and host only.
std::string MaskURL(std::string_view url);

// Test seams: where "ffmpeg" is looked up (default: the PATH of the process
// at the time of the lookup) and how long a frame write is waited for
// (default 30 seconds); set them before starting streams.
namespace testing {
void SetSearchPath(std::optional<std::string> path);
void SetWriteTimeout(std::chrono::milliseconds timeout);
// Streamer tasks that have not finished yet (the child reaped, the last
// line logged).
int RunningStreamers();
// Called on the writer task right after each frame's write has returned
// (for measurements); null to stop.
using WriteObserver = void (*)(const liveData& frame, const common::Error& err);
void SetWriteObserver(WriteObserver observer);
}  // namespace testing

}  // namespace pull
