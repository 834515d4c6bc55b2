// The relay: one stream at a time.
//
// `currentLiveStream()` always refers to a record (`liveStream`,
// vendrel/live/pull/live_stream.h). `Pull` accepts a stream when the current
// record is idle, replaces it with a fresh record and starts the streamer
// (an `ffmpeg` child fed from the record's frame queue) and the live-token
// watcher beside it. A stream ends when an item is posted to the record's
// end queue, or when the child ends by itself; its record then goes back to
// `pullIdle` for good, and the next `Pull` replaces it.
//
// Users of the relay take the record once with `currentLiveStream()` and
// work on that record. One relay lock guards the reference and every status
// change, so that of concurrent `Pull` calls exactly one is accepted.
// Everything here is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/uuid.h"
#include "vendrel/live/pull/live_stream.h"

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

// Empty when `url` may be handed to the encoder: scheme rtmp, rtmps, rtmpt,
// rtmpe, rtmpte or rtmpts (lower case), a non-empty host, no control
// characters. Otherwise an error with status code 3.
common::Error CheckStreamURL(std::string_view url);

// The URL as the stream-start log line shows it: scheme and host only.
std::string MaskURL(std::string_view url);

}  // namespace pull
