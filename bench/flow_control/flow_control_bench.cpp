// The ceiling of one tunnelled call before any network: a 64 MiB message
// through defaultSender -> frames -> defaultReceiver -> reassembly, with the
// receiver's window updates looped back to the sender from the reader's
// thread, against a plain memcpy of the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "reverse-tunnel/flow_control.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessageSize = size_t{64} << 20;
constexpr int kRounds = 7;

double mbPerSecond(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One message through the pipeline, reassembled into `out`; returns the
// elapsed time, or a zero duration when the bytes did not arrive intact.
// `out` keeps its capacity between rounds, as the memcpy destination is
// touched beforehand: first-touch page faults would otherwise dominate both.
Clock::duration pipelineOnce(const std::string& message, std::string& out) {
  std::unique_ptr<tunnel::sender> s;
  tunnel::defaultReceiver<tunnel::clientFrame> r(
      tunnel::measureClientFrame, [&s](uint32_t n) { s->updateWindow(n); }, tunnel::kInitialWindowSize);
  // The frame writer builds the peer's frame as the tunnel would and hands it
  // to the receiver, standing in for the network and the frame reader.
  bool refused = false;
  s = tunnel::newSender(common::Background(), tunnel::kInitialWindowSize,
                        [&](std::string_view chunk, uint32_t size, bool first) {
                          auto f = std::make_unique<tunnel::v1::ClientToServer>();
                          f->set_stream_id(1);
                          if (first) {
                            f->mutable_request_message()->set_size(size);
                            f->mutable_request_message()->set_data(chunk.data(), chunk.size());
                          } else {
                            f->set_more_request_data(chunk.data(), chunk.size());
                          }
                          if (common::Error err = r.accept(std::move(f))) {
                            refused = true;
                            return err;
                          }
                          return common::Error();
                        });

  out.clear();
  const auto start = Clock::now();
  std::thread reader([&] {
    int64_t expected = -1;
    while (auto f = r.dequeue()) {
      const tunnel::clientFrame& frame = *f;
      if (frame->has_request_message()) {
        expected = frame->request_message().size();
        out.reserve(static_cast<size_t>(expected));
        out.append(frame->request_message().data());
      } else {
        out.append(frame->more_request_data());
      }
      if (static_cast<int64_t>(out.size()) == expected) break;
    }
  });
  const common::Error err = s->send(message);
  reader.join();
  const auto elapsed = Clock::now() - start;
  if (err || refused || out != message) return Clock::duration::zero();
  return elapsed;
}

Clock::duration memcpyOnce(const std::string& message, std::string& dest) {
  const auto start = Clock::now();
  std::memcpy(dest.data(), message.data(), message.size());
  const auto elapsed = Clock::now() - start;
  // Keep the copy observable.
  if (dest[kMessageSize / 2] != message[kMessageSize / 2]) return Clock::duration::zero();
  return elapsed;
}

}  // namespace

int main() {
  std::string message(kMessageSize, '\0');
  uint32_t x = 1;
  for (char& c : message) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::string dest(kMessageSize, '\1');  // touched, so the copy does not pay page faults

  std::string out;
  out.reserve(kMessageSize);
  std::vector<double> pipe, copy;
  for (int i = -1; i < kRounds; ++i) {  // round -1 warms up
    const auto p = pipelineOnce(message, out);
    const auto c = memcpyOnce(message, dest);
    if (p == Clock::duration::zero() || c == Clock::duration::zero()) {
      std::fprintf(stderr, "bench_flow_control: the message did not arrive intact\n");
      return 1;
    }
    if (i < 0) continue;
    pipe.push_back(mbPerSecond(kMessageSize, p));
    copy.push_back(mbPerSecond(kMessageSize, c));
  }
  const double p = median(pipe), c = median(copy);
  std::printf("64 MiB message, median of %d rounds\n", kRounds);
  std::printf("  sender -> frames -> receiver -> reassembly: %10.1f MB/s\n", p);
  std::printf("  memcpy (baseline):                          %10.1f MB/s\n", c);
  std::printf("  ratio (pipeline / memcpy):                  %10.3f\n", p / c);
  return 0;
}
