// The camera subscription against the real relay: a publisher of our ROS 2
// layer on a DDS domain of this process's own, the subscription of
// `newContextWithSubscriber` spun on a thread, and streams run by `Pull`
// with the stand-in encoder, which records what it reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/files.h"
#include "common/testing/media.h"
#include "common/testing/process.h"
#include "common/uuid.h"
#include "platform/ros2/testing/dds_env.h"
#include "robot-libs/log/testing/log_capture.h"
#include "vendrel/live/pull/pull.h"
#include "vendrel/live/pull/testing/relay_testing.h"
#include "vendrel/live/sub/sub.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ros2::kelvanor_h26x_msgs::MultiCompressed;
using ros2::kelvanor_h26x_msgs::MultiCompressedType;
using ros2::kelvanor_h26x_msgs::MultiImage;

namespace {

using common::testing::eventually;
using common::testing::ReadFile;
using rlog::testing::LogCapture;

LogCapture& logs() { return LogCapture::get(); }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

MultiImage image(std::vector<uint8_t> data, uint64_t count) {
  MultiImage im;
  im.data = std::move(data);
  im.count = count;
  im.height = 720;
  im.width = 1280;
  return im;
}

class SubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    domain_ = ros2::ddstest::ExclusiveDomain();
    setenv("ROS_DOMAIN_ID", std::to_string(domain_).c_str(), 1);
    pull::InitRelay();
    // The streamer looks up "ffmpeg": give it the stand-in.
    encoder_ = new pull::testing::EncoderPath(pull::testing::FakeEncoder());
  }
  static void TearDownTestSuite() {
    delete encoder_;
    encoder_ = nullptr;
  }

  void SetUp() override {
    dir_ = fs::path(encoder_->dir().path()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    auto ctx = sub::newDefaultRCLContext();
    ASSERT_TRUE(ctx.ok()) << ctx.error().text();
    auto node = ros2::Node::New(*ctx, "live_pull", "/");
    ASSERT_TRUE(node.ok()) << node.error().text();
    node_ = *node;
    auto s = sub::newContextWithSubscriber(
        node_, "camera", MultiCompressedType(),
        [this](ros2::Subscription& s) {
          entered_++;
          sub::cloudLiveCallback(s);
          returned_++;
        },
        1, 10, 1, 2, 0, 0, 0, 0, false);
    ASSERT_TRUE(s.ok()) << s.error().text();
    sub_ = *s;

    auto pctx = ros2::Context::New(ros2::Arguments{}, domain_);
    ASSERT_TRUE(pctx.ok());
    auto pnode = ros2::Node::New(*pctx, "camera", "/");
    ASSERT_TRUE(pnode.ok());
    auto pub = (*pnode)->NewPublisher("/camera", MultiCompressedType(), ros2::QosProfile{});
    ASSERT_TRUE(pub.ok());
    pub_ = *pub;
    // Matched on both sides: what is written before may count as history.
    ASSERT_TRUE(eventually([&] {
      dds_subscription_matched_status_t st;
      return pub_->MatchedSubscriptions() == 1 && dds_get_subscription_matched_status(sub_->Reader(), &st) == 0 &&
             st.current_count == 1;
    }));
    logs().clear();
  }

  void TearDown() override {
    stopSpin();
    // Leave the relay idle for the next test.
    auto rec = pull::currentLiveStream();
    if (rec->pullStatus() != pull::pullIdle) {
      rec->postEnd();
      EXPECT_TRUE(rec->waitIdleFor(30s));
    }
    pub_.reset();
    sub_.reset();
    node_.reset();
  }

  void startSpin() {
    auto [ctx, cancel] = common::WithCancel(common::Background());
    cancel_ = cancel;
    spin_ = std::thread([node = node_, ctx = ctx] { (void)node->Spin(ctx); });  // ends with stopSpin's cancel
  }
  void stopSpin() {
    if (!spin_.joinable()) return;
    cancel_();
    spin_.join();
  }

  void publish(const MultiCompressed& m) { ASSERT_FALSE(pub_->Publish(m)); }

  // Starts a stream whose stand-in encoder behaves as `query` says and
  // writes what it reads to `out`; waits until it streams.
  std::shared_ptr<pull::liveStream> stream(const std::string& query, const fs::path& out) {
    std::string url = "rtmp://127.0.0.1/live/key?" + query + "&out=" + out.string();
    pull::Intervals iv{0, 0, 3600};
    common::Error err = pull::Pull(*common::Uuid::Parse("6f1e9a3c-2b4d-4c8e-9f10-123456789abc"), url, iv);
    EXPECT_FALSE(err) << err.text();
    auto rec = pull::currentLiveStream();
    EXPECT_TRUE(eventually([&] { return rec->pullStatus() == pull::pullStreaming; }));
    return rec;
  }

  // Ends `rec`'s stream and waits until the encoder has ended.
  static void end(const std::shared_ptr<pull::liveStream>& rec) {
    rec->postEnd();
    ASSERT_TRUE(rec->waitIdleFor(30s));
  }

  static inline int domain_ = 0;
  static inline pull::testing::EncoderPath* encoder_ = nullptr;
  fs::path dir_;
  std::shared_ptr<ros2::Node> node_;
  std::shared_ptr<ros2::Subscription> sub_;
  std::shared_ptr<ros2::Publisher> pub_;
  std::thread spin_;
  common::CancelFunc cancel_;
  std::atomic<int> entered_{0}, returned_{0};
};

TEST(DomainId, ReadsAtMostEightBits) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"", 0},      {"7", 7},     {"007", 7},   {"255", 255}, {"256", 255}, {"300a", 255},
      {"2a", 0},    {"25a", 0},   {"+7", 0},    {"-1", 0},    {" 7", 0},    {"7 ", 0},
      {"0", 0},     {"99999999999999999999", 255},            {"1_0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sub::parseDomainID(c.text), c.want) << "\"" << c.text << "\"";
}

TEST_F(SubTest, ContextTakesItsDomainFromTheEnvironment) {
  auto ctx = sub::newDefaultRCLContext();
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ((*ctx)->DomainId(), domain_);
  EXPECT_EQ((*ctx)->Clock(), ros2::ClockType::RosTime);
  EXPECT_EQ((*ctx)->Args().defaultLogLevel, ros2::logging::Severity::Info);

  // 300 reads as 255, a domain the middleware refuses: the context's error.
  setenv("ROS_DOMAIN_ID", "300", 1);
  auto refused = sub::newDefaultRCLContext();
  setenv("ROS_DOMAIN_ID", std::to_string(domain_).c_str(), 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("255"), std::string::npos) << refused.error().text();
}

TEST(LiveData, FieldsWidenAndBytesMove) {
  MultiImage im = image(pattern(1000, 3), ~uint64_t{0});
  im.height = 0xFFFFFFFFu;
  im.width = 0x80000000u;
  const uint8_t* bytes = im.data.data();
  pull::liveData d = sub::toLiveData(std::move(im));
  EXPECT_EQ(d.count, -1);  // the same 64 bits, read as signed
  EXPECT_EQ(d.height, 4294967295LL);
  EXPECT_EQ(d.width, 2147483648LL);
  EXPECT_EQ(d.data.data(), bytes) << "the frame's bytes were copied";
  EXPECT_EQ(d.data.size(), 1000u);
}

TEST_F(SubTest, StreamingQueuesEveryImageInOrder) {
  auto out = dir_ / "encoder-input";
  auto rec = stream("mode=read", out);
  startSpin();

  MultiCompressed empty;  // no images: nothing queued, nothing logged
  empty.original_images.resize(1);
  empty.original_images[0].data = pattern(50, 9);
  publish(empty);

  MultiCompressed m;
  m.header.frame_id = "cam0";
  std::vector<uint8_t> a = pattern(70000, 1), b = pattern(10, 2), c = pattern(200000, 3);
  m.h26x_images = {image(a, 1), image(b, 2), image(c, 3)};
  m.original_images.resize(2);
  m.original_images[1].data = pattern(30, 4);  // never reaches the encoder
  publish(m);

  ASSERT_TRUE(eventually([&] { return returned_ == 2; }));
  ASSERT_TRUE(eventually([&] { return rec->times() == 3 && rec->pendingFrames() == 0; }));
  end(rec);
  std::string want(a.begin(), a.end());
  want.append(b.begin(), b.end());
  want.append(c.begin(), c.end());
  // The encoder finishes reading after the status went idle.
  EXPECT_TRUE(eventually([&] { return ReadFile(out).size() >= want.size(); }));
  EXPECT_EQ(ReadFile(out), want);
  EXPECT_EQ(logs().all().find("[Cloud] get fsm sub msg error"), std::string::npos);
}

TEST_F(SubTest, IdleRelayTakesAndDropsMessages) {
  startSpin();
  MultiCompressed m;
  m.h26x_images = {image(pattern(100, 1), 1), image(pattern(100, 2), 2)};
  publish(m);
  publish(m);
  ASSERT_TRUE(eventually([&] { return returned_ == 2; }));
  EXPECT_EQ(pull::currentLiveStream()->pendingFrames(), 0u);
  // Taken, not left behind: a stream started now receives none of them.
  auto out = dir_ / "encoder-input";
  auto rec = stream("mode=read", out);
  stopSpin();
  sub::cloudLiveCallback(*sub_);  // nothing left to take
  EXPECT_EQ(rec->pendingFrames(), 0u);
  EXPECT_EQ(rec->times(), 0);
  end(rec);
  EXPECT_EQ(ReadFile(out), "");
}

TEST_F(SubTest, FailedTakeLogsOnlyWhileStreaming) {
  // No spin: the test calls the callback itself with nothing to take.
  sub::cloudLiveCallback(*sub_);
  EXPECT_EQ(logs().all(), "");

  auto rec = stream("mode=read", dir_ / "encoder-input");
  logs().clear();
  sub::cloudLiveCallback(*sub_);
  std::string logged = logs().all();
  EXPECT_NE(logged.find("[Cloud] get fsm sub msg error,err is take failed"), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "exactly one line: " << logged;
  EXPECT_EQ(rec->pendingFrames(), 0u);
  end(rec);
}

TEST_F(SubTest, FaultWhileTakingIsRecovered) {
  ros2::MessageType broken = MultiCompressedType();
  broken.make = []() -> std::unique_ptr<ros2::Message> { throw std::runtime_error("out of frames"); };
  auto [msg, err] = sub::getSubMsg(*sub_, broken);
  EXPECT_EQ(msg, nullptr);
  EXPECT_FALSE(err);
  EXPECT_NE(logs().all().find("Recovered from panic: out of frames"), std::string::npos) << logs().all();
}

// The encoder reads nothing until the test lets it, so once its pipe is full
// the streamer's write waits, the queue fills and the callback waits inside
// a message. The end request takes effect once the encoder reads again and
// the waiting write returns; the stream's end releases the callback's wait
// and drops the rest; a new stream then receives frames again.
TEST_F(SubTest, FullQueueHoldsTheCallbackUntilTheStreamEnds) {
  const fs::path resume = dir_ / "resume";
  auto rec = stream("mode=stall&after=0&stall_until=" + resume.string(), dir_ / "stalled");
  startSpin();
  MultiCompressed big;
  // Enough to fill the encoder's pipe (the streamer may enlarge it to a few
  // MB), the queue, and more.
  for (int i = 0; i < 200; i++) big.h26x_images.push_back(image(pattern(70000, static_cast<uint8_t>(i)), i));
  publish(big);
  ASSERT_TRUE(eventually([&] { return rec->pendingFrames() == 100; })) << logs().all();
  EXPECT_EQ(returned_, 0) << "the callback gave up on a full queue while streaming";
  EXPECT_EQ(entered_, 1);

  rec->postEnd();
  std::ofstream(resume).close();  // the encoder reads on: the waiting write returns
  ASSERT_TRUE(eventually([&] { return returned_ == 1; })) << "ending the stream did not release the wait";
  ASSERT_TRUE(rec->waitIdleFor(30s));
  EXPECT_LT(rec->times(), 200) << "the rest of the message was not dropped";
  EXPECT_FALSE(rec->postFrame(sub::toLiveData(image({1}, 0))));

  // Idle now: a message is taken and dropped.
  MultiCompressed small;
  small.h26x_images = {image(pattern(10, 5), 1)};
  publish(small);
  ASSERT_TRUE(eventually([&] { return returned_ == 2; }));
  EXPECT_EQ(pull::currentLiveStream(), rec);

  auto out = dir_ / "encoder-input";
  auto next = stream("mode=read", out);
  publish(small);
  ASSERT_TRUE(eventually([&] { return next->times() == 1 && next->pendingFrames() == 0; }));
  end(next);
  std::string want(small.h26x_images[0].data.begin(), small.h26x_images[0].data.end());
  EXPECT_TRUE(eventually([&] { return ReadFile(out).size() >= want.size(); }));
  EXPECT_EQ(ReadFile(out), want);
}

// What the demo does: camera-pub in a process of its own publishes a real
// encoder's stream; every access unit reaches the stand-in encoder, in order.
TEST_F(SubTest, CameraPubFramesReachTheEncoder) {
  const fs::path file = dir_ / "camera.h264";
  common::Error made = common::testing::MakeTestStream(file, "320x240", 30);
  ASSERT_FALSE(made) << made.text();
  const std::string camera = ReadFile(file);

  auto out = dir_ / "encoder-input";
  auto rec = stream("mode=read", out);
  startSpin();
  common::testing::Child pub({std::string(VENDREL_BIN_DIR) + "/camera-pub", "--file", file.string(), "--topic", "camera",
                               "--domain", std::to_string(domain_), "--rate", "0", "--images-per-message", "3"});
  ASSERT_GT(pub.pid(), 0);
  std::optional<int> status = pub.WaitFor(60s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status.value_or(-1);
  ASSERT_TRUE(eventually([&] { return rec->times() == 30 && rec->pendingFrames() == 0; })) << rec->times();
  end(rec);
  EXPECT_TRUE(eventually([&] { return ReadFile(out).size() >= camera.size(); }));
  EXPECT_TRUE(ReadFile(out) == camera) << "the encoder did not read the camera's stream unchanged";
}

}  // namespace
