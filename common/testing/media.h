// Test helpers for video: a short H.264 stream made by the real encoder
// (`ffmpeg` on the search path), and an RTMP server to publish to (nginx
// with the RTMP module, through scripts/nginx-rtmp). For tests and the
// benchmarks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/testing/files.h"
#include "common/testing/process.h"

namespace common::testing {

// Writes `frames` frames of the encoder's test picture at `size` (such as
// "320x240"), 30 per second with a key frame every 30, as a raw H.264
// stream (Annex B) to `path`. The error carries the encoder's output.
common::Error MakeTestStream(const std::string& path, std::string_view size, int frames);

// An RTMP server on 127.0.0.1 whose application "live" takes publishers
// and players from loopback; stopped by its PID on destruction.
class NginxRtmp {
 public:
  // Starts one on a free port in a temp dir of its own and waits until it
  // listens. Fails when it does not start or listen within a generous bound.
  static common::Result<std::unique_ptr<NginxRtmp>> Start();

  int port() const { return port_; }
  // "rtmp://127.0.0.1:PORT" followed by `path` (such as "/live/key").
  std::string url(std::string_view path) const;

 private:
  explicit NginxRtmp(int port);
  TempDir dir_{"vendrel-nginx"};  // made before child_, which runs in it
  int port_;
  Child child_;
};

}  // namespace common::testing
