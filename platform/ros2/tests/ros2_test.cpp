// The ROS 2 layer: argument and name rules as tables, then real DDS traffic
// on loopback in a domain of this process's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include <dds/ddsi/ddsi_serdata.h>

#include "common/testing/eventually.h"
#include "kelvanor_h26x_msgs.h"
#include "platform/ros2/names.h"
#include "platform/ros2/rcl.h"
#include "platform/ros2/testing/dds_env.h"
#include "platform/ros2/testing/sample_image.h"
#include "rmw_dds_common.h"

using namespace std::chrono_literals;
using ros2::kelvanor_h26x_msgs::MultiCompressed;
using ros2::kelvanor_h26x_msgs::MultiCompressedType;
using ros2::kelvanor_h26x_msgs::MultiImage;

namespace {

using common::testing::eventually;

// ---- arguments ----

TEST(Arguments, Parse) {
  // "prog" comes before any "--ros-args", so it is a non-ROS argument. A bare "--log-level INFO"
  // sets the default level, while "rcl:=debug" sets one logger's level.
  auto a = ros2::ParseArgs({"prog", "--ros-args", "--log-level", "INFO", "--log-level", "rcl:=debug", "-r",
                            "chatter:=talk", "-p", "rate:=5", "--params-file", "p.yaml", "-e", "/robot",
                            "--disable-rosout-logs", "--", "--log-level", "x", "--ros-args", "--what"});
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->defaultLogLevel, ros2::logging::Severity::Info);
  // Level names are accepted in either case: "INFO" and "debug" both parse.
  EXPECT_EQ(a->loggerLevels.at("rcl"), ros2::logging::Severity::Debug);
  ASSERT_EQ(a->remapRules.size(), 1u);
  EXPECT_EQ(a->remapRules[0], std::make_pair(std::string("chatter"), std::string("talk")));
  ASSERT_EQ(a->paramOverrides.size(), 1u);
  EXPECT_EQ(a->paramFiles, std::vector<std::string>{"p.yaml"});
  EXPECT_EQ(a->enclave, "/robot");
  EXPECT_EQ(a->logFlags, std::vector<std::string>{"--disable-rosout-logs"});
  // After "--" the arguments are not ROS arguments, until "--ros-args" again.
  EXPECT_EQ(a->nonRosArgs, (std::vector<std::string>{"prog", "--log-level", "x"}));
  EXPECT_EQ(a->unparsedRosArgs, std::vector<std::string>{"--what"});

  // An empty argument list parses, and no default log level is set.
  auto none = ros2::ParseArgs({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->defaultLogLevel.has_value());
}

TEST(Arguments, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--ros-args", "--log-level"}, "Couldn't parse trailing log level flag: '--log-level'. No log level provided."},
      {{"--ros-args", "--log-level", "LOUD"}, "Couldn't parse log level: '--log-level LOUD'."},
      {{"--ros-args", "--log-level", ":=info"}, "Couldn't parse log level: '--log-level :=info'."},
      {{"--ros-args", "-r"}, "Couldn't parse trailing remap flag: '-r'. No remap rule provided."},
      {{"--ros-args", "--remap", "a"}, "Couldn't parse remap rule: '--remap a'."},
      {{"--ros-args", "-p"}, "Couldn't parse trailing param flag: '-p'. No parameter assignment provided."},
      {{"--ros-args", "--params-file"}, "Couldn't parse trailing params file flag: '--params-file'. No file path provided."},
      {{"--ros-args", "-e"}, "Couldn't parse trailing enclave flag: '-e'. No enclave path provided."},
  };
  // Only the prefix of the error is compared, so the parser may append more text after the
  // expected message.
  for (const auto& c : cases) {
    auto r = ros2::ParseArgs(c.args);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want);
  }
  // Outside a ROS section the same words are the program's own.
  EXPECT_TRUE(ros2::ParseArgs({"--log-level"}).ok());
}

// ---- names ----

TEST(TopicNames, Expand) {
  struct Case {
    const char *topic, *node, *ns, *want;
  } cases[] = {
      {"camera/h26x", "live_pull", "/", "/camera/h26x"},
      {"camera", "live_pull", "/robot", "/robot/camera"},
      {"/camera", "live_pull", "/robot", "/camera"},
      {"~", "live_pull", "/", "/live_pull"},
      {"~/out", "live_pull", "/robot", "/robot/live_pull/out"},
      {"{node}/img", "live_pull", "/r", "/r/live_pull/img"},
      {"{ns}/img", "n", "/r", "/r/img"},
  };
  // Relative names get the namespace prefixed, absolute names are kept, "~" stands for namespace
  // plus node name, and "{node}"/"{ns}" are substituted. For example, "~/out" in "/robot" becomes
  // "/robot/live_pull/out".
  for (const auto& c : cases) {
    auto r = ros2::ExpandTopicName(c.topic, c.node, c.ns);
    ASSERT_TRUE(r.ok()) << c.topic << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.topic;
  }
}

TEST(TopicNames, Invalid) {
  struct Case {
    const char* topic;
    const char* want;
  } cases[] = {
      {"", "topic name must not be empty string"},
      {"camera/", "topic name must not end with a forward slash"},
      {"/", "topic name must not end with a forward slash"},
      {"9cam", "topic name token must not start with a number"},
      {"cam/9x", "topic name token must not start with a number"},
      {"cam-era", "topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'"},
      {"cam era", "topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'"},
      {"a//b", "topic name must not contain repeated '/'"},
      {"//a", "topic name must not contain repeated '/'"},
      {"a~", "topic name must not have tilde '~' unless it is the first character"},
      {"~a", "topic name must not have a tilde '~' that is not followed by a forward slash"},
      {"{node", "topic name must not have unmatched (unbalanced) curly braces '{}'"},
      {"node}", "topic name must not have unmatched (unbalanced) curly braces '{}'"},
      {"{1x}", "topic name substitution must not start with a number"},
      {"{a-b}", "topic name substitution must not contain characters other than alphanumerics or '_'"},
      {"{robot}", "unknown substitution: {robot}"},
  };
  for (const auto& c : cases) {
    auto r = ros2::ExpandTopicName(c.topic, "live_pull", "/");
    // *r is only evaluated when the assertion fails, that is, when expansion unexpectedly
    // succeeded.
    ASSERT_FALSE(r.ok()) << "'" << c.topic << "' expanded to " << *r;
    EXPECT_EQ(r.error().text().substr(0, std::strlen(c.want)), c.want) << "'" << c.topic << "'";
  }
  // The length limit falls between 246 and 247 input characters. In namespace "/" the expanded
  // names are one character longer, for example "/" plus 246 letters.
  EXPECT_TRUE(ros2::ExpandTopicName(std::string(246, 'a'), "n", "/").ok());
  EXPECT_FALSE(ros2::ExpandTopicName(std::string(247, 'a'), "n", "/").ok());
}

TEST(NodeNames, Invalid) {
  // Validation returns an error that is false on success. Hyphens and a leading digit are refused
  // in node names.
  EXPECT_FALSE(ros2::ValidateNodeName("live_pull"));
  EXPECT_EQ(ros2::ValidateNodeName("").text(), "node name must not be empty");
  EXPECT_TRUE(ros2::ValidateNodeName("live-pull"));
  EXPECT_TRUE(ros2::ValidateNodeName("1node"));
  // Namespaces must be absolute and must contain no trailing or repeated slash; "/" alone is
  // valid.
  EXPECT_FALSE(ros2::ValidateNamespace("/"));
  EXPECT_FALSE(ros2::ValidateNamespace("/a/b"));
  EXPECT_TRUE(ros2::ValidateNamespace("a"));
  EXPECT_TRUE(ros2::ValidateNamespace("/a/"));
  EXPECT_TRUE(ros2::ValidateNamespace("/a//b"));
}

// ---- DDS ----

MultiImage fullImage(int i) { return ros2::ddstest::SampleImage(i, 1000 * (i + 1)); }

MultiCompressed fullMessage() {
  MultiCompressed m;
  m.header.stamp = {42, 7};
  m.header.frame_id = "camera_link";
  for (int i = 0; i < 3; i++) m.h26x_images.push_back(fullImage(i));
  ros2::kelvanor_h26x_msgs::OriginalImage o;
  o.topic_name = {"raw"};
  o.is_valid = {1};
  o.count = 3;
  o.height = 2;
  o.width = 1;
  o.encoding = "rgb8";
  o.step = 9;
  o.data = {9, 8, 7};
  // The default-constructed second original image puts an element with empty strings and sequences
  // on the wire.
  m.original_images = {o, {}};
  return m;
}

void expectSameHeader(const ros2::std_msgs::Header& a, const ros2::std_msgs::Header& b) {
  EXPECT_EQ(a.stamp.sec, b.stamp.sec);
  EXPECT_EQ(a.stamp.nanosec, b.stamp.nanosec);
  EXPECT_EQ(a.frame_id, b.frame_id);
}

// Unlike expectMessage, this compares every field of both image kinds, is_bigendian of original
// images included, and takes the expected message as a value.
void expectSame(const MultiCompressed& a, const MultiCompressed& b) {
  expectSameHeader(a.header, b.header);
  ASSERT_EQ(a.h26x_images.size(), b.h26x_images.size());
  for (size_t i = 0; i < a.h26x_images.size(); i++) {
    const auto &x = a.h26x_images[i], &y = b.h26x_images[i];
    ASSERT_EQ(x.header.size(), y.header.size());
    for (size_t k = 0; k < x.header.size(); k++) expectSameHeader(x.header[k], y.header[k]);
    EXPECT_EQ(x.topic_name, y.topic_name);
    EXPECT_EQ(x.is_vaild, y.is_vaild);
    EXPECT_EQ(x.count, y.count);
    EXPECT_EQ(x.height, y.height);
    EXPECT_EQ(x.width, y.width);
    EXPECT_EQ(x.encoding, y.encoding);
    EXPECT_EQ(x.is_bigendian, y.is_bigendian);
    EXPECT_EQ(x.step, y.step);
    EXPECT_EQ(x.data, y.data);
  }
  ASSERT_EQ(a.original_images.size(), b.original_images.size());
  for (size_t i = 0; i < a.original_images.size(); i++) {
    const auto &x = a.original_images[i], &y = b.original_images[i];
    EXPECT_EQ(x.topic_name, y.topic_name);
    EXPECT_EQ(x.is_valid, y.is_valid);
    EXPECT_EQ(x.count, y.count);
    EXPECT_EQ(x.height, y.height);
    EXPECT_EQ(x.width, y.width);
    EXPECT_EQ(x.encoding, y.encoding);
    EXPECT_EQ(x.is_bigendian, y.is_bigendian);
    EXPECT_EQ(x.step, y.step);
    EXPECT_EQ(x.data, y.data);
  }
}

// Each test gets an exclusive domain, a context, node "live_pull" in "/", and a subscription on
// "camera" that records each taken message or take error under mu_. Nothing spins until spin() is
// called, so tests that take by hand do not race a callback for the sample.
class Dds : public ::testing::Test {
 protected:
  void SetUp() override {
    domain_ = ros2::ddstest::ExclusiveDomain();
    auto ctx = ros2::Context::New(*ros2::ParseArgs({"--ros-args", "--log-level", "INFO"}), domain_);
    ASSERT_TRUE(ctx.ok()) << ctx.error().text();
    ctx_ = *ctx;
    auto node = ros2::Node::New(ctx_, "live_pull", "/");
    ASSERT_TRUE(node.ok()) << node.error().text();
    node_ = *node;
    auto sub = node_->NewSubscription("camera", MultiCompressedType(), ros2::QosProfile{}, [this](ros2::Subscription& s) {
      MultiCompressed m;
      common::Error err = s.TakeMessage(m);
      std::lock_guard<std::mutex> g(mu_);
      if (err) {
        errors_.push_back(err.text());
      } else {
        got_.push_back(std::move(m));
      }
    });
    ASSERT_TRUE(sub.ok()) << sub.error().text();
    sub_ = *sub;
  }
  void TearDown() override {
    // Only a started spin thread is cancelled and joined. The join must happen before the members
    // it uses through this are destroyed.
    if (spin_.joinable()) {
      cancel_();
      spin_.join();
    }
  }
  void spin() {
    auto [c, cancel] = common::WithCancel(common::Background());
    cancel_ = cancel;
    // spinResult_ is written on the spin thread and is read only after spin_ has been joined.
    spin_ = std::thread([this, c = c] { spinResult_ = node_->Spin(c); });
  }
  bool readerMatched() {
    dds_subscription_matched_status_t st;
    // This is the reader's view of the match. It requires exactly one writer, and a nonzero return
    // from the status call counts as not matched.
    return dds_get_subscription_matched_status(sub_->Reader(), &st) == 0 && st.current_count == 1;
  }
  size_t received() {
    std::lock_guard<std::mutex> g(mu_);
    // Errors count as received, so waits end on a failed take as well as on a message.
    return got_.size() + errors_.size();
  }

  // A publisher on "/camera" in a context of its own, matched with the
  // subscription.
  struct Camera {
    std::shared_ptr<ros2::Context> ctx;
    std::shared_ptr<ros2::Node> node;
    std::shared_ptr<ros2::Publisher> pub;
  };
  // A separate context makes the publisher a different participant from the subscription. Because
  // it uses ASSERTs inside a void function, callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void makeCamera(const std::string& ns, Camera& out) {
    auto ctx = ros2::Context::New({}, domain_);
    ASSERT_TRUE(ctx.ok());
    auto node = ros2::Node::New(*ctx, "cam", ns);
    ASSERT_TRUE(node.ok());
    // The absolute "/camera" ignores the node's namespace, so it meets the subscription's
    // "camera", which expands to "/camera" in "/".
    auto pub = (*node)->NewPublisher("/camera", MultiCompressedType(), ros2::QosProfile{});
    ASSERT_TRUE(pub.ok());
    out = {*ctx, *node, *pub};
    // Both sides must see the match before publishing; with volatile durability, a sample written
    // before matching is not delivered to this reader.
    ASSERT_TRUE(eventually([&] { return out.pub->MatchedSubscriptions() == 1 && readerMatched(); }));
  }

  int domain_ = 0;
  std::shared_ptr<ros2::Context> ctx_;
  std::shared_ptr<ros2::Node> node_;
  std::shared_ptr<ros2::Subscription> sub_;
  std::mutex mu_;
  std::vector<MultiCompressed> got_;
  std::vector<std::string> errors_;
  std::thread spin_;
  common::CancelFunc cancel_;
  common::Error spinResult_;
};

TEST_F(Dds, EveryFieldArrivesIntactAndInOrder) {
  EXPECT_EQ(sub_->TopicName(), "/camera");
  spin();
  Camera camera;
  ASSERT_NO_FATAL_FAILURE(makeCamera("/robot", camera));
  MultiCompressed m = fullMessage();
  MultiCompressed second;  // all empty
  // Publish returns an error that is false on success. A reliable keep-last-10 pair delivers both
  // messages in order, so got_[0] is the full message.
  ASSERT_FALSE(camera.pub->Publish(m));
  ASSERT_FALSE(camera.pub->Publish(second));
  ASSERT_TRUE(eventually([&] { return received() == 2; }));
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_TRUE(errors_.empty());
  expectSame(got_[0], m);
  expectSame(got_[1], second);
}

// A writer that leaves (or disposes) leaves a notice without a message in
// the reader; that is no reason to run the callback, whose take would fail.
TEST_F(Dds, AWriterLeavingRunsNoCallback) {
  spin();
  // A single publishing node creates and destroys a publisher twice. The received count is
  // cumulative, so round r waits for r+1 callbacks.
  auto pctx = ros2::Context::New({}, domain_);
  ASSERT_TRUE(pctx.ok());
  auto pnode = ros2::Node::New(*pctx, "cam", "/");
  for (int round = 0; round < 2; round++) {
    auto pub = (*pnode)->NewPublisher("camera", MultiCompressedType(), ros2::QosProfile{});
    ASSERT_TRUE(pub.ok());
    ASSERT_TRUE(eventually([&] { return (*pub)->MatchedSubscriptions() == 1 && readerMatched(); }));
    ASSERT_FALSE((*pub)->Publish(MultiCompressed()));
    ASSERT_TRUE(eventually([&, want = round + 1u] { return received() == want; }));
    // Dropping the publisher makes the writer leave. Waiting until the reader's match count falls
    // to 0 ensures that leave notice has been processed before the next round.
    pub->reset();
    ASSERT_TRUE(eventually([&] {
      dds_subscription_matched_status_t st;
      return dds_get_subscription_matched_status(sub_->Reader(), &st) == 0 && st.current_count == 0;
    }));
  }
  std::lock_guard<std::mutex> g(mu_);
  // Exactly two messages and no errors means neither departure triggered a callback whose take
  // would fail.
  EXPECT_EQ(got_.size(), 2u);
  EXPECT_TRUE(errors_.empty()) << errors_.at(0);
}

TEST_F(Dds, RosWireNames) {
  // A plain DDS writer of the C type on "rt/camera" reaches the subscription.
  spin();
  // A bare Cyclone participant, outside the ROS layer, uses the topic name with the "rt/" prefix
  // and the "pkg::msg::dds_::Type_" type name.
  dds_entity_t p = dds_create_participant(domain_, nullptr, nullptr);
  ASSERT_GT(p, 0);
  dds_entity_t t = dds_create_topic(p, &kelvanor_h26x_msgs_msg_dds__MultiCompressed__desc, "rt/camera", nullptr, nullptr);
  ASSERT_GT(t, 0);
  EXPECT_EQ(std::string(kelvanor_h26x_msgs_msg_dds__MultiCompressed__desc.m_typename),
            "kelvanor_h26x_msgs::msg::dds_::MultiCompressed_");
  dds_qos_t* q = ros2::ToDdsQos(ros2::QosProfile{});
  dds_entity_t w = dds_create_writer(p, t, q, nullptr);
  dds_delete_qos(q);
  ASSERT_GT(w, 0);
  ASSERT_TRUE(eventually([&] {
    dds_publication_matched_status_t st;
    return dds_get_publication_matched_status(w, &st) == 0 && st.current_count == 1;
  }));
  kelvanor_h26x_msgs_msg_dds__MultiCompressed_ c{};
  c.header.frame_id = const_cast<char*>("x");
  ASSERT_EQ(dds_write(w, &c), DDS_RETCODE_OK);
  ASSERT_TRUE(eventually([&] { return received() == 1; }));
  // Callbacks have stopped by now, since received() reached 1 and this writer sends nothing more.
  EXPECT_EQ(got_.at(0).header.frame_id, "x");

  // The participant says "enclave=/;" and announces /live_pull with its
  // reader on ros_discovery_info, transient-local, for late joiners.
  dds_entity_t br = dds_create_reader(p, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
  dds_guid_t ours;
  ASSERT_EQ(dds_get_guid(ctx_->Participant(), &ours), DDS_RETCODE_OK);
  bool sawUserData = false;
  ASSERT_TRUE(eventually([&] {
    void* samples[8] = {};
    dds_sample_info_t infos[8];
    int n = dds_read(br, samples, infos, 8, 8);
    for (int i = 0; i < n; i++) {
      auto* s = static_cast<dds_builtintopic_participant_t*>(samples[i]);
      void* ud = nullptr;
      size_t sz = 0;
      // Only valid samples whose key equals our context's participant GUID are considered, and
      // their user data must equal "enclave=/;" exactly.
      if (infos[i].valid_data && std::memcmp(&s->key, &ours, sizeof ours) == 0 && dds_qget_userdata(s->qos, &ud, &sz)) {
        sawUserData = std::string(static_cast<char*>(ud), sz) == "enclave=/;";
        dds_free(ud);
      }
    }
    // Null sample pointers make dds_read loan its buffers, and those loans are returned each poll.
    if (n > 0) dds_return_loan(br, samples, n);
    return sawUserData;
  }));

  // The discovery reader is transient-local with depth 1, so it receives the node's latest
  // announcement although it was created afterwards.
  dds_entity_t dt = dds_create_topic(p, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc, "ros_discovery_info",
                                     nullptr, nullptr);
  ros2::QosProfile dq;
  dq.depth = 1;
  dq.durability = ros2::DurabilityPolicy::TransientLocal;
  q = ros2::ToDdsQos(dq);
  dds_entity_t dr = dds_create_reader(p, dt, q, nullptr);
  dds_delete_qos(q);
  dds_guid_t readerGuid;
  ASSERT_EQ(dds_get_guid(sub_->Reader(), &readerGuid), DDS_RETCODE_OK);
  bool sawNode = false;
  ASSERT_TRUE(eventually([&] {
    void* samples[4] = {};
    dds_sample_info_t infos[4];
    int n = dds_take(dr, samples, infos, 4, 4);
    for (int i = 0; i < n; i++) {
      auto* s = static_cast<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_*>(samples[i]);
      // The 16-byte gid is compared with our participant GUID to skip announcements from other
      // participants, such as this test's own bare participant.
      if (!infos[i].valid_data || std::memcmp(s->gid.data, ours.v, 16) != 0) continue;
      for (uint32_t k = 0; k < s->node_entities_info_seq._length; k++) {
        auto& ni = s->node_entities_info_seq._buffer[k];
        // The node entry must list exactly one reader, and that reader's gid must be our
        // subscription's GUID.
        if (std::string(ni.node_name) == "live_pull" && std::string(ni.node_namespace) == "/" &&
            ni.reader_gid_seq._length == 1 && std::memcmp(ni.reader_gid_seq._buffer[0].data, readerGuid.v, 16) == 0)
          sawNode = true;
      }
    }
    if (n > 0) dds_return_loan(dr, samples, n);
    return sawNode;
  }));
  // Deleting the participant also deletes the topics, reader and writer created under it.
  dds_delete(p);
}

TEST_F(Dds, TakeWithNothingWaitingFails) {
  MultiCompressed m;
  // No publisher and no spin, so the reader is empty and the take must fail with this exact text.
  common::Error err = sub_->TakeMessage(m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "take failed: no message available");
}

bool within(const ros2::Bytes& b, std::span<const uint8_t> sample) {
  // An empty buffer never counts as inside the sample, so an image that lost its data cannot pass
  // as a view.
  return !b.empty() && b.data() >= sample.data() && b.data() + b.size() <= sample.data() + sample.size();
}

// A taken message's images are the received sample's own bytes, not copies,
// and they keep the sample (and the domain it came from) alive after the
// message, the subscription and the context have gone.
TEST_F(Dds, ImageBytesStayInTheTakenSample) {
  Camera camera;
  // The test never spins, so the sample stays in the reader until TakeMessage below takes it.
  ASSERT_NO_FATAL_FAILURE(makeCamera("/", camera));
  const MultiCompressed sent = fullMessage();
  ASSERT_FALSE(camera.pub->Publish(sent));
  std::span<const uint8_t> sample = ros2::ddstest::WaitForSampleBytes(sub_->Reader());
  ASSERT_FALSE(sample.empty());

  MultiCompressed m;
  ASSERT_FALSE(sub_->TakeMessage(m));
  expectSame(m, sent);
  for (const auto& im : m.h26x_images) EXPECT_TRUE(within(im.data, sample)) << "an image was copied";
  EXPECT_TRUE(within(m.original_images[0].data, sample));

  // A copy of the Bytes taken before the message, publisher, subscription, node and context are
  // all released.
  ros2::Bytes kept = m.h26x_images[2].data;
  m = MultiCompressed();
  camera = {};
  sub_.reset();
  node_.reset();
  ctx_.reset();
  // The kept bytes must still lie inside the sample's address range and still hold the sent
  // content.
  EXPECT_TRUE(within(kept, sample));
  EXPECT_EQ(kept, sent.h26x_images[2].data) << "the sample did not outlive its context";
}

TEST_F(Dds, SpinEndsWithItsCallContext) {
  auto [c, cancel] = common::WithTimeout(common::Background(), 100ms);
  // A 100 ms deadline ends Spin with ErrDeadlineExceeded, and an already-cancelled context ends it
  // with ErrCanceled.
  EXPECT_EQ(node_->Spin(c), common::ErrDeadlineExceeded());
  auto [done, cancelDone] = common::WithCancel(common::Background());
  cancelDone();
  EXPECT_EQ(node_->Spin(done), common::ErrCanceled());
  spin();
  // Cancelling the context passed by spin() must also end a Spin running on another thread.
  cancel_();
  spin_.join();
  EXPECT_EQ(spinResult_, common::ErrCanceled());
}

TEST_F(Dds, SubscriptionQosAndFailures) {
  struct Case {
    ros2::QosProfile qos;
    dds_history_kind_t history;
    int32_t depth;
    dds_reliability_kind_t reliability;
    dds_durability_kind_t durability;
  };
  ros2::QosProfile keepAll;
  keepAll.history = ros2::HistoryPolicy::KeepAll;
  keepAll.reliability = ros2::ReliabilityPolicy::BestEffort;
  keepAll.durability = ros2::DurabilityPolicy::TransientLocal;
  // The default profile maps to keep-last 10, reliable and volatile. The keep-all depth of -1 is
  // never compared, because depth is checked only for keep-last.
  Case cases[] = {
      {ros2::QosProfile{}, DDS_HISTORY_KEEP_LAST, 10, DDS_RELIABILITY_RELIABLE, DDS_DURABILITY_VOLATILE},
      {keepAll, DDS_HISTORY_KEEP_ALL, -1, DDS_RELIABILITY_BEST_EFFORT, DDS_DURABILITY_TRANSIENT_LOCAL},
  };
  for (const auto& c : cases) {
    dds_qos_t* q = ros2::ToDdsQos(c.qos);
    dds_history_kind_t h;
    int32_t depth;
    dds_reliability_kind_t r;
    dds_duration_t blocking;
    dds_durability_kind_t d;
    ASSERT_TRUE(dds_qget_history(q, &h, &depth));
    ASSERT_TRUE(dds_qget_reliability(q, &r, &blocking));
    ASSERT_TRUE(dds_qget_durability(q, &d));
    EXPECT_EQ(h, c.history);
    if (c.history == DDS_HISTORY_KEEP_LAST) {
      EXPECT_EQ(depth, c.depth);
    }
    EXPECT_EQ(r, c.reliability);
    EXPECT_EQ(d, c.durability);
    dds_delete_qos(q);
  }
  ros2::QosProfile deadline;
  deadline.deadline = 250ms;
  deadline.liveliness = ros2::LivelinessPolicy::Automatic;
  dds_qos_t* q = ros2::ToDdsQos(deadline);
  dds_duration_t dl, lease;
  dds_liveliness_kind_t lk;
  ASSERT_TRUE(dds_qget_deadline(q, &dl));
  // 250 ms becomes 250,000,000 ns, and automatic liveliness with no lease duration maps to an
  // infinite lease.
  EXPECT_EQ(dl, 250000000);
  ASSERT_TRUE(dds_qget_liveliness(q, &lk, &lease));
  EXPECT_EQ(lk, DDS_LIVELINESS_AUTOMATIC);
  EXPECT_EQ(lease, DDS_INFINITY);
  dds_delete_qos(q);

  auto bad = node_->NewSubscription("bad topic", MultiCompressedType(), {}, [](ros2::Subscription&) {});
  ASSERT_FALSE(bad.ok());
  // rfind(..., 0) == 0 tests that the error starts with this prefix.
  EXPECT_EQ(bad.error().text().rfind("topic name is invalid: topic name must not contain characters", 0), 0u)
      << bad.error().text();
}

TEST(Context, RefusedDomainIsTheError) {
  ros2::ddstest::UseLoopback();
  // The error is expected to name domain 233, one above kMaxDomainId, so kMaxDomainId here is 232.
  auto refused = ros2::Context::New({}, ros2::kMaxDomainId + 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("domain 233"), std::string::npos) << refused.error().text();
  // A null context is refused when the node is created.
  auto node = ros2::Node::New(nullptr, "n", "/");
  EXPECT_FALSE(node.ok());
}

TEST(Context, AppliesTheLogLevel) {
  ros2::ddstest::ExclusiveDomain();
  auto ctx = ros2::Context::New(*ros2::ParseArgs({"--ros-args", "--log-level", "WARN", "--log-level", "rmw:=error"}),
                                ros2::ddstest::ExclusiveDomain());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ros2::logging::DefaultSeverity(), ros2::logging::Severity::Warn);
  EXPECT_EQ(ros2::logging::LoggerSeverity("rmw"), ros2::logging::Severity::Error);
  EXPECT_EQ(ros2::logging::LoggerSeverity("rcl"), ros2::logging::Severity::Warn);
  // Log severities are process-wide, so the defaults are restored for the tests that run after
  // this one.
  ros2::logging::SetDefaultSeverity(ros2::logging::Severity::Info);
  ros2::logging::SetLoggerSeverity("rmw", ros2::logging::Severity::Unset);
}

// ---- decoding ----

// Serialized bytes as a Cyclone writer sends them, taken raw off a reader.
std::vector<uint8_t> serialized(int domain, const MultiCompressed& m) {
  // Writes one message through a private participant whose reader and writer share a topic, then
  // takes it as serialized CDR and copies those bytes out. If nothing arrives, the result is
  // empty, which callers' size checks or decodes then catch.
  dds_entity_t p = dds_create_participant(domain, nullptr, nullptr);
  dds_entity_t t = dds_create_topic(p, MultiCompressedType().descriptor, "raw", nullptr, nullptr);
  dds_qos_t* q = ros2::ToDdsQos(ros2::QosProfile{});
  dds_entity_t r = dds_create_reader(p, t, q, nullptr);
  dds_entity_t w = dds_create_writer(p, t, q, nullptr);
  dds_delete_qos(q);
  EXPECT_FALSE(MultiCompressedType().write(w, m));
  std::vector<uint8_t> out;
  eventually([&] {
    struct ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    if (dds_takecdr(r, &sd, 1, &info, DDS_ANY_STATE) != 1) return false;
    out.resize(ddsi_serdata_size(sd));
    ddsi_serdata_to_ser(sd, 0, out.size(), out.data());
    ddsi_serdata_unref(sd);
    return true;
  });
  dds_delete(p);
  return out;
}

// Decoding as a take does: image fields become views into bytes that a
// keeper (here the vector itself) keeps alive.
common::Error decodeShared(const std::vector<uint8_t>& bytes, size_t size, MultiCompressed& out) {
  // The bytes are copied into a shared vector so that views point into the copy. size may be
  // smaller than the vector to cut the input short.
  auto kept = std::make_shared<const std::vector<uint8_t>>(bytes);
  return MultiCompressedType().decode(kept->data(), size, out, kept);
}

TEST(Decode, EveryTruncationIsAnErrorNotACrash) {
  int domain = ros2::ddstest::ExclusiveDomain();
  MultiCompressed m = fullMessage();
  // Images are cut to 20 bytes, keeping the sample small enough that decoding every shorter prefix
  // stays quick.
  for (auto& im : m.h26x_images) im.data = std::vector<uint8_t>(im.data.begin(), im.data.begin() + 20);
  std::vector<uint8_t> bytes = serialized(domain, m);
  ASSERT_GT(bytes.size(), 100u);
  // Encapsulation 0x0001 is little-endian plain CDR.
  ASSERT_EQ(bytes[1], 0x01) << "plain CDR, little-endian";
  MultiCompressed whole, shared;
  ASSERT_FALSE(MultiCompressedType().decode(bytes.data(), bytes.size(), whole, nullptr));
  expectSame(whole, m);
  ASSERT_FALSE(decodeShared(bytes, bytes.size(), shared));
  expectSame(shared, m);
  // The last bytes may be padding; anything shorter than the payload fails.
  size_t payloadEnd = bytes.size() - (bytes[3] & 3);
  // Every prefix, from empty to one byte short of the payload, must fail in both copying and
  // viewing decoders.
  for (size_t n = 0; n < payloadEnd; n++) {
    MultiCompressed cut, cutShared;
    EXPECT_TRUE(MultiCompressedType().decode(bytes.data(), n, cut, nullptr)) << "length " << n;
    EXPECT_TRUE(decodeShared(bytes, n, cutShared)) << "length " << n;
  }
  // A sequence length far beyond the message fails before allocating.
  std::vector<uint8_t> huge = bytes;
  // 4 + 8 + 4 + 12 = 28 is where the h26x_images count starts, already 4-aligned, right after
  // "camera_link" with its NUL.
  size_t lenAt = 4 + 8 + 4 + 12;  // encapsulation, stamp, frame_id "camera_link"+NUL
  huge[lenAt] = huge[lenAt + 1] = huge[lenAt + 2] = huge[lenAt + 3] = 0xff;
  MultiCompressed bad;
  common::Error err = MultiCompressedType().decode(huge.data(), huge.size(), bad, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "malformed message: sequence longer than the message");
}

TEST(Decode, BigEndianAndUnknownEncapsulations) {
  // header {sec 1, nanosec 2, frame_id "a"}, one image with count 5,
  // height 6, width 7, encoding "", data {0xAB}, no original images.
  const uint8_t be[] = {
      0x00, 0x00, 0x00, 0x00,                          // CDR_BE
      0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 'a', 0, 0, 0,  // header (padded)
      0, 0, 0, 1,                                      // h26x_images: 1
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // header[], topic_name[], is_vaild[]
      0, 0, 0, 0, 0, 0, 0, 5,                          // count (offset 32, aligned)
      0, 0, 0, 6, 0, 0, 0, 7,                          // height, width
      0, 0, 0, 1, 0,                                   // encoding ""
      1, 0, 0,                                         // is_bigendian, padding
      0, 0, 0, 9,                                      // step
      0, 0, 0, 1, 0xAB,                                // data
      0, 0, 0,                                         // padding
      0, 0, 0, 0,                                      // original_images: 0
  };
  MultiCompressed m;
  // Alignment counts from after the 4-byte encapsulation, so the 8-byte count at offset 32 needs
  // no padding.
  common::Error err = MultiCompressedType().decode(be, sizeof be, m, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m.header.stamp.sec, 1);
  EXPECT_EQ(m.header.frame_id, "a");
  ASSERT_EQ(m.h26x_images.size(), 1u);
  EXPECT_EQ(m.h26x_images[0].count, 5u);
  EXPECT_EQ(m.h26x_images[0].height, 6u);
  EXPECT_EQ(m.h26x_images[0].width, 7u);
  EXPECT_EQ(m.h26x_images[0].step, 9u);
  EXPECT_EQ(m.h26x_images[0].data, std::vector<uint8_t>{0xAB});

  // Encapsulation 0x0003 is refused, and the error reports the value in hex.
  const uint8_t pl[] = {0x00, 0x03, 0, 0, 0, 0, 0, 0};
  err = MultiCompressedType().decode(pl, sizeof pl, m, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unsupported encapsulation 0x0003");
}

// A length that announces more than the sample holds is refused where it is
// read, whether the images would be copied or viewed: nothing is allocated
// for it and no view reaches past the sample.
TEST(Decode, AnnouncedLengthsBeyondTheSampleAreRefusedBeforeAllocating) {
  // header {1, 2, "a"}, one image {count 5, height 6, width 7, encoding "",
  // is_bigendian 1, step 9, data {0xAB, 0xCD}}, no original images.
  const std::vector<uint8_t> sample = {
      0x00, 0x01, 0x00, 0x00,                            // CDR_LE
      1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0,  // header (padded)
      1, 0, 0, 0,                                        // h26x_images: 1 (offset 20)
      0, 0, 0, 0,                                        // header[] (offset 24)
      0, 0, 0, 0, 0, 0, 0, 0,                            // topic_name[], is_vaild[]
      5, 0, 0, 0, 0, 0, 0, 0,                            // count
      6, 0, 0, 0, 7, 0, 0, 0,                            // height, width
      1, 0, 0, 0, 0,                                     // encoding "" (offset 52)
      1, 0, 0,                                           // is_bigendian, padding
      9, 0, 0, 0,                                        // step
      2, 0, 0, 0, 0xAB, 0xCD,                            // data (offset 64)
      0, 0,                                              // padding
      0, 0, 0, 0,                                        // original_images: 0
  };
  // The untampered sample must decode in both modes before any byte of it is patched.
  for (bool shared : {false, true}) {
    MultiCompressed intact;
    common::Error err = shared ? decodeShared(sample, sample.size(), intact)
                               : MultiCompressedType().decode(sample.data(), sample.size(), intact, nullptr);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(intact.h26x_images.size(), 1u);
    EXPECT_EQ(intact.h26x_images[0].data, (std::vector<uint8_t>{0xAB, 0xCD}));
  }

  const std::string longer = "malformed message: sequence longer than the message";
  const std::string truncated = "malformed message: truncated";
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    const std::string& error;
  } cases[] = {
      {"image count", 20, 0xFFFFFFF0u, longer},
      {"header count", 24, 0x10000000u, longer},
      {"encoding length", 52, 0xFFFFFFF0u, truncated},
      {"data length", 64, 0xFFFFFFF0u, longer},
      {"data length one past the end", 64, 9, longer},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = sample;
    std::memcpy(bad.data() + c.at, &c.value, 4);  // little-endian host, as the sample
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (shared ? ", viewed" : ", copied"));
      MultiCompressed m;
      common::Error err = shared ? decodeShared(bad, bad.size(), m)
                                 : MultiCompressedType().decode(bad.data(), bad.size(), m, nullptr);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.error);
      // At most the one real image may have been reserved, and no header or data storage may exist
      // for the refused lengths.
      EXPECT_LE(m.h26x_images.capacity(), 1u);
      for (const auto& im : m.h26x_images) {
        EXPECT_EQ(im.header.capacity(), 0u);
        EXPECT_TRUE(im.data.empty());
      }
    }
  }
}

// Views keep their whole sample alive: images that are the smaller part of
// it (beside large original images) get bytes of their own instead.
TEST(Decode, ImagesViewTheirSampleUnlessItIsMostlyOtherData) {
  int domain = ros2::ddstest::ExclusiveDomain();
  struct Case {
    size_t imageBytes, originalBytes;
    bool viewed;
  } cases[] = {{3000, 0, true}, {3000, 2000, true}, {3000, 4000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.imageBytes) + " image bytes, " + std::to_string(c.originalBytes) + " original");
    MultiCompressed sent;
    for (int i = 0; i < 3; i++) sent.h26x_images.push_back(ros2::ddstest::SampleImage(i, c.imageBytes / 3));
    sent.original_images.resize(1);
    sent.original_images[0].data = std::vector<uint8_t>(c.originalBytes, 0x11);
    auto bytes = std::make_shared<const std::vector<uint8_t>>(serialized(domain, sent));
    MultiCompressed m;
    // Passing the shared vector as keeper lets images point into it, so within() tests each image
    // against the vector's own range.
    ASSERT_FALSE(MultiCompressedType().decode(bytes->data(), bytes->size(), m, bytes));
    expectSame(m, sent);
    for (const auto& im : m.h26x_images) EXPECT_EQ(within(im.data, *bytes), c.viewed);
  }
}

}  // namespace
