// Evaluation of a filter tree (`toolkit.api.Filtering`) against one record,
// and the setters of the tree's one-of groups.
//
// The object under test is any value (see value.h): a protobuf message, whose
// fields a condition names by proto name or JSON name, or a plain record,
// whose fields it names by JSON name. Only the first element of a condition's
// `field_path` selects a field; lookups do not walk into nested records.
//
//   auto out = filtering::Filter(&filter, token);
//   if (out.err) return out.err;
//   if (out.match) ...
//
// Evaluation changes neither the tree nor the object, so any number of
// threads may evaluate the same tree at once. What it keeps between
// evaluations (compiled MATCH patterns, see pattern_cache.h, and which field
// each name selects on a message type) is shared safely between threads or
// kept per thread. The setters change the message they are called on; the
// caller keeps other threads off it meanwhile.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "collection-toolkit/query/filtering/value.h"
#include "common/error.h"
#include "query/collection_operators.pb.h"

namespace toolkit::filtering {

// Nested operators beyond this depth are refused, so that a hostile filter
// cannot exhaust the stack. Trees decoded from the wire stay below it, since
// the decoder bounds message nesting at 100.
inline constexpr int kMaxOperatorDepth = 100;

// A condition found its field missing or of a kind it cannot test.
// Text: "<path joined by '.'> is not a <ReqType> type".
struct TypeMismatchError {
  std::string ReqType;  // "string", "number" or "nullable"
  std::vector<std::string> FieldPath;
  std::string Error() const;
};

// A condition's operator is not one it evaluates.
// Text: "<Op> is not supported for <Type> type".
struct UnsupportedOperatorError {
  std::string Type;  // "string", "number" or "[]string"
  std::string Op;    // the enum value's name, or the number in decimal
  std::string Error() const;
};

// The answer of an evaluation: whether the object matches, or why it could
// not be decided. On failure `match` is false, except that what a `Matcher`
// returns is passed on unchanged.
struct Outcome {
  bool match = false;
  common::Error err;
  // The record behind `err` when it is one of the two above.
  std::shared_ptr<const TypeMismatchError> typeMismatch;
  std::shared_ptr<const UnsupportedOperatorError> unsupportedOperator;
};

// Implemented by a record type that evaluates filters on its own behalf;
// `Filter` of a `Filtering` then leaves the decision to it.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual Outcome Match(const api::Filtering* filter) const = 0;
};

// The messages that can be evaluated. NormalCondition and
// NormalArrayCondition are not among them.
template <class E>
concept FilteringExpression =
    std::same_as<E, api::LogicalOperator> || std::same_as<E, api::StringCondition> ||
    std::same_as<E, api::NumberCondition> || std::same_as<E, api::NullCondition> ||
    std::same_as<E, api::StringArrayCondition> || std::same_as<E, api::NumberArrayCondition>;

// Evaluates `filter` against `object`. An absent filter matches everything;
// an object with its own Matcher decides alone.
Outcome Filter(const api::Filtering* filter, const Value& object);

// Evaluates one node of a tree directly (no Matcher is consulted).
Outcome Filter(const api::LogicalOperator& op, const Value& object);
Outcome Filter(const api::StringCondition& cond, const Value& object);
Outcome Filter(const api::NumberCondition& cond, const Value& object);
Outcome Filter(const api::NullCondition& cond, const Value& object);
Outcome Filter(const api::StringArrayCondition& cond, const Value& object);
Outcome Filter(const api::NumberArrayCondition& cond, const Value& object);

template <class T>
  requires(!std::same_as<T, Value>)
Outcome Filter(const api::Filtering* filter, const T& object) {
  return Filter(filter, ValueOf(object));
}
template <FilteringExpression E, class T>
  requires(!std::same_as<T, Value>)
Outcome Filter(const E& expr, const T& object) {
  return Filter(expr, ValueOf(object));
}

// Places `value` into the one-of group: a LogicalOperator, StringCondition,
// NumberCondition, NullCondition, StringArrayCondition or
// NumberArrayCondition goes into its alternative, replacing what was set;
// nullptr clears the group. Any other message is refused with
// "Filtering.Root cannot be assigned to type %T" (Left, Right) and the group
// is left as it was.
//
// On success the tree takes ownership of `value` (heap-allocated, not held by
// any other tree), and the caller's pointer keeps referring to the node in
// the tree; on failure the caller keeps it. A value that would make the tree
// contain itself is refused.
common::Error SetRoot(api::Filtering& filter, google::protobuf::Message* value);
common::Error SetLeft(api::LogicalOperator& op, google::protobuf::Message* value);
common::Error SetRight(api::LogicalOperator& op, google::protobuf::Message* value);

namespace detail {
// Byte-for-byte equality of two texts. Field names and most compared values
// are short, and for them comparing a few words here costs less than a call
// to memcmp; longer texts still get memcmp.
inline uint64_t loadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
inline uint32_t loadHalfWord(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
inline bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  const char* p = a.data();
  const char* q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  // The first and the last (half) word of both; the two overlap when the
  // texts are shorter than two (half) words.
  if (n >= 8) return loadWord(p) == loadWord(q) && loadWord(p + n - 8) == loadWord(q + n - 8);
  if (n >= 4) return loadHalfWord(p) == loadHalfWord(q) && loadHalfWord(p + n - 4) == loadHalfWord(q + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

std::string typeNameOf(const std::type_info& type);
common::Error refuseRoot(const std::string& type);
common::Error refuseLeft(const std::string& type);
common::Error refuseRight(const std::string& type);

template <class T>
concept NotAMessagePointer =
    !std::is_pointer_v<T> && !std::is_null_pointer_v<T> && !std::is_base_of_v<google::protobuf::Message, T>;
}  // namespace detail

// Values that are not messages (a text, a number, ...) are always refused.
template <detail::NotAMessagePointer T>
common::Error SetRoot(api::Filtering&, const T&) {
  return detail::refuseRoot(detail::typeNameOf(typeid(T)));
}
template <detail::NotAMessagePointer T>
common::Error SetLeft(api::LogicalOperator&, const T&) {
  return detail::refuseLeft(detail::typeNameOf(typeid(T)));
}
template <detail::NotAMessagePointer T>
common::Error SetRight(api::LogicalOperator&, const T&) {
  return detail::refuseRight(detail::typeNameOf(typeid(T)));
}

// Field lookup as conditions do it: the field named by the first element of
// `path` on the object (looked through to a message or a record); no value
// when the path is empty or nothing matches.
Value fieldByFieldPath(const Value& object, const google::protobuf::RepeatedPtrField<std::string>& path);
// The same, looked through references and dynamic members to the value
// behind them (no value when there is none), as most conditions want it.
Value valueByFieldPath(const Value& object, const google::protobuf::RepeatedPtrField<std::string>& path);
// On a message: the first field, in declaration order, whose proto name or
// else JSON name is `name`; a one-of group is one field named by the one-of.
Value fieldByProtoPath(const google::protobuf::Message& message, std::string_view name);

// The object as every lookup of one evaluation starts from it: looked through
// to the record, with a message's reflection and its type's field table
// fetched once. The Matcher, if any, is kept.
Value resolveObject(const Value& object);

// The operator's text for error messages: its name in `type` where listed,
// else the number in decimal.
std::string operatorText(const google::protobuf::EnumDescriptor* type, int number);

}  // namespace toolkit::filtering
