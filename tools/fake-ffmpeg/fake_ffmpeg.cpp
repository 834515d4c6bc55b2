// Stand-in for `ffmpeg` in the relay's tests and benchmark. It accepts only
// the command line the streamer gives the real encoder (12 arguments, the
// last one the stream URL) and reads its standard input to the end. Its
// behaviour comes from the URL's query, so each stream picks its own:
//
//   rtmp://127.0.0.1/live/key?mode=stall&after=1000&stall_ms=500&out=/tmp/x
//
//   mode=read      read to the end, then exit with `code` (default)
//   mode=stall     after `after` bytes stop reading for `stall_ms`
//                  milliseconds (forever when absent), then read on
//   stall_until=P  with mode=stall: stop reading until the file P exists
//   mode=exit      after `after` bytes exit with `code` at once
//   code=N         exit status (default 0)
//   out=PATH       write every byte read to PATH
//   args=PATH      write the arguments to PATH, one per line, at start
//   stderr=PATH    copy PATH to standard error at start
//   pid=PATH       write the process id to PATH at start
//   linger_ms=N    at the end of its input wait N milliseconds before it
//                  exits (an encoder sending what it still holds)
//   term=ignore    ignore SIGTERM (only SIGKILL ends it)
//   session=new    run in a session and process group of its own
//   progress=N     at start write N progress lines, each ended by a CR
//                  alone as the encoder's are, then "after progress" + LF
//   echo=url       at start write the lines in which the encoder names its
//                  URL and stream key
// Wrong arguments: a complaint on standard error and exit status 2.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> q;
  size_t start = url.find('?');
  if (start == std::string::npos) return q;
  std::string rest = url.substr(start + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    std::string kv = rest.substr(pos, amp - pos);
    size_t eq = kv.find('=');
    if (!kv.empty()) q[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    pos = amp + 1;
  }
  return q;
}

// Writes `bytes` to the file at `path` (which may be empty: no file).
void writeFile(const std::string& path, const std::string& bytes) {
  if (path.empty()) return;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> want = {"-re",     "-i",      "pipe:0", "-preset", "ultrafast", "-fflags",
                                         "nobuffer", "-c",     "libx264", "-f",     "flv"};
  std::vector<std::string> args(argv + 1, argv + argc);
  bool ok = args.size() == want.size() + 1;
  for (size_t i = 0; ok && i < want.size(); ++i) ok = args[i] == want[i];
  if (!ok) {
    std::cerr << "fake-ffmpeg: unexpected command line\n";
    return 2;
  }
  auto q = queryOf(args.back());
  auto get = [&](const char* k) { return q.count(k) ? q[k] : std::string(); };
  auto num = [&](const char* k, long long dflt) { return q.count(k) ? std::atoll(q[k].c_str()) : dflt; };

  if (get("session") == "new") setsid();
  if (get("term") == "ignore") signal(SIGTERM, SIG_IGN);

  std::string joined;
  for (const std::string& a : args) joined += a + "\n";
  writeFile(get("args"), joined);
  writeFile(get("pid"), std::to_string(getpid()) + "\n");
  if (!get("stderr").empty()) {
    std::ifstream in(get("stderr"), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    (void)!write(2, all.data(), all.size());
  }

  if (long long lines = num("progress", 0); lines > 0) {
    std::string all;
    for (long long i = 1; i <= lines; ++i) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "frame=%6lld fps= 30 q=-1.0 size=%8lldkB time=00:00:00.00 bitrate= 512.0kbits/s speed=   1x    \r",
                    i, i * 2);
      all += line;
    }
    all += "after progress\n";
    (void)!write(2, all.data(), all.size());
  }
  if (get("echo") == "url") {
    const std::string& url = args.back();
    // The last path segment, query included, as the encoder names the stream.
    std::string key = url.substr(url.substr(0, url.find('?')).rfind('/') + 1);
    std::string lines = "Output #0, flv, to '" + url + "':\n" + "[rtmp @ 0x55d0c0de] Sending publish command for '" + key +
                        "'\n" + url + ": Broken pipe\n";
    (void)!write(2, lines.data(), lines.size());
  }

  const std::string mode = get("mode").empty() ? "read" : get("mode");
  const long long after = num("after", 0);
  const int code = static_cast<int>(num("code", 0));
  // Unbuffered, so the file's size tells a test how much was read so far.
  int out = get("out").empty() ? -1 : open(get("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  static char buf[1 << 16];
  long long total = 0;
  bool held = false;
  for (;;) {
    if (!held && total >= after) {
      if (mode == "exit") {
        _exit(code);
      }
      if (mode == "stall") {
        held = true;
        long long ms = num("stall_ms", -1);
        if (!get("stall_until").empty()) {
          while (access(get("stall_until").c_str(), F_OK) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        } else if (ms < 0) {
          for (;;) pause();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
      }
    }
    // Never read past the point where the mode takes effect.
    size_t room = sizeof buf;
    if (!held && mode != "read" && after - total < static_cast<long long>(room)) room = after - total;
    ssize_t n = read(0, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) break;
    total += n;
    if (out >= 0) (void)!write(out, buf, n);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(num("linger_ms", 0)));
  return code;
}
