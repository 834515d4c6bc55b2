/*
 * Implements the relay test helpers. EncoderPath links the given program as "ffmpeg" in its own
 * temporary directory and points later streams' search path at that directory. SettleRelay ends
 * the current stream and waits until no streamer runs. NewToken and FrameOf build fresh tokens and
 * frames.
 */
#include "vendrel/live/pull/testing/relay_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "common/testing/eventually.h"
#include "vendrel/live/pull/pull.h"

namespace pull::testing {

EncoderPath::EncoderPath(const std::string& program)
    : scope_([this](StreamerOptions& o) { o.searchPath = dir_.path(); }) {
  std::filesystem::create_symlink(program, dir_ / "ffmpeg");
}

std::string FakeEncoder() { return std::string(VENDREL_BIN_DIR) + "/fake-ffmpeg"; }

void SettleRelay() {
  auto rec = currentLiveStream();
  if (rec->pullStatus() != pullIdle) rec->postEnd();
  EXPECT_TRUE(rec->waitIdleFor(kLong)) << "relay did not go idle";
  EXPECT_TRUE(common::testing::eventually([] { return RunningStreamers() == 0; }, kLong))
      << "a streamer is still running";
}

common::Uuid NewToken() {
  static std::atomic<int> n{0};
  char buf[40];
  // The counter fills the last twelve hex digits, so each call in a process gives a new id.
  std::snprintf(buf, sizeof buf, "0123abcd-0000-4000-8000-%012x", ++n);
  return *common::Uuid::Parse(buf);
}

liveData FrameOf(const std::string& bytes) {
  liveData d;
  d.data = FrameBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return d;
}

}  // namespace pull::testing
