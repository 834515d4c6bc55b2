// The live-token keeper: while a stream runs, its watcher checks the cloud's
// live-token record every `watchInterval` seconds and moves its expiry
// `keepTime` seconds past now; it ends the stream (an end request on the
// record) when the token is not playing, the viewer's last check is older
// than `checkInterval` seconds, or a call to the record-keeping API fails.
// Talks to the cloud through `grpc_client::liveTokenClient`.
#pragma once

#include <memory>

#include "common/error.h"
#include "vendrel/live/pull/live_stream.h"

namespace pull {

// Body of the watcher task of `rec`; returns once the record is idle ("live
// is closed") or after a failed check (end request posted). Does nothing
// when the cloud clients were never set up, which only happens to tests of
// the relay alone: the service sets them up before it accepts a stream.
void watch(std::shared_ptr<liveStream> rec);

// Runs `watch(rec)` on a task of its own.
void launchWatcher(std::shared_ptr<liveStream> rec);

// One check and extension of the record's live token, both calls within one
// 10-second deadline. Empty when the token was extended.
common::Error keep(const liveStream& rec);

}  // namespace pull
