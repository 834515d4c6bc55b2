/*
 * Evaluates a filter tree against one record. Filter dispatches on the root's one-of: it hands the
 * whole filter to the object's Matcher, or to an evaluate wrapper that builds a single Outcome.
 * Inside a tree the eval overloads return only the match flag and write any failure into the
 * Outcome passed down. Each operator checks that Outcome after every operand, so the first failure
 * stops the walk. Conditions fetch their field through valueByFieldPath or fieldByFieldPath,
 * compare, then invert the result when is_negative is set. Also holds the error texts, a UTF-8
 * case-insensitive comparison for IEQ and the type-name helpers behind the Set* refusals.
 */
#include "collection-toolkit/query/filtering/filtering.h"

#include <cxxabi.h>
#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <cstdlib>

#include "collection-toolkit/query/filtering/pattern_cache.h"

namespace toolkit::filtering {

namespace {

using api::LogicalOperator;
using common::Error;
using google::protobuf::EnumDescriptor;
using google::protobuf::RepeatedPtrField;
using Kind = Value::Kind;

// Evaluation inside a tree gives the match flag and records a failure in
// `failure`, which the caller checks; an Outcome is made once, at the top.
// On failure the flag returned is false.
bool fail(Outcome& failure, Error err) {
  // Returning false lets each caller write "return fail(...)", keeping the flag false on failure.
  failure.err = std::move(err);
  return false;
}

// The record is kept on the Outcome next to the error made from its own text, so a caller can read
// the path and the required type.
bool typeMismatch(Outcome& failure, const char* reqType, const RepeatedPtrField<std::string>& path) {
  auto record = std::make_shared<TypeMismatchError>(
      TypeMismatchError{reqType, std::vector<std::string>(path.begin(), path.end())});
  failure.typeMismatch = record;
  return fail(failure, Error::New(record->Error()));
}

bool unsupportedOperator(Outcome& failure, const char* type, const EnumDescriptor* ops, int op) {
  auto record = std::make_shared<UnsupportedOperatorError>(UnsupportedOperatorError{type, operatorText(ops, op)});
  failure.unsupportedOperator = record;
  return fail(failure, Error::New(record->Error()));
}

bool notAnExpression(Outcome& failure, const char* holder) {
  return fail(failure, common::Errorf("%s type does not implement FilteringExpression", holder));
}

// --- Unicode simple lower-case comparison -----------------------------------

// Decodes one UTF-8 sequence at s[i]. Returns the code point, or -1 for a
// byte that does not start a valid sequence (length 1).
int32_t decodeUtf8(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  int need;
  int32_t cp;
  int32_t min;
  // Lead bytes C0, C1 and F5..FF fall to the else branch, as does a continuation byte met as a
  // lead. Example: "é" is C3 A9, so need is 1 and cp = (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The last continuation byte sits at i + need and must lie inside s; a truncated sequence counts
  // as one invalid byte.
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below min 0x800), values past U+10FFFF and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = need + 1;
  return cp;
}

// Created once by the static initializer and kept for the process; when newlocale fails it is null
// and toLower leaves non-ASCII unchanged.
locale_t unicodeLocale() {
  // Built into glibc, so it exists without installed locale data.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

int32_t toLower(int32_t cp) {
  // ASCII needs no locale; only A..Z change.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  locale_t loc = unicodeLocale();
  return loc ? static_cast<int32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

// Equal after lower-casing both texts character by character. Bytes that are
// not valid UTF-8 are compared as they are, never mapped.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  // Each side advances by its own sequence length, since a character and its lower-case form can
  // use different byte counts.
  while (i < a.size() && j < b.size()) {
    size_t la;
    size_t lb;
    const int32_t ca = decodeUtf8(a, i, &la);
    const int32_t cb = decodeUtf8(b, j, &lb);
    // An invalid byte matches only an invalid byte of the same value, never a valid character.
    if (ca < 0 || cb < 0) {
      if (ca != cb || a[i] != b[j]) return false;
    } else if (ca != cb && toLower(ca) != toLower(cb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both texts must be used up, so a text that is a proper prefix of the other is not equal.
  return i == a.size() && j == b.size();
}

// --- Conditions -------------------------------------------------------------

bool eval(const api::StringCondition& cond, const Value& object, Outcome& failure) {
  // A missing field or any kind other than text fails with a type mismatch rather than giving a
  // non-match.
  const Value field = valueByFieldPath(object, cond.field_path());
  if (!field.is(Kind::kText)) return typeMismatch(failure, "string", cond.field_path());
  const std::string_view text = field.text();
  const std::string& value = cond.value();
  bool outcome;
  switch (cond.type()) {
    case api::StringCondition::EQ:
      outcome = detail::sameText(text, value);
      break;
    case api::StringCondition::MATCH: {
      // RE2 runs in time linear in the text.
      const std::shared_ptr<const RE2> re = PatternCache::Shared().Compile(value);
      // A pattern that does not compile fails the evaluation with RE2's error text.
      if (!re->ok()) return fail(failure, Error::New(re->error()));
      // PartialMatch succeeds on a match anywhere in the text unless the pattern anchors itself.
      outcome = RE2::PartialMatch(text, *re);
      break;
    }
    // std::string_view orders by unsigned bytes, a proper prefix first.
    case api::StringCondition::GT:
      outcome = text > value;
      break;
    case api::StringCondition::GE:
      outcome = text >= value;
      break;
    case api::StringCondition::LT:
      outcome = text < value;
      break;
    case api::StringCondition::LE:
      outcome = text <= value;
      break;
    case api::StringCondition::IEQ:
      outcome = equalFold(text, value);
      break;
    default:
      return unsupportedOperator(failure, "string", api::StringCondition::Type_descriptor(), cond.type());
  }
  // is_negative inverts the result: a true outcome on a negative condition gives false, and a
  // false one gives true.
  return outcome != cond.is_negative();
}

bool eval(const api::NumberCondition& cond, const Value& object, Outcome& failure) {
  const Value field = valueByFieldPath(object, cond.field_path());
  if (!field.is(Kind::kNumber)) return typeMismatch(failure, "number", cond.field_path());
  const double number = field.number();
  const double value = cond.value();
  bool outcome;
  switch (cond.type()) {
    case api::NumberCondition::EQ:
      // IEEE comparisons: a NaN field or value makes every operator false before negation.
      outcome = number == value;
      break;
    case api::NumberCondition::GT:
      outcome = number > value;
      break;
    case api::NumberCondition::GE:
      outcome = number >= value;
      break;
    case api::NumberCondition::LT:
      outcome = number < value;
      break;
    case api::NumberCondition::LE:
      outcome = number <= value;
      break;
    default:
      return unsupportedOperator(failure, "number", api::NumberCondition::Type_descriptor(), cond.type());
  }
  return outcome != cond.is_negative();
}

bool eval(const api::NullCondition& cond, const Value& object, Outcome& failure) {
  // The field is not looked through, so the condition sees the reference itself and tests whether
  // it is absent.
  const Value field = fieldByFieldPath(object, cond.field_path());
  if (!field.is(Kind::kReference)) return typeMismatch(failure, "nullable", cond.field_path());
  return field.absent() != cond.is_negative();
}

bool eval(const api::StringArrayCondition& cond, const Value& object, Outcome& failure) {
  const Value field = valueByFieldPath(object, cond.field_path());
  if (!field.is(Kind::kText)) return typeMismatch(failure, "string", cond.field_path());
  // The kind is checked before the operator, so a type mismatch is reported ahead of an
  // unsupported operator.
  if (cond.type() != api::StringArrayCondition::IN) {
    return unsupportedOperator(failure, "[]string", api::StringArrayCondition::Type_descriptor(), cond.type());
  }
  const std::string_view text = field.text();
  // An empty value list leaves outcome false, so the condition matches only when negative.
  bool outcome = false;
  for (const std::string& v : cond.values()) {
    if (detail::sameText(text, v)) {
      outcome = true;
      break;
    }
  }
  return outcome != cond.is_negative();
}

bool eval(const api::NumberArrayCondition& cond, const Value& object, Outcome& failure) {
  const Value field = valueByFieldPath(object, cond.field_path());
  if (!field.is(Kind::kNumber)) return typeMismatch(failure, "number", cond.field_path());
  if (cond.type() != api::NumberArrayCondition::IN) {
    return unsupportedOperator(failure, "number", api::NumberArrayCondition::Type_descriptor(), cond.type());
  }
  const double number = field.number();
  bool outcome = false;
  for (double v : cond.values()) {
    if (number == v) {
      outcome = true;
      break;
    }
  }
  return outcome != cond.is_negative();
}

// --- Operators ----------------------------------------------------------------

bool eval(const LogicalOperator& op, const Value& object, int depth, Outcome& failure);

// A nested operator goes one level deeper; the NormalCondition alternatives and an unset side fail
// as not being expressions.
bool evalLeft(const LogicalOperator& op, const Value& object, int depth, Outcome& failure) {
  switch (op.left_case()) {
    case LogicalOperator::kLeftOperator:
      return eval(op.left_operator(), object, depth + 1, failure);
    case LogicalOperator::kLeftStringCondition:
      return eval(op.left_string_condition(), object, failure);
    case LogicalOperator::kLeftNumberCondition:
      return eval(op.left_number_condition(), object, failure);
    case LogicalOperator::kLeftNullCondition:
      return eval(op.left_null_condition(), object, failure);
    case LogicalOperator::kLeftStringArrayCondition:
      return eval(op.left_string_array_condition(), object, failure);
    case LogicalOperator::kLeftNumberArrayCondition:
      return eval(op.left_number_array_condition(), object, failure);
    case LogicalOperator::kLeftNormalCondition:
      return notAnExpression(failure, "LogicalOperator_LeftNormalCondition");
    case LogicalOperator::kLeftNormalArrayCondition:
      return notAnExpression(failure, "LogicalOperator_LeftNormalArrayCondition");
    case LogicalOperator::LEFT_NOT_SET:
      break;
  }
  return notAnExpression(failure, "<nil>");
}

// Mirrors evalLeft for the right operand, with the same depth step and failure texts.
bool evalRight(const LogicalOperator& op, const Value& object, int depth, Outcome& failure) {
  switch (op.right_case()) {
    case LogicalOperator::kRightOperator:
      return eval(op.right_operator(), object, depth + 1, failure);
    case LogicalOperator::kRightStringCondition:
      return eval(op.right_string_condition(), object, failure);
    case LogicalOperator::kRightNumberCondition:
      return eval(op.right_number_condition(), object, failure);
    case LogicalOperator::kRightNullCondition:
      return eval(op.right_null_condition(), object, failure);
    case LogicalOperator::kRightStringArrayCondition:
      return eval(op.right_string_array_condition(), object, failure);
    case LogicalOperator::kRightNumberArrayCondition:
      return eval(op.right_number_array_condition(), object, failure);
    case LogicalOperator::kRightNormalCondition:
      return notAnExpression(failure, "LogicalOperator_RightNormalCondition");
    case LogicalOperator::kRightNormalArrayCondition:
      return notAnExpression(failure, "LogicalOperator_RightNormalArrayCondition");
    case LogicalOperator::RIGHT_NOT_SET:
      break;
  }
  return notAnExpression(failure, "<nil>");
}

bool eval(const LogicalOperator& op, const Value& object, int depth, Outcome& failure) {
  // evaluate starts the top operator at depth 1 and each nested operator adds 1, so 100 levels
  // pass and the 101st fails.
  if (depth > kMaxOperatorDepth) {
    return fail(failure, common::Errorf("filter nests operators more than %d deep", kMaxOperatorDepth));
  }
  const bool left = evalLeft(op, object, depth, failure);
  // Example for the short circuit below: AND with a false left gives false (true when negative)
  // and the right operand is never evaluated.
  if (failure.err) return false;
  // Short circuits; an unlisted type always takes the right operand.
  if (op.type() == LogicalOperator::AND && !left) return op.is_negative();
  // OR with a true left gives true, or false when negative.
  if (op.type() == LogicalOperator::OR && left) return !op.is_negative();
  const bool right = evalRight(op, object, depth, failure);
  if (failure.err) return false;
  // In the remaining cases the left no longer changes the answer, so the right decides alone.
  return right != op.is_negative();
}

// The Outcome of one condition evaluated on its own.
template <class Condition>
Outcome evaluate(const Condition& cond, const Value& object) {
  Outcome out;
  // A lone condition reads the object as given, without resolveObject.
  out.match = eval(cond, object, out);
  return out;
}

// The Outcome of an operator at the top of a tree; its object is resolved
// once for all the conditions below it.
Outcome evaluate(const LogicalOperator& op, const Value& object) {
  Outcome out;
  // All conditions below share the resolved object, so looking through it and fetching reflection
  // happen once per evaluation.
  out.match = eval(op, resolveObject(object), 1, out);
  return out;
}

Outcome rootNotAnExpression(const char* holder) {
  Outcome out;
  notAnExpression(out, holder);
  return out;
}

}  // namespace

// --- Errors ----------------------------------------------------------------------

std::string TypeMismatchError::Error() const {
  // Example: FieldPath {"a","b"} with ReqType "string" gives "a.b is not a string type".
  std::string path;
  for (size_t i = 0; i < FieldPath.size(); ++i) {
    if (i > 0) path += '.';
    path += FieldPath[i];
  }
  return common::Sprintf("%s is not a %s type", path, ReqType);
}

std::string UnsupportedOperatorError::Error() const {
  return common::Sprintf("%s is not supported for %s type", Op, Type);
}

std::string operatorText(const EnumDescriptor* type, int number) {
  // A number that the enum does not list, such as 42, prints as "42".
  if (const auto* value = type->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

// --- Evaluation ------------------------------------------------------------------

Outcome Filter(const api::Filtering* filter, const Value& object) {
  // No filter matches every object, without an error.
  if (filter == nullptr) {
    Outcome out;
    out.match = true;
    return out;
  }
  // An object with its own Matcher gets the whole filter, and its Outcome is returned unchanged.
  if (const Matcher* matcher = object.matcher()) return matcher->Match(filter);
  switch (filter->root_case()) {
    case api::Filtering::kOperator:
      return evaluate(filter->operator_(), object);
    case api::Filtering::kStringCondition:
      return evaluate(filter->string_condition(), object);
    case api::Filtering::kNumberCondition:
      return evaluate(filter->number_condition(), object);
    case api::Filtering::kNullCondition:
      return evaluate(filter->null_condition(), object);
    case api::Filtering::kStringArrayCondition:
      return evaluate(filter->string_array_condition(), object);
    case api::Filtering::kNumberArrayCondition:
      return evaluate(filter->number_array_condition(), object);
    case api::Filtering::kNormalCondition:
      return rootNotAnExpression("Filtering_NormalCondition");
    case api::Filtering::kNormalArrayCondition:
      return rootNotAnExpression("Filtering_NormalArrayCondition");
    case api::Filtering::ROOT_NOT_SET:
      break;
  }
  return rootNotAnExpression("<nil>");
}

// These overloads evaluate one node directly, without the Matcher check of the Filtering overload.
Outcome Filter(const LogicalOperator& op, const Value& object) { return evaluate(op, object); }
Outcome Filter(const api::StringCondition& cond, const Value& object) { return evaluate(cond, object); }
Outcome Filter(const api::NumberCondition& cond, const Value& object) { return evaluate(cond, object); }
Outcome Filter(const api::NullCondition& cond, const Value& object) { return evaluate(cond, object); }
Outcome Filter(const api::StringArrayCondition& cond, const Value& object) { return evaluate(cond, object); }
Outcome Filter(const api::NumberArrayCondition& cond, const Value& object) { return evaluate(cond, object); }

// --- Type names ------------------------------------------------------------------

namespace detail {

std::string typeNameOf(const std::type_info& type) {
  // Strings are named directly, since demangling would spell the alias out as its full template
  // name.
  if (type == typeid(std::string)) return "std::string";
  if (type == typeid(std::string_view)) return "std::string_view";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // __cxa_demangle returns a malloc'd buffer or null; on a nonzero status the raw mangled name is
  // used, and std::free accepts both results.
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

// Error texts for the non-message overloads of SetRoot, SetLeft and SetRight, naming the type that
// typeNameOf gives.
Error refuseRoot(const std::string& type) { return common::Errorf("Filtering.Root cannot be assigned to type %s", type); }
Error refuseLeft(const std::string& type) { return common::Errorf("Filtering.Left cannot be assigned to type %s", type); }
Error refuseRight(const std::string& type) {
  return common::Errorf("Filtering.Right cannot be assigned to type %s", type);
}

}  // namespace detail

}  // namespace toolkit::filtering
