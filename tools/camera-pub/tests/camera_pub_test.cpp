// camera-pub: its options, the picture size it reads from real encoder
// output, and the messages it publishes, received across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/ros2/rcl.h"
#include "platform/ros2/testing/dds_env.h"
#include "tools/annexb/annexb.h"
#include "tools/camera-pub/camera_pub.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A short H.264 stream made by the real encoder.
fs::path makeStream(const fs::path& dir, const std::string& size, int frames) {
  fs::path out = dir / ("test-" + size + ".h264");
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size + ":rate=30 -frames:v " +
                    std::to_string(frames) + " -pix_fmt yuv420p -g 30 -c:v libx264 -f h264 " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("camera-pub-test-" + std::to_string(getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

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

  auto d = camerapub::ParseOptions({"--file", "f", "--topic", "t", "--domain", "4"}, "9");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->domain, 4);
  EXPECT_EQ(camerapub::ParseOptions({"--file", "f", "--topic", "t"}, "junk")->domain, 0);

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
  for (auto [size, w, h] : {std::tuple{"320x240", 320u, 240u}, std::tuple{"322x242", 322u, 242u}}) {
    auto ps = camerapub::H264PictureSize(readFile(makeStream(dir.path(), size, 2)));
    ASSERT_TRUE(ps.has_value()) << size;
    EXPECT_EQ(ps->width, w) << size;
    EXPECT_EQ(ps->height, h) << size;
  }
  EXPECT_FALSE(camerapub::H264PictureSize(std::string("\0\0\1\x67", 4)).has_value());
}

TEST(CameraPub, PublishesEveryAccessUnitAcrossProcesses) {
  TempDir dir;
  const int domain = ros2::ddstest::ExclusiveDomain();
  const fs::path file = makeStream(dir.path(), "320x240", 30);
  const std::string stream = readFile(file);
  const auto units = annexb::SplitAccessUnits(stream);
  ASSERT_EQ(units.size(), 30u);

  auto ctx = ros2::Context::New({}, domain);
  ASSERT_TRUE(ctx.ok());
  auto node = ros2::Node::New(*ctx, "live_pull", "/");
  ASSERT_TRUE(node.ok());
  std::mutex mu;
  std::vector<ros2::kelvanor_h26x_msgs::MultiCompressed> got;
  auto sub = (*node)->NewSubscription("camera/h26x", ros2::kelvanor_h26x_msgs::MultiCompressedType(), {},
                                      [&](ros2::Subscription& s) {
                                        ros2::kelvanor_h26x_msgs::MultiCompressed m;
                                        if (s.TakeMessage(m)) return;
                                        std::lock_guard<std::mutex> g(mu);
                                        got.push_back(std::move(m));
                                      });
  ASSERT_TRUE(sub.ok());
  auto [spinCtx, cancel] = common::WithCancel(common::Background());
  std::thread spin([n = *node, c = spinCtx] { n->Spin(c); });

  pid_t pid = fork();
  if (pid == 0) {
    std::string bin = std::string(VENDREL_BIN_DIR) + "/camera-pub";
    execl(bin.c_str(), bin.c_str(), "--file", file.c_str(), "--topic", "/camera/h26x", "--domain",
          std::to_string(domain).c_str(), "--rate", "0", "--images-per-message", "4", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "camera-pub did not end";
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (got.size() >= 8 || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  spin.join();

  // 30 units, 4 per message: 7 messages of 4 and one of 2, in order.
  ASSERT_EQ(got.size(), 8u);
  size_t k = 0;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].h26x_images.size(), i < 7 ? 4u : 2u);
    EXPECT_EQ(got[i].header.frame_id, "camera");
    for (const auto& im : got[i].h26x_images) {
      EXPECT_EQ(im.count, k);
      EXPECT_EQ(im.width, 320u);
      EXPECT_EQ(im.height, 240u);
      EXPECT_EQ(im.encoding, "h264");
      ASSERT_LT(k, units.size());
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(im.data.data()), im.data.size()), units[k]) << k;
      k++;
    }
  }
  EXPECT_EQ(k, units.size());
}

}  // namespace
