// Field lookup over protobuf reflection and over described records.

#include <google/protobuf/descriptor.h>

#include "collection-toolkit/query/filtering/filtering.h"

namespace toolkit::filtering {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;

using google::protobuf::Reflection;

Value scalarValue(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return Value::Number(r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return Value::Number(static_cast<double>(r->GetInt64(m, f)));
    case FieldDescriptor::CPPTYPE_UINT32:
      return Value::Number(r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return Value::Number(static_cast<double>(r->GetUInt64(m, f)));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Value::Number(r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Value::Number(r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      return Value::Number(r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      if (f->type() == FieldDescriptor::TYPE_BYTES) return Value::Other();
      // Text fields are stored as std::string and returned in place; the
      // scratch is written only for other representations, and then the
      // text is kept in a per-thread copy that lives until this thread's
      // next such lookup, after the condition is done with it.
      std::string scratch;
      const std::string& text = r->GetStringReference(m, f, &scratch);
      if (&text != &scratch) return Value::Text(text);
      thread_local std::string kept;
      kept = std::move(scratch);
      return Value::Text(kept);
    }
    default:  // bool; messages are handled by the caller
      return Value::Other();
  }
}

Value derefMessage(const void* target, const void*) {
  return Value::Message(*static_cast<const Message*>(target));
}

Value derefScalar(const void* target, const void* aux) {
  const auto& m = *static_cast<const Message*>(target);
  return scalarValue(m, m.GetReflection(), static_cast<const FieldDescriptor*>(aux));
}

// The set alternative stands for its holder, a record no condition accepts.
Value oneofInner(const void* holder, const void* aux) {
  const auto& m = *static_cast<const Message*>(holder);
  return m.GetReflection()->HasOneof(m, static_cast<const OneofDescriptor*>(aux)) ? Value::Other() : Value();
}

Value fieldValue(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  if (f->is_repeated()) return Value::Other();  // lists and maps
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    return Value::Reference(r->HasField(m, f) ? &r->GetMessage(m, f) : nullptr, &derefMessage);
  }
  // A scalar with presence (proto3 optional) is a reference to its value.
  if (f->has_presence()) return Value::Reference(r->HasField(m, f) ? &m : nullptr, &derefScalar, f);
  return scalarValue(m, r, f);
}

// Equal names; most candidates differ in length or first letter.
bool sameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.compare(1, a.size() - 1, b.substr(1)) == 0));
}

Value lookupInMessage(const Message& message, const google::protobuf::Descriptor* d, const Reflection* r,
                      std::string_view name) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      // The group sits where its first alternative is declared.
      if (o->field(0) == f && sameName(o->name(), name)) return Value::Dynamic(&message, &oneofInner, o);
      continue;
    }
    if (sameName(f->name(), name) || sameName(f->json_name(), name)) return fieldValue(message, r, f);
  }
  return Value();
}

}  // namespace

Value fieldByProtoPath(const Message& message, std::string_view name) {
  return lookupInMessage(message, message.GetDescriptor(), message.GetReflection(), name);
}

Value resolveObject(const Value& object) {
  Value target = object.Dereferenced();
  if (target.is(Value::Kind::kMessage) && target.descriptor() == nullptr) {
    const Message& m = target.message();
    target = Value::Message(m, m.GetDescriptor(), m.GetReflection());
  }
  return target.WithMatcher(object.matcher());
}

Value fieldByFieldPath(const Value& object, const google::protobuf::RepeatedPtrField<std::string>& path) {
  if (path.empty()) return Value();
  const std::string& name = path.Get(0);
  Value target = object.Dereferenced();
  switch (target.kind()) {
    case Value::Kind::kMessage:
      if (target.descriptor() != nullptr) {
        return lookupInMessage(target.message(), target.descriptor(), target.reflection(), name);
      }
      return fieldByProtoPath(target.message(), name);
    case Value::Kind::kRecord:
      return target.recordType().FieldByJSONName(target.record(), name);
    default:
      return Value();
  }
}

}  // namespace toolkit::filtering
