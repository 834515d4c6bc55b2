// The relay record of one stream (`liveStream`): its token, URL and
// intervals, its frame queue (capacity 100), its end queue (capacity 10), its
// status and the count of frames taken.
//
// Who uses which operation:
//   - the subscription: `postFrame` (blocks on a full queue, never spins,
//     gives up the moment the record is replaced or leaves streaming);
//   - `EndPull` and the watcher: `postEnd` (never blocks; dropped when 10 are
//     pending, since an end is pending anyway);
//   - the streamer: `waitNext` (the next frame, end request or the child's
//     exit) and `reportChildExit`;
//   - the relay (vendrel/live/pull/pull.h): `setStatus` and `markReplaced`,
//     under its relay lock; the streamer moves the status only through the
//     setter that the relay hands it;
//   - anyone: `pullStatus()`, `times()` and `isCurrent()` are atomic loads;
//     `waitIdleFor` lets a periodic task sleep without outliving its stream.
// A record's status never goes back up from `pullIdle`, so stale end
// requests in an idle record never end a later stream. Thread-safe; records
// are shared (`std::shared_ptr`) by the tasks of their stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "utils/uuid.pb.h"
#include "vendrel/live/pull/frame.h"

namespace pull {

// Values of `pullStatus`.
inline constexpr int64_t pullIdle = 0;
inline constexpr int64_t pullStarting = 1;
inline constexpr int64_t pullStreaming = 2;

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

  // A record in `pullIdle` with empty queues. `Pull` makes the records of
  // streams; this is public for the first record and for tests.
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
  bool waitIdleFor(std::chrono::nanoseconds d) const;

  // What the streamer takes next.
  struct NextItem {
    enum class Kind { Frame, EndRequest, ChildExited };
    Kind kind;
    liveData frame;  // for Kind::Frame
  };
  // The streamer's one wait: blocks until an end request is pending (taken
  // off the end queue first), the child has exited, or, while `takeFrames`,
  // a frame is queued (taken off and counted in `times`). With `takeFrames`
  // false, queued frames stay where they are.
  NextItem waitNext(bool takeFrames);

  // The stream's child process has exited: wakes `waitNext` for good.
  void reportChildExit();

  // Sets the status and wakes every waiter of this record. The relay calls
  // it, holding its relay lock.
  void setStatus(int64_t status);
  // A later record has replaced this one: producers waiting for room give up.
  void markReplaced();

  // Queue lengths, for tests and diagnostics.
  size_t pendingFrames() const;
  size_t pendingEnds() const;

 private:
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

}  // namespace pull
