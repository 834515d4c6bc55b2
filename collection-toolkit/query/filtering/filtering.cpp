#include "collection-toolkit/query/filtering/filtering.h"

#include <cxxabi.h>
#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <cstdlib>

namespace toolkit::filtering {

namespace {

using api::LogicalOperator;
using common::Error;
using google::protobuf::EnumDescriptor;
using google::protobuf::RepeatedPtrField;
using Kind = Value::Kind;

Outcome fail(Error err) {
  Outcome out;
  out.err = std::move(err);
  return out;
}

Outcome verdict(bool outcome, bool negative) {
  Outcome out;
  out.match = outcome != negative;
  return out;
}

Outcome typeMismatch(const char* reqType, const RepeatedPtrField<std::string>& path) {
  auto record = std::make_shared<TypeMismatchError>(
      TypeMismatchError{reqType, std::vector<std::string>(path.begin(), path.end())});
  Outcome out = fail(Error::New(record->Error()));
  out.typeMismatch = std::move(record);
  return out;
}

Outcome unsupportedOperator(const char* type, const EnumDescriptor* ops, int op) {
  auto record = std::make_shared<UnsupportedOperatorError>(UnsupportedOperatorError{type, operatorText(ops, op)});
  Outcome out = fail(Error::New(record->Error()));
  out.unsupportedOperator = std::move(record);
  return out;
}

Outcome notAnExpression(const char* holder) {
  return fail(common::Errorf("%s type does not implement FilteringExpression", holder));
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
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = need + 1;
  return cp;
}

locale_t unicodeLocale() {
  // Built into glibc, so it exists without installed locale data.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

int32_t toLower(int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  locale_t loc = unicodeLocale();
  return loc ? static_cast<int32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

// Equal after lower-casing both texts character by character. Bytes that are
// not valid UTF-8 are compared as they are, never mapped.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la;
    size_t lb;
    const int32_t ca = decodeUtf8(a, i, &la);
    const int32_t cb = decodeUtf8(b, j, &lb);
    if (ca < 0 || cb < 0) {
      if (ca != cb || a[i] != b[j]) return false;
    } else if (ca != cb && toLower(ca) != toLower(cb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

// --- Operators ----------------------------------------------------------------

Outcome evalOperator(const LogicalOperator& op, const Value& object, int depth);

Outcome evalLeft(const LogicalOperator& op, const Value& object, int depth) {
  switch (op.left_case()) {
    case LogicalOperator::kLeftOperator:
      return evalOperator(op.left_operator(), object, depth + 1);
    case LogicalOperator::kLeftStringCondition:
      return Filter(op.left_string_condition(), object);
    case LogicalOperator::kLeftNumberCondition:
      return Filter(op.left_number_condition(), object);
    case LogicalOperator::kLeftNullCondition:
      return Filter(op.left_null_condition(), object);
    case LogicalOperator::kLeftStringArrayCondition:
      return Filter(op.left_string_array_condition(), object);
    case LogicalOperator::kLeftNumberArrayCondition:
      return Filter(op.left_number_array_condition(), object);
    case LogicalOperator::kLeftNormalCondition:
      return notAnExpression("LogicalOperator_LeftNormalCondition");
    case LogicalOperator::kLeftNormalArrayCondition:
      return notAnExpression("LogicalOperator_LeftNormalArrayCondition");
    case LogicalOperator::LEFT_NOT_SET:
      break;
  }
  return notAnExpression("<nil>");
}

Outcome evalRight(const LogicalOperator& op, const Value& object, int depth) {
  switch (op.right_case()) {
    case LogicalOperator::kRightOperator:
      return evalOperator(op.right_operator(), object, depth + 1);
    case LogicalOperator::kRightStringCondition:
      return Filter(op.right_string_condition(), object);
    case LogicalOperator::kRightNumberCondition:
      return Filter(op.right_number_condition(), object);
    case LogicalOperator::kRightNullCondition:
      return Filter(op.right_null_condition(), object);
    case LogicalOperator::kRightStringArrayCondition:
      return Filter(op.right_string_array_condition(), object);
    case LogicalOperator::kRightNumberArrayCondition:
      return Filter(op.right_number_array_condition(), object);
    case LogicalOperator::kRightNormalCondition:
      return notAnExpression("LogicalOperator_RightNormalCondition");
    case LogicalOperator::kRightNormalArrayCondition:
      return notAnExpression("LogicalOperator_RightNormalArrayCondition");
    case LogicalOperator::RIGHT_NOT_SET:
      break;
  }
  return notAnExpression("<nil>");
}

Outcome evalOperator(const LogicalOperator& op, const Value& object, int depth) {
  if (depth > kMaxOperatorDepth) {
    return fail(common::Errorf("filter nests operators more than %d deep", kMaxOperatorDepth));
  }
  Outcome left = evalLeft(op, object, depth);
  if (left.err) return left;
  // Short circuits; an unlisted type always takes the right operand.
  if (op.type() == LogicalOperator::AND && !left.match) return verdict(false, op.is_negative());
  if (op.type() == LogicalOperator::OR && left.match) return verdict(true, op.is_negative());
  Outcome right = evalRight(op, object, depth);
  if (right.err) return right;
  return verdict(right.match, op.is_negative());
}

}  // namespace

// --- Errors ----------------------------------------------------------------------

std::string TypeMismatchError::Error() const {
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
  if (const auto* value = type->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

// --- Evaluation ------------------------------------------------------------------

Outcome Filter(const api::Filtering* filter, const Value& object) {
  if (filter == nullptr) return verdict(true, false);
  if (const Matcher* matcher = object.matcher()) return matcher->Match(filter);
  switch (filter->root_case()) {
    case api::Filtering::kOperator:
      return evalOperator(filter->operator_(), resolveObject(object), 1);
    case api::Filtering::kStringCondition:
      return Filter(filter->string_condition(), object);
    case api::Filtering::kNumberCondition:
      return Filter(filter->number_condition(), object);
    case api::Filtering::kNullCondition:
      return Filter(filter->null_condition(), object);
    case api::Filtering::kStringArrayCondition:
      return Filter(filter->string_array_condition(), object);
    case api::Filtering::kNumberArrayCondition:
      return Filter(filter->number_array_condition(), object);
    case api::Filtering::kNormalCondition:
      return notAnExpression("Filtering_NormalCondition");
    case api::Filtering::kNormalArrayCondition:
      return notAnExpression("Filtering_NormalArrayCondition");
    case api::Filtering::ROOT_NOT_SET:
      break;
  }
  return notAnExpression("<nil>");
}

Outcome Filter(const LogicalOperator& op, const Value& object) { return evalOperator(op, resolveObject(object), 1); }

Outcome Filter(const api::StringCondition& cond, const Value& object) {
  const Value field = fieldByFieldPath(object, cond.field_path()).Dereferenced();
  if (!field.is(Kind::kText)) return typeMismatch("string", cond.field_path());
  const std::string_view text = field.text();
  const std::string& value = cond.value();
  bool outcome;
  switch (cond.type()) {
    case api::StringCondition::EQ:
      outcome = text == value;
      break;
    case api::StringCondition::MATCH: {
      // Compiled anew each time; RE2 runs in time linear in the text.
      const RE2 re(value, RE2::Quiet);
      if (!re.ok()) return fail(Error::New(re.error()));
      outcome = RE2::PartialMatch(text, re);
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
      return unsupportedOperator("string", api::StringCondition::Type_descriptor(), cond.type());
  }
  return verdict(outcome, cond.is_negative());
}

Outcome Filter(const api::NumberCondition& cond, const Value& object) {
  const Value field = fieldByFieldPath(object, cond.field_path()).Dereferenced();
  if (!field.is(Kind::kNumber)) return typeMismatch("number", cond.field_path());
  const double number = field.number();
  const double value = cond.value();
  bool outcome;
  switch (cond.type()) {
    case api::NumberCondition::EQ:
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
      return unsupportedOperator("number", api::NumberCondition::Type_descriptor(), cond.type());
  }
  return verdict(outcome, cond.is_negative());
}

Outcome Filter(const api::NullCondition& cond, const Value& object) {
  const Value field = fieldByFieldPath(object, cond.field_path());
  if (!field.is(Kind::kReference)) return typeMismatch("nullable", cond.field_path());
  return verdict(field.absent(), cond.is_negative());
}

Outcome Filter(const api::StringArrayCondition& cond, const Value& object) {
  const Value field = fieldByFieldPath(object, cond.field_path()).Dereferenced();
  if (!field.is(Kind::kText)) return typeMismatch("string", cond.field_path());
  if (cond.type() != api::StringArrayCondition::IN) {
    return unsupportedOperator("[]string", api::StringArrayCondition::Type_descriptor(), cond.type());
  }
  const std::string_view text = field.text();
  bool outcome = false;
  for (const std::string& v : cond.values()) {
    if (text == v) {
      outcome = true;
      break;
    }
  }
  return verdict(outcome, cond.is_negative());
}

Outcome Filter(const api::NumberArrayCondition& cond, const Value& object) {
  const Value field = fieldByFieldPath(object, cond.field_path()).Dereferenced();
  if (!field.is(Kind::kNumber)) return typeMismatch("number", cond.field_path());
  if (cond.type() != api::NumberArrayCondition::IN) {
    return unsupportedOperator("number", api::NumberArrayCondition::Type_descriptor(), cond.type());
  }
  const double number = field.number();
  bool outcome = false;
  for (double v : cond.values()) {
    if (number == v) {
      outcome = true;
      break;
    }
  }
  return verdict(outcome, cond.is_negative());
}

// --- Type names ------------------------------------------------------------------

namespace detail {

std::string typeNameOf(const std::type_info& type) {
  if (type == typeid(std::string)) return "std::string";
  if (type == typeid(std::string_view)) return "std::string_view";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

Error refuseRoot(const std::string& type) { return common::Errorf("Filtering.Root cannot be assigned to type %s", type); }
Error refuseLeft(const std::string& type) { return common::Errorf("Filtering.Left cannot be assigned to type %s", type); }
Error refuseRight(const std::string& type) {
  return common::Errorf("Filtering.Right cannot be assigned to type %s", type);
}

}  // namespace detail

}  // namespace toolkit::filtering
