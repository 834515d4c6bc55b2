/*
 * Runs ffmpeg to encode a short test stream, and starts nginx with RTMP through a script, polling
 * until it accepts connections.
 */
#include "common/testing/media.h"

#include "common/testing/eventually.h"
#include "common/testing/net.h"

namespace common::testing {

common::Error MakeTestStream(const std::string& path, std::string_view size, int frames) {
  // -y overwrites an existing file, -g 30 puts a key frame every 30 frames, and -f h264 writes a
  // raw stream without a container.
  CommandResult r = RunCommand(common::Sprintf(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=%s:rate=30 -frames:v %d "
      "-pix_fmt yuv420p -g 30 -c:v libx264 -f h264 %s",
      size, frames, path));
  if (r.status != 0) return common::Errorf("ffmpeg made no test stream (status %d): %s", r.status, r.output);
  return {};
}

// dir_ is declared before child_, so it exists before the script starts, which is given the
// "nginx" path inside it.
NginxRtmp::NginxRtmp(int port)
    : port_(port),
      child_({std::string(VENDREL_SOURCE_DIR) + "/scripts/nginx-rtmp", "--dir", dir_ / "nginx", "--port",
              std::to_string(port)}) {}

common::Result<std::unique_ptr<NginxRtmp>> NginxRtmp::Start() {
  std::unique_ptr<NginxRtmp> server(new NginxRtmp(FreePort()));
  // A PID of zero or less is taken to mean the script never started.
  if (server->child_.pid() <= 0) return common::Error::New("cannot start scripts/nginx-rtmp");
  // Polls every few milliseconds for up to 30 seconds, eventually's default bound.
  if (!eventually([&] { return CanConnect(server->port_); })) {
    return common::Errorf("nginx does not listen on port %d", server->port_);
  }
  return server;
}

std::string NginxRtmp::url(std::string_view path) const {
  return common::Sprintf("rtmp://127.0.0.1:%d%s", port_, path);
}

}  // namespace common::testing
