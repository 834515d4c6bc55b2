// The streamer of one stream: runs the encoder child and feeds it the
// record's frames. Internal to the relay; started only by `Pull`.
#pragma once

#include <cstdio>
#include <memory>

#include "vendrel/live/pull/pull.h"

namespace pull {

// Body of the streamer task, on the record that `Pull` made current.
void startPull(std::shared_ptr<liveStream> rec);

// Starts `startPull` on a task of its own.
void launchStreamer(std::shared_ptr<liveStream> rec);

// Status change through the relay lock (so `Pull`'s test sees it at once).
void setRecordStatus(liveStream& rec, int64_t status);

// The diagnostic reader: copies the lines read from `fd` to `out` as
// "FFmpeg 错误: LINE\n" until the end of file, then closes `fd`. A line over
// 64 KiB (line end included) stops the copying; the rest is drained.
void readDiagnostics(int fd, std::FILE* out);

// Ignores SIGPIPE once for the whole process: a write into an ended child
// then only fails with a broken pipe.
void ignoreSigpipe();

}  // namespace pull
