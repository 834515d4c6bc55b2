// The relay: one stream at a time.
//
// `currentLiveStream()` always refers to a record (`liveStream`,
// vendrel/live/pull/live_stream.h). `Pull` accepts a stream when the current
// record is idle, replaces it with a fresh record and starts the streamer
// (an `ffmpeg` child fed from the record's frame queue) and the live-token
// watcher beside it. A stream ends when an item is posted to the record's
// end queue, or when the child ends by itself; its record then goes back to
// `pullIdle` for good, and the next `Pull` replaces it. The ended stream's
// child gets a bounded time to exit, and the next stream's child starts
// only once it has (vendrel/live/pull/encoder.h).
//
// Users of the relay take the record once with `currentLiveStream()` and
// work on that record. One relay lock guards the reference and every status
// change, so that of concurrent `Pull` calls exactly one is accepted.
// Everything here is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/uuid.h"
#include "vendrel/live/pull/live_stream.h"
#include "vendrel/live/pull/stream_url.h"

namespace pull {

// The current record; never null. Made idle with intervals 0 on first use.
std::shared_ptr<liveStream> currentLiveStream();

// The first step of the start-up: makes the first record (idle, empty
// queues, intervals 0) and ignores SIGPIPE process-wide, so a write into an
// ended child only fails.
void InitRelay();

// Starts a stream for the live token `token` on the streaming URL `url`.
// Errors: an URL that is not an RTMP-family URL with a host (code 3, nothing
// changes); "live is pulling" while a stream is starting or streaming. On
// success the new record is current and in `pullStarting`, and the streamer
// and watcher run.
common::Error Pull(const common::Uuid& token, const std::string& url, const Intervals& intervals);

// For the process's stop: ends the current stream, lets no encoder start
// any more, and ends the live one: it gets `drain` to exit once its input is
// closed, then SIGTERM, then SIGKILL after `grace`. Returns once it has been
// reaped or the bounds have passed.
void StopRelay(std::chrono::milliseconds drain, std::chrono::milliseconds grace);

}  // namespace pull
