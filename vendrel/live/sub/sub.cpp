/*
 * Joins ROS 2 with a context, node and subscription for camera frames, and hands each image to the
 * relay's current stream. StartSub runs the set-up once: newDefaultRCLContext takes its domain
 * from parseDomainID, newContextWithSubscriber builds the quality-of-service profile, and a
 * detached thread spins the node. On each message the spin thread calls cloudLiveCallback. That
 * callback takes the message through getSubMsg, turns each image into a frame record with
 * toLiveData, and posts it while the current record streams. Any set-up failure goes to a
 * panic-level log line.
 */
#include "vendrel/live/sub/sub.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "robot-libs/log/log.h"
#include "vendrel/conf/conf.h"
#include "vendrel/live/pull/pull.h"

namespace sub {

namespace {
using ros2::kelvanor_h26x_msgs::MultiCompressed;
using ros2::kelvanor_h26x_msgs::MultiCompressedType;

// Turns the int64 nanosecond counts of the quality-of-service settings into durations; StartSub
// passes 0 for all of them.
std::chrono::nanoseconds ns(int64_t v) { return std::chrono::nanoseconds(v); }
}  // namespace

// Digits accumulate one at a time, and any non-digit returns 0 at once, even after valid digits
// ("12a" gives 0). The clamp stops the loop as soon as the value exceeds 255: "300" goes 3, 30,
// 300 and returns 255. Because of that early return, a long string cannot overflow `value`.
uint8_t parseDomainID(std::string_view text) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return 255;
  }
  return static_cast<uint8_t>(value);
}

// value() is reached only when parsing succeeded; otherwise Panicf ends the process.
ros2::Arguments parseArgsMust(const std::vector<std::string>& args) {
  auto parsed = ros2::ParseArgs(args);
  if (!parsed.ok()) rlog::Panicf("ErrorCode: %d, failed to parse args: %v", conf::ErrorCodeInitFailed, parsed.error());
  return std::move(parsed).value();
}

// An unset ROS_DOMAIN_ID is read as an empty string, which gives domain 0.
common::Result<std::shared_ptr<ros2::Context>> newDefaultRCLContext() {
  const char* env = std::getenv("ROS_DOMAIN_ID");
  const int domainId = parseDomainID(env ? env : "");
  const ros2::ClockType clockType = ros2::ClockType::RosTime;
  ros2::Arguments args = parseArgsMust({"--ros-args", "--log-level", "INFO"});
  return ros2::Context::New(args, domainId, clockType);
}

common::Result<std::shared_ptr<ros2::Subscription>> newContextWithSubscriber(
    const std::shared_ptr<ros2::Node>& node, const std::string& topic, const ros2::MessageType& msgType,
    ros2::Node::Callback callback, int history, int depth, int reliability, int durability, int64_t deadline,
    int64_t lifespan, int liveliness, int64_t livelinessLeaseDuration, bool avoidRosNamespaceConventions) {
  // Each integer is cast straight into its policy enum with no range check, so callers must pass
  // the middleware's own numeric codes.
  ros2::QosProfile qos;
  qos.history = static_cast<ros2::HistoryPolicy>(history);
  qos.depth = depth;
  qos.reliability = static_cast<ros2::ReliabilityPolicy>(reliability);
  qos.durability = static_cast<ros2::DurabilityPolicy>(durability);
  qos.deadline = ns(deadline);
  qos.lifespan = ns(lifespan);
  qos.liveliness = static_cast<ros2::LivelinessPolicy>(liveliness);
  qos.livelinessLeaseDuration = ns(livelinessLeaseDuration);
  qos.avoidRosNamespaceConventions = avoidRosNamespaceConventions;
  return node->NewSubscription(topic, msgType, qos, std::move(callback));
}

std::pair<std::unique_ptr<ros2::Message>, common::Error> getSubMsg(ros2::Subscription& subscription,
                                                                  const ros2::MessageType& msgType) {
  // Exceptions from making or taking the message are caught and logged. Control then falls through
  // to return a null message with an empty error.
  try {
    std::unique_ptr<ros2::Message> msg = msgType.make();
    common::Error err = subscription.TakeMessage(*msg);
    return {std::move(msg), err};
  } catch (const std::exception& e) {
    rlog::Errorf("Recovered from panic: %v", e.what());
  } catch (...) {
    rlog::Errorf("Recovered from panic: %v", "unknown exception");
  }
  return {nullptr, common::Error()};
}

pull::liveData toLiveData(ros2::kelvanor_h26x_msgs::MultiImage&& image) {
  pull::liveData d;
  d.data = pull::FrameBytes(std::move(image.data));
  d.height = static_cast<int64_t>(image.height);
  d.width = static_cast<int64_t>(image.width);
  d.count = static_cast<int64_t>(image.count);  // the same 64 bits, read as signed
  return d;
}

void cloudLiveCallback(ros2::Subscription& subscription) {
  // Take first: a message is consumed even when it is then dropped.
  auto [msg, err] = getSubMsg(subscription, MultiCompressedType());
  std::shared_ptr<pull::liveStream> stream = pull::currentLiveStream();
  // Status is checked once per message. When the relay is not streaming, the message just taken is
  // discarded.
  if (stream->pullStatus() != pull::pullStreaming) return;
  if (err) {
    rlog::Errorf("[Cloud] get fsm sub msg error,err is %s", err);
    return;
  }
  // This null check covers both a null message after a caught exception and a message of some
  // other type.
  auto* m = dynamic_cast<MultiCompressed*>(msg.get());
  if (m == nullptr) return;
  for (auto& image : m->h26x_images) {
    // postFrame refuses once the record is replaced or leaves streaming, also
    // while it waits for room: the rest of the message is dropped then.
    if (!stream->isCurrent() || stream->pullStatus() != pull::pullStreaming) return;
    // A refused post ends the loop, so the remaining images of this message are dropped.
    if (!stream->postFrame(toLiveData(std::move(image)))) return;
  }
}

void StartSub() {
  const std::string& liveTopic = conf::globalConfig.RunConfig.Server.LiveTopic;
  auto ctx = newDefaultRCLContext();
  if (!ctx.ok()) rlog::Panicf("ErrorCode:  %v", ctx.error());
  auto node = ros2::Node::New(*ctx, "live_pull", "/");
  if (!node.ok()) rlog::Panicf("ErrorCode: %v", node.error());
  // The QoS integers are passed through unchanged into the profile; deadline, lifespan and lease
  // are all zero nanoseconds.
  auto subscription =
      newContextWithSubscriber(*node, liveTopic, MultiCompressedType(), cloudLiveCallback, 1, 10, 1, 2, 0, 0, 0, 0, false);
  if (!subscription.ok()) rlog::Panicf("ErrorCode: %v", subscription.error());
  // Made once and kept for the life of the process; the spin task owns them.
  std::thread([node = *node, subscription = *subscription] {
    (void)subscription;
    // The background context never ends, so Spin returns only when waiting
    // on the middleware fails; the start-up has succeeded by then and has
    // no report for it.
    (void)node->Spin(common::Background());
  }).detach();
}

}  // namespace sub
