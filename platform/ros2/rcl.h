// A small ROS 2 client layer over Cyclone DDS: context, node, subscription,
// publisher and spinning, speaking ROS 2 Humble's wire conventions so that
// the robot's ROS 2 nodes and tools see us as one of theirs.
//
// - A `Context` is one DDS participant on the ROS domain (user data
//   "enclave=/;"); it applies the parsed log levels and announces its nodes
//   on "ros_discovery_info" (reliable, transient-local, keep last 1), which
//   is how `ros2 node list` finds them.
// - A `Node` has a name and a namespace, owns its subscriptions and
//   publishers and is spun by `Spin`, which waits on a DDS wait set and runs
//   the callbacks of ready subscriptions on the calling thread until the
//   call context ends.
// - Topics are DDS topics named "rt" + the fully qualified ROS name, typed by
//   the message's DDS type ("pkg::msg::dds_::Type_").
//
// Ownership: nodes keep their context alive, subscriptions and publishers
// their node, the image bytes of a taken message their sample and context.
// Creating entities is thread-safe; a subscription's callback runs only on
// the thread that spins its node, one message at a time.
#pragma once

#include <dds/dds.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/ros2/arguments.h"
#include "platform/ros2/messages.h"

namespace ros2 {

enum class ClockType { Uninitialized = 0, RosTime = 1, SystemTime = 2, SteadyTime = 3 };

// Quality of service in rmw's numbering (0 always means "system default").
enum class HistoryPolicy { SystemDefault = 0, KeepLast = 1, KeepAll = 2 };
enum class ReliabilityPolicy { SystemDefault = 0, Reliable = 1, BestEffort = 2 };
enum class DurabilityPolicy { SystemDefault = 0, TransientLocal = 1, Volatile = 2 };
enum class LivelinessPolicy { SystemDefault = 0, Automatic = 1, ManualByNode = 2, ManualByTopic = 3 };

struct QosProfile {
  HistoryPolicy history = HistoryPolicy::KeepLast;
  int depth = 10;
  ReliabilityPolicy reliability = ReliabilityPolicy::Reliable;
  DurabilityPolicy durability = DurabilityPolicy::Volatile;
  std::chrono::nanoseconds deadline{0};                  // 0: unspecified
  std::chrono::nanoseconds lifespan{0};                  // 0: unspecified
  LivelinessPolicy liveliness = LivelinessPolicy::SystemDefault;
  std::chrono::nanoseconds livelinessLeaseDuration{0};   // 0: unspecified
  bool avoidRosNamespaceConventions = false;
};

// The DDS QoS for `q`; the caller deletes it with dds_delete_qos.
dds_qos_t* ToDdsQos(const QosProfile& q);

// The DDS domain ids Cyclone accepts: its port mapping ends at 232.
constexpr int kMaxDomainId = 232;

class Node;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Joins `domainId` with the parsed arguments; the log levels of `args`
  // take effect. A domain the middleware refuses is the error.
  static common::Result<std::shared_ptr<Context>> New(const Arguments& args, int domainId,
                                                      ClockType clock = ClockType::RosTime);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  int DomainId() const { return domainId_; }
  ClockType Clock() const { return clock_; }
  const Arguments& Args() const { return args_; }
  dds_entity_t Participant() const { return participant_; }

 private:
  friend class Node;
  friend class Subscription;
  friend class Publisher;
  Context(Arguments args, int domainId, ClockType clock);
  // Topics are shared by every reader and writer of one name in the context.
  common::Result<dds_entity_t> topic(const std::string& ddsName, const MessageType& type);
  // Publishes this participant's node graph on "ros_discovery_info".
  void announce();

  const Arguments args_;
  const int domainId_;
  const ClockType clock_;
  dds_entity_t participant_ = 0;
  dds_entity_t discoveryWriter_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, dds_entity_t>> topics_;
  std::vector<std::weak_ptr<Node>> nodes_;
};

class Subscription;
class Publisher;

class Node : public std::enable_shared_from_this<Node> {
 public:
  static common::Result<std::shared_ptr<Node>> New(const std::shared_ptr<Context>& ctx, const std::string& name,
                                                   const std::string& ns);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Namespace() const { return ns_; }
  std::string FullyQualifiedName() const;
  const std::shared_ptr<Context>& GetContext() const { return ctx_; }

  using Callback = std::function<void(Subscription&)>;
  common::Result<std::shared_ptr<Subscription>> NewSubscription(const std::string& topic, const MessageType& type,
                                                                const QosProfile& qos, Callback callback);
  common::Result<std::shared_ptr<Publisher>> NewPublisher(const std::string& topic, const MessageType& type,
                                                          const QosProfile& qos);

  // Runs ready callbacks on this thread until `ctx` ends (its error is the
  // result) or waiting fails. One spinner per node at a time.
  common::Error Spin(const common::ContextPtr& ctx);

 private:
  friend class Context;
  friend class Subscription;
  friend class Publisher;
  Node(std::shared_ptr<Context> ctx, std::string name, std::string ns);
  common::Result<std::string> ddsTopicName(const std::string& topic, const QosProfile& qos) const;
  void entitiesChanged();

  const std::shared_ptr<Context> ctx_;
  const std::string name_;
  const std::string ns_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subscriptions_;
  std::vector<std::weak_ptr<Publisher>> publishers_;
  std::atomic<uint64_t> generation_{0};
  dds_entity_t changed_ = 0;  // guard condition: the subscription set changed
};

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::string& TopicName() const { return topic_; }  // fully qualified ROS name
  const MessageType& Type() const { return type_; }
  const std::shared_ptr<Node>& GetNode() const { return node_; }
  dds_entity_t Reader() const { return reader_; }

  // Takes the oldest message into `msg` (made by the type's `make`). An
  // error when none is waiting or the received bytes do not decode. Image
  // bytes are not copied: they are views into the taken sample, which (with
  // this subscription's context) lives as long as any of them.
  common::Error TakeMessage(Message& msg);

 private:
  friend class Node;
  Subscription(std::shared_ptr<Node> node, std::string topic, const MessageType& type, Node::Callback cb);
  // Drops the instance-state notices (a writer gone, an instance disposed)
  // ahead of the oldest message; true when a message is then waiting.
  bool skipToMessage();

  const std::shared_ptr<Node> node_;
  const std::string topic_;
  const MessageType& type_;
  const Node::Callback callback_;
  dds_entity_t reader_ = 0;
  dds_entity_t readCondition_ = 0;
};

class Publisher {
 public:
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const std::string& TopicName() const { return topic_; }
  common::Error Publish(const Message& msg);
  // Number of subscriptions currently matched (for tools that wait for a reader).
  int MatchedSubscriptions() const;
  dds_entity_t writer() const { return writer_; }

 private:
  friend class Node;
  Publisher(std::shared_ptr<Node> node, std::string topic, const MessageType& type);

  const std::shared_ptr<Node> node_;
  const std::string topic_;
  const MessageType& type_;
  dds_entity_t writer_ = 0;
};

}  // namespace ros2
