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
#include <vector>

#include "common/error.h"
#include "vendrel/live/pull/frame.h"
#include "vendrel/live/pull/live_stream.h"
#include "vendrel/live/pull/stream_url.h"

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
  // Once a stream has ended and the child's input is closed, the child gets
  // `exitDrain` to exit by itself: a healthy encoder first sends the few
  // seconds of video it holds (up to about 5.5 s measured, as it reads
  // ahead that much before it paces its output), so 10 s leaves room for a
  // busy robot. Then SIGTERM, after which the encoder closes its output
  // within a second; SIGKILL follows `exitGrace` later. The next stream's
  // encoder waits for this one's exit, so both bound that wait too.
  std::chrono::milliseconds exitDrain = std::chrono::seconds(10);
  std::chrono::milliseconds exitGrace = std::chrono::seconds(5);
  // Where the child's diagnostic lines are copied.
  std::FILE* diagnostics = stdout;
};

// Moves a record's status (`pullStarting` -> `pullStreaming` -> `pullIdle`).
using StatusSetter = std::function<void(liveStream& rec, int64_t status)>;

// Body of the streamer task on `rec`.
void startPull(std::shared_ptr<liveStream> rec, const StreamerOptions& options, const StatusSetter& setStatus);

// Starts `startPull` on a task of its own.
void launchStreamer(std::shared_ptr<liveStream> rec, StreamerOptions options, StatusSetter setStatus);

// Streamer tasks that have not finished yet (waiting for their turn to
// start the encoder, or not yet past the child's reaping and the last line).
int runningStreamers();

// The diagnostic reader: copies the lines read from `fd` to `out` as
// "FFmpeg 错误: LINE\n", each with `redactions` applied, until the end of
// file, then closes `fd`. A line ends at LF, at CR (the encoder's progress
// lines) or at CR LF. A line over 64 KiB (line end included) stops the
// copying; the rest is drained.
void readDiagnostics(int fd, std::FILE* out, std::vector<Redaction> redactions);

// Ignores SIGPIPE once for the whole process: a write into an ended child
// then only fails with a broken pipe.
void ignoreSigpipe();

}  // namespace pull
