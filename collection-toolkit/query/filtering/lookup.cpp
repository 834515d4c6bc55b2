// Field lookup over protobuf reflection and over described records.
//
// A name selects the first field of a message, in declaration order, whose
// proto name or else JSON name it is. For a message type of the generated
// pool that choice is made once per name: `MessageFields` holds the type's
// names with what each selects, built at the type's first lookup and kept
// for the life of the process; each thread also remembers which names its
// last conditions found, by the address of the condition's name. Types of
// other pools, whose descriptors can be freed and their addresses reused,
// are walked at every lookup.

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "collection-toolkit/query/filtering/filtering.h"

namespace toolkit::filtering {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Reads the value that a name selects on a message: `what` is the field's
// or the one-of group's descriptor. One reader per kind of field, chosen
// once per field, so that a lookup makes one call and no decisions.
using Reader = Value (*)(const Message& m, const Reflection* r, const void* what);

const FieldDescriptor* fieldOf(const void* what) { return static_cast<const FieldDescriptor*>(what); }

template <class T, T (Reflection::*Get)(const Message&, const FieldDescriptor*) const>
Value readNumber(const Message& m, const Reflection* r, const void* what) {
  return Value::Number(static_cast<double>((r->*Get)(m, fieldOf(what))));
}

Value readText(const Message& m, const Reflection* r, const void* what) {
  // Text fields are stored as std::string and returned in place; the scratch
  // is written only for other representations, and then the text is kept in
  // a per-thread copy that lives until this thread's next such lookup, after
  // the condition is done with it.
  std::string scratch;
  const std::string& text = r->GetStringReference(m, fieldOf(what), &scratch);
  if (&text != &scratch) return Value::Text(text);
  thread_local std::string kept;
  kept = std::move(scratch);
  return Value::Text(kept);
}

// Booleans, byte strings, lists and maps: no condition accepts them.
Value readOther(const Message&, const Reflection*, const void*) { return Value::Other(); }

// The reader of a field's own value; message-typed fields are references
// (readSubmessage), and so are scalars with presence (readPresentScalar).
Reader scalarReader(const FieldDescriptor* f) {
  if (f->is_repeated()) return &readOther;  // lists and maps
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return &readNumber<int32_t, &Reflection::GetInt32>;
    case FieldDescriptor::CPPTYPE_INT64:
      return &readNumber<int64_t, &Reflection::GetInt64>;
    case FieldDescriptor::CPPTYPE_UINT32:
      return &readNumber<uint32_t, &Reflection::GetUInt32>;
    case FieldDescriptor::CPPTYPE_UINT64:
      return &readNumber<uint64_t, &Reflection::GetUInt64>;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return &readNumber<double, &Reflection::GetDouble>;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return &readNumber<float, &Reflection::GetFloat>;
    case FieldDescriptor::CPPTYPE_ENUM:
      return &readNumber<int, &Reflection::GetEnumValue>;
    case FieldDescriptor::CPPTYPE_STRING:
      return f->type() == FieldDescriptor::TYPE_BYTES ? &readOther : &readText;
    default:  // bool; messages are not scalars
      return &readOther;
  }
}

// A message-typed field, read only when a condition looks through it.
Value derefSubmessage(const void* target, const void* aux) {
  const auto& m = *static_cast<const Message*>(target);
  return Value::Message(m.GetReflection()->GetMessage(m, fieldOf(aux)));
}

Value readSubmessage(const Message& m, const Reflection* r, const void* what) {
  return Value::Reference(r->HasField(m, fieldOf(what)) ? &m : nullptr, &derefSubmessage, what);
}

Value readSubmessageThrough(const Message& m, const Reflection* r, const void* what) {
  return r->HasField(m, fieldOf(what)) ? Value::Message(r->GetMessage(m, fieldOf(what))) : Value();
}

// A scalar with presence (proto3 optional), read only when a condition
// looks through it.
Value derefScalar(const void* target, const void* aux) {
  const auto& m = *static_cast<const Message*>(target);
  return scalarReader(fieldOf(aux))(m, m.GetReflection(), aux);
}

Value readPresentScalar(const Message& m, const Reflection* r, const void* what) {
  return Value::Reference(r->HasField(m, fieldOf(what)) ? &m : nullptr, &derefScalar, what);
}

Value readPresentScalarThrough(const Message& m, const Reflection* r, const void* what) {
  return r->HasField(m, fieldOf(what)) ? scalarReader(fieldOf(what))(m, r, what) : Value();
}

// The set alternative stands for its holder, a record no condition accepts.
Value oneofInner(const void* holder, const void* aux) {
  const auto& m = *static_cast<const Message*>(holder);
  return m.GetReflection()->HasOneof(m, static_cast<const OneofDescriptor*>(aux)) ? Value::Other() : Value();
}

Value readOneof(const Message& m, const Reflection*, const void* what) {
  return Value::Dynamic(&m, &oneofInner, what);
}

Value readOneofThrough(const Message& m, const Reflection*, const void* what) { return oneofInner(&m, what); }

// What a name selects on a message: a field or a one-of group, with its
// readers of the value as it is and of the value looked through.
struct Selected {
  Reader read = &readOther;
  Reader readThrough = &readOther;
  const void* what = nullptr;

  Value ValueIn(const Message& m, const Reflection* r) const { return read(m, r, what); }
  // The same as ValueIn(...).Dereferenced(), in one step.
  Value ValueThroughIn(const Message& m, const Reflection* r) const { return readThrough(m, r, what); }
};

Selected selectionOf(const FieldDescriptor* f, const OneofDescriptor* group) {
  if (group != nullptr) return Selected{&readOneof, &readOneofThrough, group};
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
    return Selected{&readSubmessage, &readSubmessageThrough, f};
  }
  const Reader scalar = scalarReader(f);
  if (scalar != &readOther && f->has_presence()) return Selected{&readPresentScalar, &readPresentScalarThrough, f};
  return Selected{scalar, scalar, f};
}

// Offers the names of the message's fields in declaration order, the proto
// name of each field before its JSON name; a one-of group is one field,
// named by the one-of, where its first alternative is declared (its
// alternatives are not fields of the message). Stops when `offer` returns
// true.
template <class Offer>
void forEachName(const Descriptor* d, Offer offer) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      if (o->field(0) == f && offer(o->name(), f, o)) return;
      continue;
    }
    if (offer(f->name(), f, nullptr) || offer(f->json_name(), f, nullptr)) return;
  }
}

Value walkMessage(const Message& message, const Descriptor* d, const Reflection* r, std::string_view name) {
  Value found;
  forEachName(d, [&](const std::string& candidate, const FieldDescriptor* f, const OneofDescriptor* group) {
    if (candidate != name) return false;
    found = selectionOf(f, group).ValueIn(message, r);
    return true;
  });
  return found;
}

// Where a name's slot is looked for first: a hash of its length and three of
// its bytes, which tells the names of one message type apart well enough and
// costs a few instructions; names that share it take the following slots.
size_t nameHash(std::string_view name) {
  uint64_t h = name.size();
  if (!name.empty()) {
    h |= static_cast<uint64_t>(static_cast<unsigned char>(name.front())) << 8;
    h |= static_cast<uint64_t>(static_cast<unsigned char>(name[name.size() / 2])) << 16;
    h |= static_cast<uint64_t>(static_cast<unsigned char>(name.back())) << 24;
  }
  return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

// The names of one message type of the generated pool with what each
// selects, in an open-addressed table at most half full. Immutable once
// built; kept for the life of the process, like the descriptors it points into.
class MessageFields {
 public:
  explicit MessageFields(const Descriptor* d) {
    size_t names = 0;
    forEachName(d, [&names](const std::string&, const FieldDescriptor*, const OneofDescriptor*) {
      ++names;
      return false;
    });
    size_t capacity = 4;
    while (capacity < 2 * names) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    forEachName(d, [this](const std::string& name, const FieldDescriptor* f, const OneofDescriptor* group) {
      const size_t hash = nameHash(name);
      Slot& slot = slots_[slotIndex(name, hash)];
      if (slot.name.data() == nullptr) slot = Slot{name, hash, selectionOf(f, group)};  // an earlier field keeps the name
      return false;
    });
    if (const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)) {
      generatedClass_ = &typeid(*prototype);
      generatedReflection_ = prototype->GetReflection();
    }
  }

  // The table of `d`, built at its first use; nullptr when `d` is not of the
  // generated pool. Thread-safe.
  static const MessageFields* Of(const Descriptor* d);

  // The message reached through a lookup's starting point, with its
  // reflection and the table of its type when it has one. A message of a
  // generated class is recognised by its class alone, which every thread
  // remembers for the classes it met last: no lock, no descriptor fetch.
  static Value Resolve(const Message& m);

  Value Lookup(const Message& message, const Reflection* r, std::string_view name) const {
    const Slot& slot = slots_[slotIndex(name, nameHash(name))];
    return slot.name.data() == nullptr ? Value() : slot.selected.ValueIn(message, r);
  }
  // The same for a condition's own name, and looked through if asked.
  Value Lookup(const Message& message, const Reflection* r, const std::string& name, bool through) const {
    const Slot* slot = Find(name);
    if (slot == nullptr) return Value();
    return through ? slot->selected.ValueThroughIn(message, r) : slot->selected.ValueIn(message, r);
  }

 private:
  struct Slot {
    std::string_view name;  // views the descriptor's own name; no data(): free
    size_t hash = 0;
    Selected selected;
  };

  // The slot of a name that a condition holds; nullptr when it names no
  // field. Each thread remembers what the names it was last given found, by
  // the address of the name: a tree evaluated again, as over the records of
  // a list, finds its slots without hashing its names, which shortens the
  // chain of loads that each lookup waits for. A remembered slot is taken
  // only for the same table and a name still equal to the slot's, so a name
  // changed or freed since is looked up anew.
  const Slot* Find(const std::string& name) const {
    struct Remembered {
      const std::string* name;
      const MessageFields* table;
      const Slot* slot;
    };
    thread_local Remembered remembered[32] = {};
    Remembered& entry = remembered[(reinterpret_cast<uintptr_t>(&name) >> 4) % 32];
    if (entry.name == &name && entry.table == this && detail::sameText(entry.slot->name, name)) return entry.slot;
    const Slot& slot = slots_[slotIndex(name, nameHash(name))];
    if (slot.name.data() == nullptr) return nullptr;
    entry = Remembered{&name, this, &slot};
    return &slot;
  }

  // The slot that holds `name`, or the free slot where it would go.
  size_t slotIndex(std::string_view name, size_t hash) const {
    size_t i = hash & mask_;
    while (slots_[i].name.data() != nullptr && !(slots_[i].hash == hash && detail::sameText(slots_[i].name, name))) {
      i = (i + 1) & mask_;
    }
    return i;
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;  // slots_.size() - 1, a power of two less one
  // The C++ class generated for the type and the reflection that all its
  // instances share; nullptr when no class is linked in.
  const std::type_info* generatedClass_ = nullptr;
  const Reflection* generatedReflection_ = nullptr;
};

const MessageFields* MessageFields::Of(const Descriptor* d) {
  if (d->file()->pool() != DescriptorPool::generated_pool()) return nullptr;
  static std::mutex mu;
  static auto* const tables = new std::unordered_map<const Descriptor*, std::unique_ptr<const MessageFields>>();
  std::lock_guard lock(mu);
  auto& fields = (*tables)[d];
  if (fields == nullptr) fields = std::make_unique<const MessageFields>(d);
  return fields.get();
}

Value MessageFields::Resolve(const Message& m) {
  struct Remembered {
    const std::type_info* generatedClass;
    const MessageFields* fields;
  };
  thread_local Remembered remembered[8] = {};
  const std::type_info& cls = typeid(m);
  Remembered& entry = remembered[(reinterpret_cast<uintptr_t>(&cls) >> 4) % 8];
  if (entry.generatedClass == &cls) return Value::Message(m, entry.fields->generatedReflection_, entry.fields);

  const MessageFields* fields = Of(m.GetDescriptor());
  if (fields != nullptr && fields->generatedClass_ != nullptr && *fields->generatedClass_ == cls) {
    entry = Remembered{&cls, fields};
    return Value::Message(m, fields->generatedReflection_, fields);
  }
  return Value::Message(m, m.GetReflection(), fields);
}

Value fieldByProtoPath(const Message& message, std::string_view name) {
  const Value target = MessageFields::Resolve(message);
  if (const MessageFields* fields = target.messageFields()) return fields->Lookup(message, target.reflection(), name);
  return walkMessage(message, message.GetDescriptor(), target.reflection(), name);
}

Value resolveObject(const Value& object) {
  // One Value, built in place (see valueByFieldPath).
  Value target = object.is(Value::Kind::kMessage) && object.reflection() == nullptr
                     ? MessageFields::Resolve(object.message())
                     : object.Dereferenced();
  if (target.is(Value::Kind::kMessage) && target.reflection() == nullptr) target = MessageFields::Resolve(target.message());
  target.WithMatcher(object.matcher());
  return target;
}

namespace {

Value fieldByNameSlow(const Value& object, const std::string& name) {
  const Value target = object.Dereferenced();
  switch (target.kind()) {
    case Value::Kind::kMessage:
      return fieldByProtoPath(target.message(), name);
    case Value::Kind::kRecord:
      return target.recordType().FieldByJSONName(target.record(), name);
    default:
      return Value();
  }
}

// The field that `name` selects on `object`. Most evaluations start from a
// message resolved for them, whose lookup is kept small enough to inline.
inline bool isResolvedMessage(const Value& object) {
  return object.is(Value::Kind::kMessage) && object.messageFields() != nullptr;
}

}  // namespace

Value fieldByFieldPath(const Value& object, const google::protobuf::RepeatedPtrField<std::string>& path) {
  if (path.empty()) return Value();
  const std::string& name = *path.begin();
  if (isResolvedMessage(object)) return object.messageFields()->Lookup(object.message(), object.reflection(), name, false);
  return fieldByNameSlow(object, name);
}

Value valueByFieldPath(const Value& object, const google::protobuf::RepeatedPtrField<std::string>& path) {
  if (path.empty()) return Value();
  const std::string& name = *path.begin();
  if (isResolvedMessage(object)) return object.messageFields()->Lookup(object.message(), object.reflection(), name, true);
  return fieldByNameSlow(object, name).Dereferenced();
}

}  // namespace toolkit::filtering
