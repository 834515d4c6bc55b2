// The streamer of one stream: runs the encoder child (`ffmpeg`) and feeds it
// the frames of the stream's record until an end request or the child's
// exit. `Pull` (vendrel/live/pull/pull.h) starts it and hands it what it
// needs: the record, its options and the status setter that goes through the
// relay lock. It knows nothing else of the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "vendrel/live/pull/frame.h"
#include "vendrel/live/pull/live_stream.h"

namespace pull {

// Called on the writing task right after each frame's write has returned.
using WriteObserver = void (*)(const liveData& frame, const common::Error& err);

// How a streamer runs. The service uses the defaults; tests and benchmarks
// change them through vendrel/live/pull/seams.h.
struct StreamerOptions {
  // Where "ffmpeg" is looked up; unset: the PATH of the process at the time
  // of the lookup.
  std::optional<std::string> searchPath;
  // How long a frame write is waited for before "[Cloud] write data to
  // ffmpeg timeout" is logged and the next frame is taken.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // For measurements; null: none.
  WriteObserver writeObserver = nullptr;
};

// Moves a record's status (`pullStarting` -> `pullStreaming` -> `pullIdle`).
using StatusSetter = std::function<void(liveStream& rec, int64_t status)>;

// Body of the streamer task on `rec`.
void startPull(std::shared_ptr<liveStream> rec, const StreamerOptions& options, const StatusSetter& setStatus);

// Starts `startPull` on a task of its own.
void launchStreamer(std::shared_ptr<liveStream> rec, StreamerOptions options, StatusSetter setStatus);

// Streamer tasks that have not finished yet (the child reaped, the last line
// logged).
int runningStreamers();

// The diagnostic reader: copies the lines read from `fd` to `out` as
// "FFmpeg 错误: LINE\n" until the end of file, then closes `fd`. A line over
// 64 KiB (line end included) stops the copying; the rest is drained.
void readDiagnostics(int fd, std::FILE* out);

// Ignores SIGPIPE once for the whole process: a write into an ended child
// then only fails with a broken pipe.
void ignoreSigpipe();

}  // namespace pull
