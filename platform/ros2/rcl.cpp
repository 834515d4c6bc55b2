/*
 * Implements the client layer over Cyclone DDS. Context::New creates the participant and a
 * transient-local writer on ros_discovery_info. Node::New validates the names and registers a weak
 * pointer in the context. NewSubscription and NewPublisher expand the topic name, share one DDS
 * topic per name through Context::topic, create a reader or writer under the participant, and call
 * entitiesChanged. Creating the context, and creating or destroying a node, reader or writer,
 * republishes the node graph through announce. Spin rebuilds its wait set whenever the node's
 * generation counter moves, and TakeMessage decodes views that keep the sample alive through
 * HeldSample.
 */
#include "platform/ros2/rcl.h"

#include <dds/ddsi/ddsi_serdata.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/ros2/logging.h"
#include "platform/ros2/names.h"
#include "rmw_dds_common.h"

#if defined(__SANITIZE_THREAD__)
// Cyclone DDS is not built with the thread sanitizer: its own synchronisation
// (lock-free structures, deferred frees, socket buffers handed between its
// threads) is invisible to it and reads as races. Whatever links this layer
// gets these suppressions.
extern "C" const char* __tsan_default_suppressions() {
  // Each line is one sanitizer suppression in type:pattern form, and each one matches frames
  // inside libddsc.so.
  return "called_from_lib:libddsc.so\n"
         "race:libddsc.so\n"
         "mutex:libddsc.so\n";
}
#endif

namespace ros2 {
namespace {

// Produces "what: text". dds_strretcode turns the negative code that DDS calls return in place of
// an entity into its name.
common::Error ddsError(const char* what, dds_return_t rc) { return common::Errorf("%s: %s", what, dds_strretcode(rc)); }

// Zero or negative means unspecified and becomes DDS_INFINITY, so a lease of 0 ns gives an
// infinite lease, not one that expires at once.
dds_duration_t toDuration(std::chrono::nanoseconds d) { return d.count() > 0 ? d.count() : DDS_INFINITY; }

void setGid(rmw_dds_common_msg_dds__Gid_& gid, dds_entity_t entity) {
  // Zeroing the whole array first means that bytes past the GUID, and a failed dds_get_guid, leave
  // zeros.
  std::memset(gid.data, 0, sizeof gid.data);
  dds_guid_t guid;
  if (dds_get_guid(entity, &guid) == DDS_RETCODE_OK) std::memcpy(gid.data, guid.v, sizeof guid.v);
}

}  // namespace

// Only policies that are not SystemDefault are written into the QoS; any policy left unset keeps
// Cyclone's default for the reader or writer.
dds_qos_t* ToDdsQos(const QosProfile& q) {
  dds_qos_t* qos = dds_create_qos();
  switch (q.history) {
    // Keep-last needs at least one slot, so a depth of 0 or below is raised to 1; for example,
    // depth 0 gives keep last 1.
    case HistoryPolicy::KeepLast: dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, std::max(q.depth, 1)); break;
    case HistoryPolicy::KeepAll: dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED); break;
    default: break;
  }
  switch (q.reliability) {
    // The max blocking time bounds how long a reliable write may wait for room in the history;
    // here it has no limit.
    case ReliabilityPolicy::Reliable: dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY); break;
    // The blocking time only matters for reliable writers, so 0 is passed.
    case ReliabilityPolicy::BestEffort: dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0); break;
    default: break;
  }
  switch (q.durability) {
    case DurabilityPolicy::TransientLocal: dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL); break;
    case DurabilityPolicy::Volatile: dds_qset_durability(qos, DDS_DURABILITY_VOLATILE); break;
    default: break;
  }
  // Deadline and lifespan are set only when positive, since 0 stands for unspecified in
  // QosProfile.
  if (q.deadline.count() > 0) dds_qset_deadline(qos, q.deadline.count());
  if (q.lifespan.count() > 0) dds_qset_lifespan(qos, q.lifespan.count());
  switch (q.liveliness) {
    case LivelinessPolicy::Automatic:
      dds_qset_liveliness(qos, DDS_LIVELINESS_AUTOMATIC, toDuration(q.livelinessLeaseDuration));
      break;
    case LivelinessPolicy::ManualByNode:
      // All of a context's nodes share its one participant, so liveliness asserted per node maps
      // to liveliness per participant.
      dds_qset_liveliness(qos, DDS_LIVELINESS_MANUAL_BY_PARTICIPANT, toDuration(q.livelinessLeaseDuration));
      break;
    case LivelinessPolicy::ManualByTopic:
      dds_qset_liveliness(qos, DDS_LIVELINESS_MANUAL_BY_TOPIC, toDuration(q.livelinessLeaseDuration));
      break;
    default: break;
  }
  // Plain CDR, as ROS 2 publishers of every middleware send it.
  dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  // Exactly one representation is allowed: XCDR1.
  dds_qset_data_representation(qos, 1, &xcdr1);
  return qos;
}

// ---- Context ----------------------------------------------------------------

Context::Context(Arguments args, int domainId, ClockType clock)
    : args_(std::move(args)), domainId_(domainId), clock_(clock) {}

common::Result<std::shared_ptr<Context>> Context::New(const Arguments& args, int domainId, ClockType clock) {
  // Only negative ids are rejected here; an id that is too large fails in dds_create_participant
  // below.
  if (domainId < 0) return common::Errorf("invalid domain id %d", domainId);
  // The log levels take effect before the participant exists and stay set even if creation then
  // fails.
  if (args.defaultLogLevel) logging::SetDefaultSeverity(*args.defaultLogLevel);
  for (const auto& [name, level] : args.loggerLevels) logging::SetLoggerSeverity(name, level);

  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Context> ctx(new Context(args, domainId, clock));
  // Without an enclave argument this is "enclave=/;"; with "/robot" it becomes "enclave=/robot;".
  std::string userData = "enclave=" + args.enclave.value_or("/") + ";";
  dds_qos_t* qos = dds_create_qos();
  dds_qset_userdata(qos, userData.data(), userData.size());
  dds_entity_t p = dds_create_participant(static_cast<dds_domainid_t>(domainId), qos, nullptr);
  dds_delete_qos(qos);
  // On this and every later error, ctx is dropped; the destructor skips a participant_ of 0 and
  // deletes any participant that was already created.
  if (p < 0) return common::Errorf("failed to create participant in domain %d: %s", domainId, dds_strretcode(p));
  ctx->participant_ = p;

  // The discovery writer sends the generated C struct with dds_write, so only the type name and
  // descriptor are filled in.
  auto topic = ctx->topic("ros_discovery_info", MessageType{"rmw_dds_common/msg/ParticipantEntitiesInfo",
                                                            &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                                                            nullptr, nullptr, nullptr});
  if (!topic.ok()) return topic.error();
  // The default profile is reliable; keep last 1 plus transient-local lets a participant that
  // joins late receive the current graph.
  QosProfile dq;
  dq.depth = 1;
  dq.durability = DurabilityPolicy::TransientLocal;
  dds_qos_t* wq = ToDdsQos(dq);
  dds_entity_t w = dds_create_writer(p, *topic, wq, nullptr);
  dds_delete_qos(wq);
  if (w < 0) return ddsError("failed to create the ros_discovery_info writer", w);
  ctx->discoveryWriter_ = w;
  // Before this point announce returned at once, because discoveryWriter_ was still 0.
  ctx->announce();
  return ctx;
}

Context::~Context() {
  // Deleting the participant also deletes every topic, reader, writer and condition created under
  // it.
  if (participant_ > 0) dds_delete(participant_);
}

// Lookup is linear under mu_. The type only matters when the name is first created; later calls
// get the existing topic whatever type they pass.
common::Result<dds_entity_t> Context::topic(const std::string& ddsName, const MessageType& type) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [name, t] : topics_) {
    if (name == ddsName) return t;
  }
  dds_entity_t t = dds_create_topic(participant_, type.descriptor, ddsName.c_str(), nullptr, nullptr);
  if (t < 0) return common::Errorf("failed to create topic %s: %s", ddsName, dds_strretcode(t));
  topics_.emplace_back(ddsName, t);
  return t;
}

void Context::announce() {
  std::lock_guard<std::mutex> g(mu_);
  // This happens during Context::New, before the writer exists.
  if (discoveryWriter_ <= 0) return;
  rmw_dds_common_msg_dds__ParticipantEntitiesInfo_ info{};
  setGid(info.gid, participant_);

  struct NodeInfo {
    std::string ns, name;
    std::vector<rmw_dds_common_msg_dds__Gid_> readers, writers;
  };
  std::vector<NodeInfo> nodes;
  // Nodes that have already been destroyed are pruned, so the list does not grow with nodes that
  // come and go.
  nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [](const auto& w) { return w.expired(); }), nodes_.end());
  for (const auto& weak : nodes_) {
    auto node = weak.lock();
    // The lock fails once a node's last shared_ptr is gone, including while ~Node runs its own
    // announce, so the dying node is left out of the graph.
    if (!node) continue;
    NodeInfo ni{node->ns_, node->name_, {}, {}};
    // The lock order is the context mutex, then the node mutex. Node code releases its mutex
    // before entitiesChanged calls announce.
    std::lock_guard<std::mutex> ng(node->mu_);
    for (const auto& ws : node->subscriptions_) {
      // emplace_back returns the new element, which setGid fills in place.
      if (auto s = ws.lock()) setGid(ni.readers.emplace_back(), s->Reader());
    }
    for (const auto& wp : node->publishers_) {
      if (auto p = wp.lock()) setGid(ni.writers.emplace_back(), p->writer());
    }
    nodes.push_back(std::move(ni));
  }
  // These C structs point into nodes' vectors, so nodes must outlive dds_write below. A release
  // flag of false tells DDS not to free those buffers.
  std::vector<rmw_dds_common_msg_dds__NodeEntitiesInfo_> cnodes(nodes.size());
  for (size_t i = 0; i < nodes.size(); i++) {
    auto& c = cnodes[i];
    // Bounded strings (256) are arrays in the C mapping; names are shorter.
    std::snprintf(c.node_namespace, sizeof c.node_namespace, "%s", nodes[i].ns.c_str());
    std::snprintf(c.node_name, sizeof c.node_name, "%s", nodes[i].name.c_str());
    c.reader_gid_seq = {static_cast<uint32_t>(nodes[i].readers.size()), static_cast<uint32_t>(nodes[i].readers.size()),
                        nodes[i].readers.data(), false};
    c.writer_gid_seq = {static_cast<uint32_t>(nodes[i].writers.size()), static_cast<uint32_t>(nodes[i].writers.size()),
                        nodes[i].writers.data(), false};
  }
  info.node_entities_info_seq = {static_cast<uint32_t>(cnodes.size()), static_cast<uint32_t>(cnodes.size()),
                                 cnodes.data(), false};
  // announce has no error result, and it is called from constructors and destructors, so a failure
  // is only logged.
  dds_return_t rc = dds_write(discoveryWriter_, &info);
  if (rc != DDS_RETCODE_OK)
    logging::Log(logging::Severity::Warn, "rmw", std::string("failed to publish ros_discovery_info: ") + dds_strretcode(rc));
}

// ---- Node ---------------------------------------------------------------------

Node::Node(std::shared_ptr<Context> ctx, std::string name, std::string ns)
    : ctx_(std::move(ctx)), name_(std::move(name)), ns_(std::move(ns)) {}

common::Result<std::shared_ptr<Node>> Node::New(const std::shared_ptr<Context>& ctx, const std::string& name,
                                                const std::string& ns) {
  if (!ctx) return common::Error::New("context is nil");
  if (common::Error err = ValidateNodeName(name)) return common::Errorf("node name is invalid: %s", err);
  if (common::Error err = ValidateNamespace(ns)) return common::Errorf("node namespace is invalid: %s", err);
  std::shared_ptr<Node> node(new Node(ctx, name, ns));
  // Spin waits on this guard condition to learn of subscription changes.
  node->changed_ = dds_create_guardcondition(ctx->participant_);
  // The node is not registered yet; ~Node skips the negative handle and only re-announces.
  if (node->changed_ < 0) return ddsError("failed to create guard condition", node->changed_);
  {
    std::lock_guard<std::mutex> g(ctx->mu_);
    // The node is registered before announce so that the graph includes it.
    ctx->nodes_.push_back(node);
  }
  ctx->announce();
  return node;
}

Node::~Node() {
  // The node's weak pointer has already expired here, so the announce below drops it.
  if (changed_ > 0) dds_delete(changed_);
  ctx_->announce();
}

// Namespace "/" with name "cam" gives "/cam"; namespace "/robot" gives "/robot/cam".
std::string Node::FullyQualifiedName() const { return ns_ == "/" ? "/" + name_ : ns_ + "/" + name_; }

common::Result<std::string> Node::ddsTopicName(const std::string& topic, const QosProfile& qos) const {
  auto full = ExpandTopicName(topic, name_, ns_);
  if (!full.ok()) return common::Errorf("topic name is invalid: %s", full.error());
  // "camera" in namespace "/robot" expands to "/robot/camera", and the DDS name becomes
  // "rt/robot/camera" unless namespace conventions are avoided.
  return qos.avoidRosNamespaceConventions ? *full : "rt" + *full;
}

void Node::entitiesChanged() {
  // The generation is bumped before the guard is set. A spinner woken by the guard then reloads
  // the generation and is sure to see the change; in the other order it could take the guard, see
  // the old value, and wait on a stale set.
  generation_.fetch_add(1);
  dds_set_guardcondition(changed_, true);
  ctx_->announce();
}

common::Result<std::shared_ptr<Subscription>> Node::NewSubscription(const std::string& topic, const MessageType& type,
                                                                    const QosProfile& qos, Callback callback) {
  auto ddsName = ddsTopicName(topic, qos);
  if (!ddsName.ok()) return ddsName.error();
  auto t = ctx_->topic(*ddsName, type);
  if (!t.ok()) return t.error();
  // Dropping the two characters of "rt" gives the fully qualified ROS name back.
  std::string rosName = qos.avoidRosNamespaceConventions ? *ddsName : ddsName->substr(2);
  // shared_from_this requires the node to be owned by a shared_ptr, which Node::New guarantees.
  std::shared_ptr<Subscription> sub(new Subscription(shared_from_this(), rosName, type, std::move(callback)));
  dds_qos_t* q = ToDdsQos(qos);
  sub->reader_ = dds_create_reader(ctx_->participant_, *t, q, nullptr);
  dds_delete_qos(q);
  // On failure the half-built subscription is destroyed; its destructor skips negative handles and
  // calls entitiesChanged.
  if (sub->reader_ < 0) return ddsError("failed to create subscription", sub->reader_);
  // The condition fires for samples not yet read, including the data-less instance notices that
  // skipToMessage later discards.
  sub->readCondition_ =
      dds_create_readcondition(sub->reader_, DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ANY_INSTANCE_STATE);
  if (sub->readCondition_ < 0) return ddsError("failed to create read condition", sub->readCondition_);
  {
    std::lock_guard<std::mutex> g(mu_);
    // A subscription is registered only once its reader and condition both exist.
    subscriptions_.push_back(sub);
  }
  // This wakes a running Spin so that it attaches the new read condition.
  entitiesChanged();
  return sub;
}

common::Result<std::shared_ptr<Publisher>> Node::NewPublisher(const std::string& topic, const MessageType& type,
                                                              const QosProfile& qos) {
  auto ddsName = ddsTopicName(topic, qos);
  if (!ddsName.ok()) return ddsName.error();
  auto t = ctx_->topic(*ddsName, type);
  if (!t.ok()) return t.error();
  std::string rosName = qos.avoidRosNamespaceConventions ? *ddsName : ddsName->substr(2);
  std::shared_ptr<Publisher> pub(new Publisher(shared_from_this(), rosName, type));
  dds_qos_t* q = ToDdsQos(qos);
  pub->writer_ = dds_create_writer(ctx_->participant_, *t, q, nullptr);
  dds_delete_qos(q);
  if (pub->writer_ < 0) return ddsError("failed to create publisher", pub->writer_);
  {
    std::lock_guard<std::mutex> g(mu_);
    publishers_.push_back(pub);
  }
  entitiesChanged();
  return pub;
}

common::Error Node::Spin(const common::ContextPtr& ctx) {
  const dds_entity_t participant = ctx_->participant_;
  dds_entity_t ws = dds_create_waitset(participant);
  if (ws < 0) return ddsError("failed to create wait set", ws);
  dds_entity_t done = dds_create_guardcondition(participant);
  if (done < 0) {
    dds_delete(ws);
    return ddsError("failed to create guard condition", done);
  }
  // The callback sets the done guard, which wakes the wait below when the call context ends. If
  // registration is refused, the context's error is returned.
  auto reg = ctx->OnDone([done] { dds_set_guardcondition(done, true); });
  if (!reg) {
    dds_delete(done);
    dds_delete(ws);
    return ctx->Err();
  }
  // Attachment arguments: 0 the end of the call context, 1 a change in the
  // subscription set, 2+i the i-th attached subscription.
  // Also when a callback throws: unhook from the call context before the
  // guard condition goes.
  struct Cleanup {
    common::Context::Registration& reg;
    dds_entity_t ws, done;
    ~Cleanup() {
      // The registration is stopped before the guard is deleted, so the callback can never set a
      // deleted entity.
      reg.Stop();
      dds_delete(ws);
      dds_delete(done);
    }
  } cleanup{*reg, ws, done};
  dds_waitset_attach(ws, done, 0);
  dds_waitset_attach(ws, changed_, 1);

  std::vector<std::weak_ptr<Subscription>> attached;
  std::vector<dds_entity_t> attachedConditions;
  // The generation starts at 0, so starting at all ones forces the set to be built on the first
  // pass.
  uint64_t seen = ~uint64_t{0};
  std::vector<dds_attach_t> ready;
  common::Error result;
  while (!(result = ctx->Err())) {
    uint64_t gen = generation_.load();
    if (gen != seen) {
      seen = gen;
      // Attach values are positions, so removing a subscription would shift them; the whole set is
      // therefore detached and rebuilt.
      for (dds_entity_t c : attachedConditions) dds_waitset_detach(ws, c);
      attached.clear();
      attachedConditions.clear();
      std::lock_guard<std::mutex> g(mu_);
      subscriptions_.erase(
          std::remove_if(subscriptions_.begin(), subscriptions_.end(), [](const auto& w) { return w.expired(); }),
          subscriptions_.end());
      for (const auto& w : subscriptions_) {
        auto s = w.lock();
        if (!s) continue;
        // The third subscription attached gets attach value 4. A failed attach takes no index, so
        // indices stay dense.
        if (dds_waitset_attach(ws, s->readCondition_, static_cast<dds_attach_t>(2 + attached.size())) ==
            DDS_RETCODE_OK) {
          attached.push_back(s);
          attachedConditions.push_back(s->readCondition_);
        }
      }
      // One slot per attachment lets a single wait report every triggered condition.
      ready.resize(attached.size() + 2);
    }
    // The wait has no timeout; only the done guard, the changed guard or new samples end it.
    dds_return_t n = dds_waitset_wait(ws, ready.data(), ready.size(), DDS_INFINITY);
    if (n < 0) {
      result = ddsError("wait set failed", n);
      break;
    }
    // The bound on ready.size() guards against a count larger than the array.
    for (dds_return_t i = 0; i < n && i < static_cast<dds_return_t>(ready.size()); i++) {
      dds_attach_t a = ready[i];
      if (a == 0) continue;  // the loop test sees the context's end
      if (a == 1) {
        bool triggered;
        // Taking the guard resets it, which stops the wait from returning at once again. The
        // rebuild happens at the top of the loop through the generation.
        dds_take_guardcondition(changed_, &triggered);
        continue;
      }
      size_t idx = static_cast<size_t>(a - 2);
      // Stops dispatching as soon as the context ends in the middle of a batch.
      if (ctx->Err()) break;
      if (idx < attached.size()) {
        // The wait set also wakes for notices that carry no message: those
        // are no reason to run the callback.
        if (auto s = attached[idx].lock(); s && s->skipToMessage()) s->callback_(*s);
      }
    }
  }
  return result;
}

// ---- Subscription ----------------------------------------------------------

Subscription::Subscription(std::shared_ptr<Node> node, std::string topic, const MessageType& type, Node::Callback cb)
    : node_(std::move(node)), topic_(std::move(topic)), type_(type), callback_(std::move(cb)) {}

Subscription::~Subscription() {
  // The read condition belongs to the reader, so it is deleted first. entitiesChanged then makes
  // the spinner rebuild its set and the announce drop this reader.
  if (readCondition_ > 0) dds_delete(readCondition_);
  if (reader_ > 0) dds_delete(reader_);
  node_->entitiesChanged();
}

// Reading (not taking) marks a sample read, so the read condition fires again only for newer
// samples. Example: with a queue of [dispose notice, message], the notice is read, then taken; the
// message is read and true is returned with it still queued.
bool Subscription::skipToMessage() {
  for (;;) {
    struct ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    // Samples returned by readcdr and takecdr are referenced and must be unreferenced.
    if (dds_readcdr(reader_, &sd, 1, &info, DDS_ANY_STATE) != 1) return false;
    ddsi_serdata_unref(sd);
    if (info.valid_data) return true;
    if (dds_takecdr(reader_, &sd, 1, &info, DDS_ANY_STATE) != 1) return false;
    ddsi_serdata_unref(sd);
  }
}

namespace {

// A taken sample's serialized bytes, held for as long as views into them
// live. It keeps the context too: the middleware may hand a freed sample
// back to its domain, which must still exist then.
class HeldSample {
 public:
  // Asks for the whole serialized image, offset 0 to the sample's size, as one contiguous iovec.
  // held_ keeps its own reference until the destructor releases it.
  HeldSample(struct ddsi_serdata* sample, std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {
    held_ = ddsi_serdata_to_ser_ref(sample, 0, ddsi_serdata_size(sample), &ref_);
  }
  ~HeldSample() { ddsi_serdata_to_ser_unref(held_, &ref_); }
  HeldSample(const HeldSample&) = delete;
  HeldSample& operator=(const HeldSample&) = delete;

  const uint8_t* data() const { return static_cast<const uint8_t*>(ref_.iov_base); }
  size_t size() const { return ref_.iov_len; }

 private:
  // Keeps the domain alive until the sample's bytes are released.
  const std::shared_ptr<Context> ctx_;
  struct ddsi_serdata* held_ = nullptr;
  ddsrt_iovec_t ref_{};
};

}  // namespace

common::Error Subscription::TakeMessage(Message& msg) {
  for (;;) {
    struct ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    dds_return_t n = dds_takecdr(reader_, &sd, 1, &info, DDS_ANY_STATE);
    // A negative count is a DDS error; 0 means the reader is empty.
    if (n < 0) return ddsError("take failed", n);
    if (n == 0) return common::Error::New("take failed: no message available");
    if (!info.valid_data) {  // an instance state change, not a message
      ddsi_serdata_unref(sd);
      continue;
    }
    // The message's image bytes stay in the sample; it goes when the last
    // of them does (at once, when the message keeps none).
    auto sample = std::make_shared<const HeldSample>(sd, node_->GetContext());
    ddsi_serdata_unref(sd);
    // The sample is passed along so that views made by decode can share ownership of it; if decode
    // keeps none, the sample is freed on return.
    return type_.decode(sample->data(), sample->size(), msg, sample);
  }
}

// ---- Publisher -------------------------------------------------------------

Publisher::Publisher(std::shared_ptr<Node> node, std::string topic, const MessageType& type)
    : node_(std::move(node)), topic_(std::move(topic)), type_(type) {}

Publisher::~Publisher() {
  if (writer_ > 0) dds_delete(writer_);
  // Re-announces without this writer and bumps the node's generation.
  node_->entitiesChanged();
}

common::Error Publisher::Publish(const Message& msg) { return type_.write(writer_, msg); }

int Publisher::MatchedSubscriptions() const {
  dds_publication_matched_status_t st;
  // A failed status read also gives 0, the same as having no match.
  if (dds_get_publication_matched_status(writer_, &st) != DDS_RETCODE_OK) return 0;
  return static_cast<int>(st.current_count);
}

}  // namespace ros2
