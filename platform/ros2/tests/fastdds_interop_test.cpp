// A publisher on Fast DDS, set up as ROS 2 Humble's default middleware sets
// up its publishers (tests/fastdds_camera_pub.cpp), reaches our subscription
// with every field intact, small and fragmented messages alike. This is the
// evidence that a ROS 2 camera node on the robot is heard.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/testing/process.h"
#include "platform/ros2/rcl.h"
#include "platform/ros2/testing/dds_env.h"
#include "platform/ros2/testing/sample_image.h"

using namespace std::chrono_literals;
using ros2::kelvanor_h26x_msgs::MultiCompressed;
using ros2::kelvanor_h26x_msgs::MultiImage;

namespace {

// The recipe of fastdds_camera_pub.cpp, in our types.
using ros2::ddstest::SampleImage;

// Checks a received message against what the publisher sends: header stamp 42 s and 7 ns, frame
// "camera_link", three images rebuilt with SampleImage, and two original images where only the
// first carries data. dataSize is the first image's byte count, and image i is expected to hold
// dataSize*(i+1) bytes. For example, 1000 gives 1000, 2000 and 3000.
void expectMessage(const MultiCompressed& m, size_t dataSize) {
  EXPECT_EQ(m.header.stamp.sec, 42);
  EXPECT_EQ(m.header.stamp.nanosec, 7u);
  EXPECT_EQ(m.header.frame_id, "camera_link");
  ASSERT_EQ(m.h26x_images.size(), 3u);
  for (int i = 0; i < 3; i++) {
    const MultiImage& got = m.h26x_images[i];
    const MultiImage want = SampleImage(i, dataSize * (i + 1));
    ASSERT_EQ(got.header.size(), 2u);
    for (size_t k = 0; k < 2; k++) {
      EXPECT_EQ(got.header[k].stamp.sec, want.header[k].stamp.sec);
      EXPECT_EQ(got.header[k].stamp.nanosec, want.header[k].stamp.nanosec);
      EXPECT_EQ(got.header[k].frame_id, want.header[k].frame_id);
    }
    EXPECT_EQ(got.topic_name, want.topic_name);
    EXPECT_EQ(got.is_vaild, want.is_vaild);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.encoding, want.encoding);
    EXPECT_EQ(got.is_bigendian, want.is_bigendian);
    EXPECT_EQ(got.step, want.step);
    EXPECT_TRUE(got.data == want.data) << "image " << i << ": " << got.data.size() << " bytes";
  }
  // The second original image is expected to arrive default-constructed, so an empty element must
  // survive the wire as well.
  ASSERT_EQ(m.original_images.size(), 2u);
  const auto& o = m.original_images[0];
  EXPECT_EQ(o.topic_name, std::vector<std::string>{"raw"});
  EXPECT_EQ(o.is_valid, std::vector<uint8_t>{1});
  EXPECT_EQ(o.count, 3u);
  EXPECT_EQ(o.height, 2u);
  EXPECT_EQ(o.width, 1u);
  EXPECT_EQ(o.encoding, "rgb8");
  EXPECT_EQ(o.step, 9u);
  EXPECT_EQ(o.data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_TRUE(m.original_images[1].data.empty());
}

// Launches the Fast DDS publisher as a child process on an exclusive domain and spins our node on
// a thread. It then waits until both the small (1000-byte) and the fragmented (100000-byte)
// variants have arrived.
TEST(FastDdsInterop, RosPublisherReachesOurSubscription) {
  const int domain = ros2::ddstest::ExclusiveDomain();
  auto ctx = ros2::Context::New(*ros2::ParseArgs({"--ros-args", "--log-level", "INFO"}), domain);
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  auto node = ros2::Node::New(*ctx, "live_pull", "/");
  ASSERT_TRUE(node.ok());
  std::mutex mu;
  std::vector<MultiCompressed> got;
  // got and errors are filled on the spin thread and read here, so every access goes through mu.
  std::vector<std::string> errors;
  // The service's own quality of service: keep last 10, reliable, volatile.
  auto sub = (*node)->NewSubscription("camera", ros2::kelvanor_h26x_msgs::MultiCompressedType(), ros2::QosProfile{},
                                      [&](ros2::Subscription& s) {
                                        MultiCompressed m;
                                        // The take error is kept rather than asserted, because
                                        // gtest assertions on the spin thread cannot stop the
                                        // test; the main loop breaks on the first error instead.
                                        common::Error err = s.TakeMessage(m);
                                        std::lock_guard<std::mutex> g(mu);
                                        if (err) {
                                          errors.push_back(err.text());
                                        } else {
                                          got.push_back(std::move(m));
                                        }
                                      });
  ASSERT_TRUE(sub.ok());
  auto [spinCtx, cancel] = common::WithCancel(common::Background());
  // The node's shared pointer is copied into the thread, so the node outlives any early return
  // until the thread is joined.
  std::thread spin([n = *node, c = spinCtx] { (void)n->Spin(c); });  // ends with the cancel below

  common::testing::Child pub({std::string(VENDREL_BIN_DIR) + "/fastdds-camera-pub", std::to_string(domain), "/camera"});
  ASSERT_GT(pub.pid(), 0);
  // The publisher repeats its two messages until terminated (it ends by
  // itself only on failure); wait for one of each.
  std::optional<int> ended;
  // The deadline bounds the wait when nothing arrives. Poll returns a value once the child has
  // exited, which also ends the wait.
  auto until = std::chrono::steady_clock::now() + 90s;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu);
      bool small = false, large = false;
      for (const auto& m : got) {
        // A message with no images counts as size 0, which sets neither flag.
        size_t n = m.h26x_images.empty() ? 0 : m.h26x_images[0].data.size();
        small = small || n == 1000;
        large = large || n == 100000;
      }
      if ((small && large) || !errors.empty()) break;
    }
    if ((ended = pub.Poll())) break;
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(10ms);
  }
  // The child is stopped and spinning is cancelled before any assertion, so a failing check cannot
  // leave the process or thread running.
  pub.Stop();
  cancel();
  spin.join();
  EXPECT_FALSE(ended) << "the publisher failed, status " << *ended;
  ASSERT_TRUE(errors.empty()) << errors[0];
  ASSERT_GE(got.size(), 2u);
  bool large = false;
  for (const auto& m : got) {
    ASSERT_FALSE(m.h26x_images.empty());
    size_t size = m.h26x_images[0].data.size();
    // The first image's size identifies which of the two messages this is, and expectMessage
    // derives every other expected size from it.
    ASSERT_TRUE(size == 1000 || size == 100000) << size;
    large = large || size == 100000;
    expectMessage(m, size);
  }
  EXPECT_TRUE(large) << "no fragmented message arrived";
}

}  // namespace
