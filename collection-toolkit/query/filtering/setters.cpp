// Setters of the one-of groups `root`, `left` and `right`.
//
// The tree owns its nodes, so a setter must never let one node be owned
// twice: a value already held in the group is left in place, a value taken
// from inside the node being replaced is detached first, and a value that
// would make the tree contain itself or share a node is refused.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <typeinfo>

#include "collection-toolkit/query/filtering/filtering.h"

namespace toolkit::filtering {

namespace {

using common::Error;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;

bool evaluable(const Descriptor* d) {
  return d == api::LogicalOperator::descriptor() || d == api::StringCondition::descriptor() ||
         d == api::NumberCondition::descriptor() || d == api::NullCondition::descriptor() ||
         d == api::StringArrayCondition::descriptor() || d == api::NumberArrayCondition::descriptor();
}

// The alternative of `group` that can hold `value`, or none.
const FieldDescriptor* alternativeFor(const Message& owner, const OneofDescriptor* group, const Message& value) {
  if (!evaluable(value.GetDescriptor())) return nullptr;
  for (int i = 0; i < group->field_count(); ++i) {
    const FieldDescriptor* f = group->field(i);
    if (f->message_type() != value.GetDescriptor()) continue;
    // Only the generated class itself can be stored in the generated field.
    const Message* prototype = owner.GetReflection()->GetMessageFactory()->GetPrototype(f->message_type());
    return typeid(value) == typeid(*prototype) ? f : nullptr;
  }
  return nullptr;
}

const Message* held(const Message& owner, const OneofDescriptor* group) {
  const auto* r = owner.GetReflection();
  const FieldDescriptor* f = r->GetOneofFieldDescriptor(owner, group);
  return f == nullptr ? nullptr : &r->GetMessage(owner, f);
}

// True when `target` is `root` or a node below it. Iterative: trees may be deep.
bool contains(const Message* root, const Message* target) {
  std::vector<const Message*> stack{root};
  while (!stack.empty()) {
    const Message* m = stack.back();
    stack.pop_back();
    if (m == target) return true;
    const Descriptor* d = m->GetDescriptor();
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      if (const Message* child = held(*m, d->oneof_decl(i))) stack.push_back(child);
    }
  }
  return false;
}

// Takes `target` out of its parent below `root` and returns it, owned.
Message* detach(Message* root, const Message* target) {
  std::vector<Message*> stack{root};
  while (!stack.empty()) {
    Message* m = stack.back();
    stack.pop_back();
    const auto* r = m->GetReflection();
    const Descriptor* d = m->GetDescriptor();
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const FieldDescriptor* f = r->GetOneofFieldDescriptor(*m, d->oneof_decl(i));
      if (f == nullptr) continue;
      if (&r->GetMessage(*m, f) == target) return r->ReleaseMessage(m, f);
      stack.push_back(r->MutableMessage(m, f));
    }
  }
  return nullptr;
}

struct Group {
  const OneofDescriptor* oneof;
  const char* name;
  Error (*refuse)(const std::string& type);
};

Error setGroup(Message& owner, const Group& group, const Group* sibling, Message* value) {
  const auto* r = owner.GetReflection();
  if (value == nullptr) {
    r->ClearOneof(&owner, group.oneof);
    return {};
  }
  const FieldDescriptor* f = alternativeFor(owner, group.oneof, *value);
  if (f == nullptr) return group.refuse(value->GetDescriptor()->full_name());
  const Message* old = held(owner, group.oneof);
  if (old == value) return {};
  if (sibling != nullptr) {
    if (contains(value, &owner)) {
      return common::Errorf("Filtering.%s cannot hold a node that contains its own operator", group.name);
    }
    const Message* other = held(owner, sibling->oneof);
    if (other != nullptr && contains(other, value)) {
      return common::Errorf("Filtering.%s cannot hold a node that Filtering.%s holds", group.name, sibling->name);
    }
  }
  if (old != nullptr && contains(old, value)) {
    value = detach(r->MutableMessage(&owner, r->GetOneofFieldDescriptor(owner, group.oneof)), value);
  }
  r->SetAllocatedMessage(&owner, value, f);
  return {};
}

const Group& rootGroup() {
  static const Group g{api::Filtering::descriptor()->FindOneofByName("root"), "Root", &detail::refuseRoot};
  return g;
}
const Group& leftGroup() {
  static const Group g{api::LogicalOperator::descriptor()->FindOneofByName("left"), "Left", &detail::refuseLeft};
  return g;
}
const Group& rightGroup() {
  static const Group g{api::LogicalOperator::descriptor()->FindOneofByName("right"), "Right", &detail::refuseRight};
  return g;
}

}  // namespace

Error SetRoot(api::Filtering& filter, Message* value) { return setGroup(filter, rootGroup(), nullptr, value); }

Error SetLeft(api::LogicalOperator& op, Message* value) { return setGroup(op, leftGroup(), &rightGroup(), value); }

Error SetRight(api::LogicalOperator& op, Message* value) { return setGroup(op, rightGroup(), &leftGroup(), value); }

}  // namespace toolkit::filtering
