// Test helpers for the relay, for the tests of every module that runs
// streams (relay, service, subscription): the stand-in encoder on the
// streamer's search path, scoped streamer options, a relay left idle between
// tests, tokens and frames. Not thread-safe: use them from the test's own
// thread.
#pragma once

#include <chrono>
#include <string>

#include "common/testing/files.h"
#include "common/uuid.h"
#include "vendrel/live/pull/frame.h"
#include "vendrel/live/pull/seams.h"

namespace pull::testing {

// Upper bound for waits on things that must happen; never a verdict on
// speed.
inline constexpr std::chrono::seconds kLong{20};

// Changes the options of later streams' streamers for the life of the
// object, then puts back the ones before.
class StreamerOptionsScope {
 public:
  template <class Change>
  explicit StreamerOptionsScope(Change change) : saved_(CurrentStreamerOptions()) {
    StreamerOptions options = saved_;
    change(options);
    SetStreamerOptions(std::move(options));
  }
  ~StreamerOptionsScope() { SetStreamerOptions(saved_); }
  StreamerOptionsScope(const StreamerOptionsScope&) = delete;
  StreamerOptionsScope& operator=(const StreamerOptionsScope&) = delete;

 private:
  StreamerOptions saved_;
};

// Puts `program` on a private search path under the name "ffmpeg" for the
// streams started during the life of the object.
class EncoderPath {
 public:
  explicit EncoderPath(const std::string& program);
  const common::testing::TempDir& dir() const { return dir_; }

 private:
  common::testing::TempDir dir_{"relay-encoder"};  // made before scope_, which names it
  StreamerOptionsScope scope_;
};

// The stand-in encoder (tools/fake-ffmpeg): it takes the encoder's command
// line and does what the URL's query asks (read, stall, exit, ...).
std::string FakeEncoder();

// Ends whatever stream is still running and waits (test expectations) until
// the relay is idle and no streamer runs.
void SettleRelay();

// A live-token id, different per call.
common::Uuid NewToken();

// A frame holding `bytes`.
liveData FrameOf(const std::string& bytes);

}  // namespace pull::testing
