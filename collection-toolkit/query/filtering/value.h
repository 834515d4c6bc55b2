// How filter evaluation sees the object it tests and the fields of it.
//
// A `Value` is a small non-owning view of one value in one of the kinds that
// conditions know: text, number, a reference that may be absent, a dynamic
// member (holds a value of any type or none), a protobuf message, a plain
// record described by a `RecordType`, or anything else ("other"). It points
// into the object it was made from, which must outlive it; making one never
// allocates.
//
// `ValueOf(x)` makes the view of a C++ value: strings are text; integers,
// floating-point numbers and enums are numbers (bool is not); pointers,
// `std::optional`, `std::unique_ptr` and `std::shared_ptr` are references;
// `std::variant` is a dynamic member (`std::monostate` holding none); protobuf
// messages are messages; a type for which `DescribeRecord(const T*)` is
// found by argument-dependent lookup is a record; the rest is "other".
// C++ cannot tell an integer holding an address from a number: describe such
// a field with an accessor that gives `Value::Other()`.
//
// A plain record describes itself once, for example:
//
//   struct Device { std::string name; std::optional<std::string> owner; };
//   const filtering::RecordType& DescribeRecord(const Device*) {
//     static const filtering::RecordType type("Device", {
//         filtering::MemberField<&Device::name>("Name", "name,omitempty"),
//         filtering::MemberField<&Device::owner>("Owner"),  // found as "Owner"
//     });
//     return type;
//   }
//
// A `RecordType` is immutable after construction and safe to share between
// threads; a function-local static as above is built once.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace toolkit::filtering {

class Matcher;
class MessageFields;
class RecordType;
class Value;

// Gives the value behind a reference or a dynamic member.
using DerefFn = Value (*)(const void* target, const void* aux);

class Value {
 public:
  enum class Kind : uint8_t { kNone, kText, kNumber, kReference, kDynamic, kMessage, kRecord, kOther };

  // No value: an absent object or a field that does not exist.
  Value() = default;

  static Value Text(std::string_view text) {
    Value v(Kind::kText);
    v.p_ = text.data();
    v.n_ = text.size();
    return v;
  }
  // Numbers are held as the nearest double, which is how conditions read them.
  static Value Number(double number) {
    Value v(Kind::kNumber);
    v.number_ = number;
    return v;
  }
  // A reference to `target` (nullptr: absent); `deref(target, aux)` gives the
  // value behind it.
  static Value Reference(const void* target, DerefFn deref, const void* aux = nullptr) {
    Value v(Kind::kReference);
    v.p_ = target;
    v.aux_ = aux;
    v.deref_ = deref;
    return v;
  }
  // A member holding a value of any type or none; `inner(holder, aux)` gives
  // it (no value when empty).
  static Value Dynamic(const void* holder, DerefFn inner, const void* aux = nullptr) {
    Value v(Kind::kDynamic);
    v.p_ = holder;
    v.aux_ = aux;
    v.deref_ = inner;
    return v;
  }
  static Value Message(const google::protobuf::Message& message) {
    Value v(Kind::kMessage);
    v.p_ = &message;
    return v;
  }
  // The same with the message's reflection and its type's field table
  // (nullptr for a type that has none) already fetched, so that lookups on
  // it skip those steps.
  static Value Message(const google::protobuf::Message& message, const google::protobuf::Reflection* reflection,
                       const MessageFields* fields) {
    Value v = Message(message);
    v.aux_ = fields;
    v.reflection_ = reflection;
    return v;
  }
  static Value Record(const void* record, const RecordType& type) {
    Value v(Kind::kRecord);
    v.p_ = record;
    v.aux_ = &type;
    return v;
  }
  static Value Other() { return Value(Kind::kOther); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  std::string_view text() const { return {static_cast<const char*>(p_), n_}; }
  double number() const { return number_; }
  // For a reference: true when it refers to nothing.
  bool absent() const { return p_ == nullptr; }
  const google::protobuf::Message& message() const { return *static_cast<const google::protobuf::Message*>(p_); }
  // For a message made with them; nullptr otherwise.
  const google::protobuf::Reflection* reflection() const { return reflection_; }
  const MessageFields* messageFields() const { return static_cast<const MessageFields*>(aux_); }
  const void* record() const { return p_; }
  const RecordType& recordType() const { return *static_cast<const RecordType*>(aux_); }

  // One step through a reference or a dynamic member; no value when absent
  // or empty, and no value for any other kind.
  Value Step() const;
  // Looks through references and dynamic members until another kind.
  Value Dereferenced() const {
    if (kind_ != Kind::kReference && kind_ != Kind::kDynamic) return *this;
    return DereferencedSlow();
  }

  // The object's own `Matcher`, when it implements one.
  const Matcher* matcher() const { return matcher_; }
  Value& WithMatcher(const Matcher* matcher) {
    matcher_ = matcher;
    return *this;
  }

 private:
  explicit Value(Kind kind) : kind_(kind) {}
  Value DereferencedSlow() const;

  Kind kind_ = Kind::kNone;
  size_t n_ = 0;
  double number_ = 0;
  const void* p_ = nullptr;
  const void* aux_ = nullptr;
  DerefFn deref_ = nullptr;
  const google::protobuf::Reflection* reflection_ = nullptr;
  const Matcher* matcher_ = nullptr;
};

// One field of a plain record: its own name, its JSON tag if it has one (the
// JSON name, then options after commas: "name,omitempty"), and how to read it.
struct RecordField {
  std::string name;
  std::optional<std::string> tag;
  Value (*get)(const void* record) = nullptr;
};

// The description of a plain record type: its fields in declaration order,
// and which field each JSON name selects, decided once at construction.
class RecordType {
 public:
  RecordType(std::string name, std::vector<RecordField> fields);

  const std::string& name() const { return name_; }
  const std::vector<RecordField>& fields() const { return fields_; }
  // The JSON name of fields()[i]: the tag up to its first comma (empty when
  // the tag starts with one), or the field's own name when it has no tag.
  const std::string& jsonName(size_t i) const { return jsonNames_[i]; }

  // The value of the first field whose JSON name is `name`; no value when
  // none is.
  Value FieldByJSONName(const void* record, std::string_view name) const;

 private:
  std::string name_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };

  std::vector<RecordField> fields_;
  std::vector<std::string> jsonNames_;
  // JSON name -> index of the first field that has it.
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> byJSONName_;
};

// The JSON name rule on its own, for one field.
std::string getJSONName(const RecordField& field);

template <class T>
Value ValueOf(const T& x);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
concept Described = requires(const T* p) {
  { DescribeRecord(p) } -> std::convertible_to<const RecordType&>;
};

template <class T>
Value derefTo(const void* target, const void*) {
  return ValueOf(*static_cast<const T*>(target));
}

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
};

template <class V>
Value variantInner(const void* holder, const void*) {
  return std::visit(
      [](const auto& alt) -> Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, std::monostate>) {
          return Value();
        } else {
          return ValueOf(alt);
        }
      },
      *static_cast<const V*>(holder));
}

}  // namespace detail

template <class T>
Value ValueOf(const T& x) {
  using U = std::remove_cv_t<T>;
  Value v;
  if constexpr (std::is_same_v<U, Value>) {
    return x;
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, U>) {
    v = Value::Message(x);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    v = Value::Text(x);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    v = x == nullptr ? Value() : Value::Text(x);
  } else if constexpr (std::is_same_v<U, bool>) {
    v = Value::Other();
  } else if constexpr (std::is_arithmetic_v<U>) {
    v = Value::Number(static_cast<double>(x));
  } else if constexpr (std::is_enum_v<U>) {
    v = Value::Number(static_cast<double>(static_cast<std::underlying_type_t<U>>(x)));
  } else if constexpr (std::is_null_pointer_v<U>) {
    return Value();
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_void_v<P> || std::is_function_v<P>) {
      v = Value::Other();
    } else {
      v = Value::Reference(x, &detail::derefTo<P>);
      if constexpr (std::is_base_of_v<Matcher, P>) {
        if (x != nullptr) v.WithMatcher(x);
      }
    }
    return v;
  } else if constexpr (detail::IsOptional<U>::value || detail::IsSmartPtr<U>::value) {
    using P = std::remove_cv_t<std::remove_reference_t<decltype(*x)>>;
    return Value::Reference(x ? &*x : nullptr, &detail::derefTo<P>);
  } else if constexpr (detail::IsVariant<U>::value) {
    return Value::Dynamic(&x, &detail::variantInner<U>);
  } else if constexpr (detail::Described<U>) {
    v = Value::Record(&x, DescribeRecord(static_cast<const U*>(nullptr)));
  } else {
    v = Value::Other();
  }
  if constexpr (std::is_base_of_v<Matcher, U>) v.WithMatcher(&x);
  return v;
}

// A field read straight from a data member: MemberField<&Device::name>("Name", "name").
template <auto Member>
RecordField MemberField(std::string name, std::optional<std::string> tag = std::nullopt) {
  return RecordField{std::move(name), std::move(tag), [](const void* record) -> Value {
                       return ValueOf(static_cast<const typename detail::MemberOf<decltype(Member)>::Class*>(record)->*Member);
                     }};
}

}  // namespace toolkit::filtering
