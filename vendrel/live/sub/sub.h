// Camera frame subscription: the ROS 2 step of the start-up.
//
// `StartSub` joins the ROS 2 graph as "live_pull" in "/", subscribes to the
// configured `LiveTopic` with the camera's `MultiCompressed` type and spins
// the node on a task of its own for the life of the process. Every message
// is taken as it arrives; while the relay streams, each image of the message
// becomes one frame record on the current relay record's frame queue, its
// bytes moved, not copied. A full queue holds the spin task (back-pressure)
// until the streamer makes room or the stream ends.
//
// Set-up failures stop the process (panic-level log line). The callback runs
// only on the spin task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/ros2/rcl.h"
#include "vendrel/live/pull/frame.h"

namespace sub {

// The ROS 2 step of the start-up: context, node and subscription on the
// configured `LiveTopic`, then the spin task. Returns once the spin task
// runs; never returns on a set-up failure.
void StartSub();

// The context: domain from ROS_DOMAIN_ID, ROS time, "--ros-args --log-level INFO".
common::Result<std::shared_ptr<ros2::Context>> newDefaultRCLContext();

// Parses ROS 2 arguments; stops the process when they do not parse.
ros2::Arguments parseArgsMust(const std::vector<std::string>& args);

// Makes the subscription (only that, whatever the name says) on `node` with
// exactly the quality-of-service values given, in rmw's numbering.
common::Result<std::shared_ptr<ros2::Subscription>> newContextWithSubscriber(
    const std::shared_ptr<ros2::Node>& node, const std::string& topic, const ros2::MessageType& msgType,
    ros2::Node::Callback callback, int history, int depth, int reliability, int durability, int64_t deadline,
    int64_t lifespan, int liveliness, int64_t livelinessLeaseDuration, bool avoidRosNamespaceConventions);

// The subscription callback: takes one message, then queues its images
// while the relay streams.
void cloudLiveCallback(ros2::Subscription& subscription);

// Makes an empty message of `msgType` and takes one message into it. A fault
// while making or taking is logged and gives no message and no error.
std::pair<std::unique_ptr<ros2::Message>, common::Error> getSubMsg(ros2::Subscription& subscription,
                                                                  const ros2::MessageType& msgType);

// ROS_DOMAIN_ID read as a decimal of at most 8 bits: empty or not a number
// gives 0, anything above 255 gives 255.
uint8_t parseDomainID(std::string_view text);

// The frame record of one image; its bytes are moved out of `image`.
pull::liveData toLiveData(ros2::kelvanor_h26x_msgs::MultiImage&& image);

}  // namespace sub
