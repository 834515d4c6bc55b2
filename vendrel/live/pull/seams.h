// Seams of the relay for tests and benchmarks: the options that the next
// streams' streamers get (`StreamerOptions`, vendrel/live/pull/streamer.h)
// and how many streamers still run. The service never calls these; it runs
// with the default options. Thread-safe.
#pragma once

#include "vendrel/live/pull/streamer.h"

namespace pull::testing {

// Options handed to the streamer of each later `Pull`; running streams keep
// theirs.
void SetStreamerOptions(StreamerOptions options);
StreamerOptions CurrentStreamerOptions();

// Streamer tasks that have not finished yet (the child reaped, the last line
// logged).
int RunningStreamers();

}  // namespace pull::testing
