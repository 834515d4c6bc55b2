// camera-pub: its options, the picture size it reads from real encoder
// output, and the messages it publishes, received across processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <mutex>
#include <thread>

#include "common/testing/files.h"
#include "common/testing/media.h"
#include "common/testing/process.h"
#include "platform/ros2/rcl.h"
#include "platform/ros2/testing/dds_env.h"
#include "tools/annexb/annexb.h"
#include "tools/camera-pub/camera_pub.h"

using namespace std::chrono_literals;

namespace {

using common::testing::ReadFile;
using common::testing::TempDir;

// A short H.264 stream made by the real encoder.
std::string makeStream(const TempDir& dir, const std::string& size, int frames) {
  // The size is in the file name so that streams of different sizes in one directory do not
  // overwrite each other.
  std::string out = dir / ("test-" + size + ".h264");
  common::Error err = common::testing::MakeTestStream(out, size, frames);
  // This is an EXPECT, not an ASSERT, so the function still returns the path; a failure then shows
  // up again when reading or parsing.
  EXPECT_FALSE(err) << err.text();
  return out;
}

TEST(Options, Parse) {
  auto o = camerapub::ParseOptions({"--file", "f.h264", "--topic", "/cam", "--rate", "12.5", "--images-per-message",
                                    "3", "--loop", "--count", "7"},
                                   "9");
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->file, "f.h264");
  EXPECT_EQ(o->topic, "/cam");
  EXPECT_EQ(o->domain, 9);  // from ROS_DOMAIN_ID
  EXPECT_EQ(o->rate, 12.5);
  EXPECT_EQ(o->imagesPerMessage, 3);
  EXPECT_TRUE(o->loop);
  EXPECT_EQ(o->count, 7u);

  // An explicit --domain wins over the environment's value.
  auto d = camerapub::ParseOptions({"--file", "f", "--topic", "t", "--domain", "4"}, "9");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->domain, 4);
  // An unparsable ROS_DOMAIN_ID falls back to domain 0.
  EXPECT_EQ(camerapub::ParseOptions({"--file", "f", "--topic", "t"}, "junk")->domain, 0);

  // In order: no file, no topic, a domain above 232, a negative rate, zero images per message,
  // --count with no value, and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {"--topic", "t"},
      {"--file", "f"},
      {"--file", "f", "--topic", "t", "--domain", "233"},
      {"--file", "f", "--topic", "t", "--rate", "-1"},
      {"--file", "f", "--topic", "t", "--images-per-message", "0"},
      {"--file", "f", "--topic", "t", "--count"},
      {"--file", "f", "--topic", "t", "--bogus", "1"},
  };
  for (const auto& args : bad) EXPECT_FALSE(camerapub::ParseOptions(args, nullptr).ok()) << args.back();
}

TEST(PictureSize, FromTheEncodersSequenceParameterSet) {
  TempDir dir;
  // 320x240 is a whole number of macroblocks. 322x242 is not, so it exercises the cropping
  // arithmetic.
  for (auto [size, w, h] : {std::tuple{"320x240", 320u, 240u}, std::tuple{"322x242", 322u, 242u}}) {
    auto ps = camerapub::H264PictureSize(ReadFile(makeStream(dir, size, 2)));
    ASSERT_TRUE(ps.has_value()) << size;
    EXPECT_EQ(ps->width, w) << size;
    EXPECT_EQ(ps->height, h) << size;
  }
  // An SPS header with no body cannot be parsed, so there is no size.
  EXPECT_FALSE(camerapub::H264PictureSize(std::string("\0\0\1\x67", 4)).has_value());
}

TEST(CameraPub, PublishesEveryAccessUnitAcrossProcesses) {
  TempDir dir;
  const int domain = ros2::ddstest::ExclusiveDomain();
  const std::string file = makeStream(dir, "320x240", 30);
  const std::string stream = ReadFile(file);
  const auto units = annexb::SplitAccessUnits(stream);
  ASSERT_EQ(units.size(), 30u);

  auto ctx = ros2::Context::New({}, domain);
  ASSERT_TRUE(ctx.ok());
  auto node = ros2::Node::New(*ctx, "live_pull", "/");
  ASSERT_TRUE(node.ok());
  std::mutex mu;
  std::vector<ros2::kelvanor_h26x_msgs::MultiCompressed> got;
  // The relative name resolves under the node's "/" namespace to "/camera/h26x", the topic the
  // child publishes on.
  auto sub = (*node)->NewSubscription("camera/h26x", ros2::kelvanor_h26x_msgs::MultiCompressedType(), {},
                                      [&](ros2::Subscription& s) {
                                        ros2::kelvanor_h26x_msgs::MultiCompressed m;
                                        // A truthy result drops the sample without storing it.
                                        if (s.TakeMessage(m)) return;
                                        std::lock_guard<std::mutex> g(mu);
                                        got.push_back(std::move(m));
                                      });
  ASSERT_TRUE(sub.ok());
  // Cancelling `spinCtx` ends `Spin`, which lets the thread be joined.
  auto [spinCtx, cancel] = common::WithCancel(common::Background());
  std::thread spin([n = *node, c = spinCtx] { (void)n->Spin(c); });  // ends with the cancel below

  // Rate 0 publishes without pacing. At 4 images per message, the 30 units become 8 messages.
  common::testing::Child pub({std::string(VENDREL_BIN_DIR) + "/camera-pub", "--file", file, "--topic", "/camera/h26x",
                               "--domain", std::to_string(domain), "--rate", "0", "--images-per-message", "4"});
  ASSERT_GT(pub.pid(), 0);
  // An empty result means the child did not exit within 60 s.
  std::optional<int> status = pub.WaitFor(60s);
  ASSERT_TRUE(status) << "camera-pub did not end";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Messages may still be reaching the callback after the child exits, so this waits up to 30 s
  // for all 8.
  auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (got.size() >= 8 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The spin thread is joined before `got` is read below without the mutex.
  cancel();
  spin.join();

  // 30 units, 4 per message: 7 messages of 4 and one of 2, in order.
  ASSERT_EQ(got.size(), 8u);
  size_t k = 0;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].h26x_images.size(), i < 7 ? 4u : 2u);
    EXPECT_EQ(got[i].header.frame_id, "camera");
    for (const auto& im : got[i].h26x_images) {
      // The count runs on across messages, so it must equal the overall unit index.
      EXPECT_EQ(im.count, k);
      EXPECT_EQ(im.width, 320u);
      EXPECT_EQ(im.height, 240u);
      EXPECT_EQ(im.encoding, "h264");
      ASSERT_LT(k, units.size());
      // Each image's bytes must be exactly the matching access unit, start codes included.
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(im.data.data()), im.data.size()), units[k]) << k;
      k++;
    }
  }
  // Every unit was received, none missing.
  EXPECT_EQ(k, units.size());
}

}  // namespace
