/*
 * Tests single-call evaluation by Filter against a protobuf message (Sample) and a plain record
 * (Device), first condition by condition, then through logical operators and the Filtering root.
 * Cases are built with the helpers from conditions.h, usually against the fully set message from
 * sample(), and compared as the text from show(), so an error's wording is checked as strictly as
 * a match. Other checks read the typeMismatch and unsupportedOperator records of an Outcome, field
 * lookup by proto name, JSON name or tag, a Matcher that decides on its own, and the bound on
 * operator nesting.
 */
#include "collection-toolkit/query/filtering/filtering.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "collection-toolkit/query/filtering/tests/conditions.h"
#include "collection-toolkit/query/filtering/tests/records.h"
#include "filtering_test_records.pb.h"

namespace toolkit::filtering {
namespace {

using namespace toolkit::api;
using filtering_test::Device;
using filtering_test::Sample;

// A quiet NaN makes every ordered comparison and equality false; the tests use it to show that
// negation then turns the result true, and that a NaN in a list does not prevent a later value
// from matching.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- StringCondition ---------------------------------------------------------

TEST(StringCondition, OperatorsOnAMessageField) {
  // The operator is a plain int, so the cases can pass numbers outside the enum (7, 9, -1); want
  // is the text produced by show().
  struct Case {
    int op;
    const char* value;
    bool negative;
    const char* want;
  };
  // sample() sets name to "abc". MATCH finds the pattern anywhere unless it is anchored, so "b"
  // matches and "^b" does not. The ordering operators compare the field against the value, so
  // "abc" GT "ab" holds. An unsupported operator gives the same error whether or not the condition
  // is negated.
  const Case cases[] = {
      {StringCondition::EQ, "abc", false, "true"},
      {StringCondition::EQ, "ABC", false, "false"},
      {StringCondition::EQ, "abc", true, "false"},
      {StringCondition::IEQ, "ABC", false, "true"},
      {StringCondition::IEQ, "ABD", false, "false"},
      {StringCondition::IEQ, "ABC", true, "false"},
      {StringCondition::MATCH, "b", false, "true"},
      {StringCondition::MATCH, "^b", false, "false"},
      {StringCondition::MATCH, "^a.c$", false, "true"},
      {StringCondition::MATCH, "^b", true, "true"},
      {StringCondition::GT, "b", false, "false"},
      {StringCondition::LT, "b", false, "true"},
      {StringCondition::GT, "ab", false, "true"},  // a proper prefix orders first
      {StringCondition::LT, "abcd", false, "true"},
      {StringCondition::GE, "abc", false, "true"},
      {StringCondition::LE, "abc", false, "true"},
      {StringCondition::GE, "abd", false, "false"},
      {StringCondition::LE, "abb", false, "false"},
      {StringCondition::LE, "abb", true, "true"},
      {7, "abc", false, "error: 7 is not supported for string type"},
      {9, "abc", true, "error: 9 is not supported for string type"},
      {-1, "abc", false, "error: -1 is not supported for string type"},
  };
  // Built once and passed as const, so every case sees the same field values.
  const Sample s = sample();
  for (const Case& c : cases) {
    // Tags any failure inside the loop with the case that caused it.
    SCOPED_TRACE(testing::Message() << "op " << c.op << " value " << c.value << " negative " << c.negative);
    EXPECT_EQ(show(Filter(str({"name"}, c.op, c.value, c.negative), s)), c.want);
  }
}

TEST(StringCondition, ByteOrderAndUnicodeCaseFolding) {
  struct Case {
    const char* field;
    int op;
    const char* value;
    bool want;
  };
  // Each case sets a Device record's name and expects only a match result, because none of these
  // inputs raises an error.
  const Case cases[] = {
      {"B", StringCondition::LT, "a", true},             // byte order, not alphabetical
      {"\xc3\xa9", StringCondition::GT, "z", true},      // bytes compare unsigned
      {"ab", StringCondition::LT, "abc", true},
      {"", StringCondition::LT, "a", true},
      {"\xc3\x84\xc3\x96X", StringCondition::IEQ, "\xc3\xa4\xc3\xb6x", true},  // ÄÖX / äöx
      {"\xce\xa3\xce\x91", StringCondition::IEQ, "\xcf\x83\xce\xb1", true},    // ΣΑ / σα
      {"Stra\xc3\x9f" "e", StringCondition::IEQ, "STRASSE", false},            // simple mapping only
      {"\xff" "A", StringCondition::IEQ, "\xff" "a", true},                     // invalid byte kept
      {"\xff", StringCondition::IEQ, "\xfe", false},
      {"\xff", StringCondition::IEQ, "\xef\xbf\xbd", false},  // not equated with U+FFFD
      {"abc", StringCondition::IEQ, "ab", false},
  };
  // A fresh record for each case, so no name carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field << " op " << c.op << " " << c.value);
    Device d;
    d.name = c.field;
    EXPECT_EQ(show(Filter(str({"name"}, c.op, c.value), d)), c.want ? "true" : "false");
  }
}

// Equality compares texts a word at a time up to some length: every length
// around those steps, with one byte changed at each place, on a message
// field and in a list.
TEST(StringCondition, EqualityFindsADifferenceAtEveryPlaceAndLength) {
  // For each length n, the name is n copies of 'k' and the list holds that same text. Both the EQ
  // condition and the list must match before any byte is changed.
  for (size_t n = 0; n <= 40; ++n) {
    Sample s = sample();
    s.set_name(std::string(n, 'k'));
    StringArrayCondition in;
    in.add_field_path("name");
    in.add_values(s.name());
    SCOPED_TRACE(testing::Message() << "length " << n);
    EXPECT_EQ(show(Filter(str({"name"}, StringCondition::EQ, s.name()), s)), "true");
    EXPECT_EQ(show(Filter(in, s)), "true");
    // Each position gets its own mismatch, so a comparison that skipped a byte at any offset or
    // any tail length would wrongly report true here.
    for (size_t at = 0; at < n; ++at) {
      std::string other = s.name();
      // 0x80 lies outside ASCII and differs from 'k', so the texts differ at exactly this position
      // and nowhere else.
      other[at] = '\x80';
      // Reuses the one list condition, replacing its only value.
      in.set_values(0, other);
      EXPECT_EQ(show(Filter(str({"name"}, StringCondition::EQ, other), s)), "false") << "at " << at;
      EXPECT_EQ(show(Filter(in, s)), "false") << "at " << at;
    }
    // A value one byte longer agrees on the whole common prefix, so this checks that the lengths
    // are compared as well.
    EXPECT_EQ(show(Filter(str({"name"}, StringCondition::EQ, s.name() + "k"), s)), "false");
  }
}

TEST(StringCondition, MatchPatternThatDoesNotCompileFailsWithTheCompileError) {
  // RE2 compiled quietly serves as the reference: the error from Filter must be RE2's own message
  // for the same pattern.
  const RE2 reference("(", RE2::Quiet);
  ASSERT_FALSE(reference.ok());
  const Outcome out = Filter(str({"name"}, StringCondition::MATCH, "("), sample());
  EXPECT_FALSE(out.match);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.text(), reference.error());
  // A compile failure is an error of its own kind and sets neither the type-mismatch record nor
  // the unsupported-operator record.
  EXPECT_FALSE(out.typeMismatch || out.unsupportedOperator);
}

TEST(StringCondition, MatchRunsInLinearTime) {
  // Catastrophic for a backtracking matcher; an automaton answers at once.
  Device d;
  // The trailing "!" means the anchored pattern can fail only after the whole run of 5000 'a' has
  // been consumed.
  d.name = std::string(5000, 'a') + "!";
  EXPECT_EQ(show(Filter(str({"name"}, StringCondition::MATCH, "^(a+)+$"), d)), "false");
}

// --- Kinds, lookup and the type-mismatch rule --------------------------------------

TEST(Conditions, KindCheckComesBeforeTheOperator) {
  struct Case {
    Outcome out;
    const char* want;
  };
  const Sample s = sample();
  // Several cases also carry an unsupported operator (7, 9), yet the error names the kind, which
  // shows the kind check runs first. A missing path, bytes, repeated, map and message fields all
  // fail as "not a string type", and the path is joined with dots.
  const Case cases[] = {
      {Filter(str({"small"}, 7, "x"), s), "error: small is not a string type"},
      {Filter(num({"name"}, 9, 1), s), "error: name is not a number type"},
      {Filter(num({"flag"}, NumberCondition::EQ, 3), s), "error: flag is not a number type"},
      {Filter(null({"name"}), s), "error: name is not a nullable type"},
      {Filter(str({"nope", "deeper"}, StringCondition::EQ, ""), s), "error: nope.deeper is not a string type"},
      {Filter(str({}, StringCondition::EQ, ""), s), "error:  is not a string type"},  // empty path: leading blank
      {Filter(str({"blob"}, StringCondition::EQ, "abc"), s), "error: blob is not a string type"},
      {Filter(str({"tags"}, StringCondition::EQ, "abc"), s), "error: tags is not a string type"},
      {Filter(str({"labels"}, StringCondition::EQ, "abc"), s), "error: labels is not a string type"},
      {Filter(str({"inner"}, StringCondition::EQ, ""), s), "error: inner is not a string type"},
  };
  // Each Outcome was computed when the table was built; this loop only compares the rendered text.
  for (const Case& c : cases) EXPECT_EQ(show(c.out), c.want);

  // The record keeps the required kind and the whole path as given, even though only the first
  // element selects a field.
  const Outcome out = Filter(num({"flag", "x"}, NumberCondition::EQ, 3), s);
  ASSERT_TRUE(out.typeMismatch);
  EXPECT_EQ(out.typeMismatch->ReqType, "number");
  EXPECT_EQ(out.typeMismatch->FieldPath, (std::vector<std::string>{"flag", "x"}));
  EXPECT_FALSE(out.unsupportedOperator);
}

TEST(Conditions, UnsupportedOperatorRecords) {
  const Sample s = sample();
  // Type 1 cast into the array conditions gives an operator they do not support, while the field
  // kinds ("name" a text, "small" a number) are right, so evaluation reaches the operator check.
  StringArrayCondition strIn;
  strIn.add_field_path("name");
  strIn.set_type(static_cast<StringArrayCondition::Type>(1));
  NumberArrayCondition numIn;
  numIn.add_field_path("small");
  numIn.set_type(static_cast<NumberArrayCondition::Type>(1));

  struct Case {
    Outcome out;
    const char* type;
    const char* op;
  };
  // The string list reports its type as "[]string", but the number list reports plain "number",
  // the same as a single number condition.
  const Case cases[] = {
      {Filter(strIn, s), "[]string", "1"},
      {Filter(numIn, s), "number", "1"},
      {Filter(num({"small"}, 5, 1), s), "number", "5"},
      {Filter(str({"name"}, 7, ""), s), "string", "7"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.out.unsupportedOperator) << show(c.out);
    EXPECT_FALSE(c.out.match);
    EXPECT_EQ(c.out.unsupportedOperator->Type, c.type);
    EXPECT_EQ(c.out.unsupportedOperator->Op, c.op);
    // The error text is assembled from the recorded Op and Type, so the record and the text cannot
    // disagree.
    EXPECT_EQ(c.out.err.text(), std::string(c.op) + " is not supported for " + c.type + " type");
  }
  // The operator text names listed values; evaluation never reaches them.
  EXPECT_EQ(operatorText(NumberCondition::Type_descriptor(), 1), "GT");
  EXPECT_EQ(operatorText(StringCondition::Type_descriptor(), 1), "MATCH");
  EXPECT_EQ(operatorText(StringCondition::Type_descriptor(), -3), "-3");
}

// fieldByFieldPath returns a Value whose kind reports what was found, and kNone when nothing was.
// The proto name and the JSON name both find a field, but other capitalisations do not. A oneof
// group is found as kDynamic while its members are not, and message fields and proto3 optionals
// are kReference.
TEST(FieldLookup, MessageFieldsByProtoOrJsonName) {
  Sample s = sample();
  struct Case {
    std::vector<std::string> path;
    Value::Kind kind;
  };
  const Case cases[] = {
      {{"is_negative"}, Value::Kind::kOther},  // bool
      {{"isNegative"}, Value::Kind::kOther},
      {{"IsNegative"}, Value::Kind::kNone},
      {{"picked"}, Value::Kind::kNone},  // an alternative is not a field of the message
      {{"picked_inner"}, Value::Kind::kNone},
      {{"choice"}, Value::Kind::kDynamic},  // the group is
      {{"inner"}, Value::Kind::kReference},
      {{"nickname"}, Value::Kind::kReference},  // proto3 optional
      {{"level"}, Value::Kind::kNumber},
      {{"name", "ignored"}, Value::Kind::kText},
      {{}, Value::Kind::kNone},
  };
  for (const Case& c : cases) {
    // The lookup takes the path in the proto's repeated-string form, so the vector is copied into
    // one.
    google::protobuf::RepeatedPtrField<std::string> path(c.path.begin(), c.path.end());
    // The case's first path element labels the failure, or "<empty>" when the path has none.
    EXPECT_EQ(fieldByFieldPath(ValueOf(s), path).kind(), c.kind) << (c.path.empty() ? "<empty>" : c.path[0]);
  }
  // The JSON name of an earlier field wins over the proto name of a later one.
  EXPECT_EQ(show(Filter(str({"target"}, StringCondition::EQ, "A"), s)), "true");
  // sample() sets alias to "A" and target to "T", so the proto name "alias" finds the same field
  // and the same "A".
  EXPECT_EQ(show(Filter(str({"alias"}, StringCondition::EQ, "A"), s)), "true");
  // Only the first element selects: "name" of the object itself.
  EXPECT_EQ(show(Filter(str({"name", "first"}, StringCondition::EQ, "abc"), s)), "true");
  // The group is found, but nothing accepts its value.
  EXPECT_EQ(show(Filter(str({"choice"}, StringCondition::EQ, "abc"), s)), "error: choice is not a string type");
  // The alternative holds "abc", but because it is not a field of the message, the lookup fails
  // before any comparison.
  EXPECT_EQ(show(Filter(str({"picked"}, StringCondition::EQ, "abc"), s)), "error: picked is not a string type");
  EXPECT_EQ(show(Filter(null({"choice"}), s)), "error: choice is not a nullable type");
}

// On records, a field is found by the JSON name from its tag, or by its own name when it has no
// tag. The tag ",omitempty" gives an empty JSON name, so only the path "" reaches hidden.
TEST(FieldLookup, RecordFieldsByJsonTag) {
  Device d;
  d.name = "n";
  d.hidden = "h";
  d.Plain = "p";
  struct Case {
    std::vector<std::string> path;
    const char* want;  // of StringCondition EQ against the field's own value
    const char* value;
  };
  const Case cases[] = {
      {{"name"}, "true", "n"},
      {{"Name"}, "error: Name is not a string type", "n"},  // a tagged field goes by its tag only
      {{"Plain"}, "true", "p"},                             // untagged: its own name
      {{"hidden"}, "error: hidden is not a string type", "h"},  // tag ",omitempty": empty JSON name
      {{""}, "true", "h"},
      {{"first"}, "true", "first-of-two"},  // first field in declaration order wins
  };
  // Set after the table is built; the table only holds the expected values, and evaluation happens
  // in the loop below.
  d.first = "first-of-two";
  d.second = "second-of-two";
  for (const Case& c : cases) {
    EXPECT_EQ(show(Filter(str(c.path, StringCondition::EQ, c.value), d)), c.want) << c.path[0];
  }
  // getJSONName takes the part of the tag before the first comma, and falls back to the member's
  // own name only when the tag is absent or empty. "-" is returned as written.
  EXPECT_EQ(getJSONName({"F", std::nullopt, nullptr}), "F");
  EXPECT_EQ(getJSONName({"F", "", nullptr}), "F");
  EXPECT_EQ(getJSONName({"F", "f", nullptr}), "f");
  EXPECT_EQ(getJSONName({"F", "f,omitempty,string", nullptr}), "f");
  EXPECT_EQ(getJSONName({"F", ",omitempty", nullptr}), "");
  EXPECT_EQ(getJSONName({"F", "-", nullptr}), "-");
}

TEST(FieldLookup, ObjectsThatAreNotRecords) {
  const StringCondition c = str({"name"}, StringCondition::EQ, "abc");
  Device d;
  d.name = "abc";
  const Device* pointer = &d;
  const Device* nothing = nullptr;
  const Sample s = sample();
  const Sample* sp = &s;
  // A pointer, a pointer to a pointer and a filled optional are all followed through to the record
  // or message they hold.
  EXPECT_EQ(show(Filter(c, pointer)), "true");  // looked through
  EXPECT_EQ(show(Filter(c, &pointer)), "true");
  EXPECT_EQ(show(Filter(c, sp)), "true");
  EXPECT_EQ(show(Filter(c, std::optional<Device>(d))), "true");
  // A null pointer, an empty Value, an int and a string give no record to look into, so lookup
  // fails and reports a kind error.
  EXPECT_EQ(show(Filter(c, nothing)), "error: name is not a string type");
  EXPECT_EQ(show(Filter(c, Value())), "error: name is not a string type");
  EXPECT_EQ(show(Filter(c, 42)), "error: name is not a string type");
  EXPECT_EQ(show(Filter(c, std::string("abc"))), "error: name is not a string type");

  // The same through an operator, which resolves the object once for all its conditions.
  Filtering f;
  auto* op = f.mutable_operator_();
  *op->mutable_left_string_condition() = c;
  op->mutable_right_null_condition()->add_field_path("inner");
  // Sample's name is "abc" and inner is unset, so both sides hold, whether the object arrives
  // through a pointer or an optional.
  EXPECT_EQ(show(Filter(&f, sp)), "true");
  EXPECT_EQ(show(Filter(&f, std::optional<Sample>(s))), "true");
  // Device has no nullable "inner", so the right side fails once the left has matched.
  EXPECT_EQ(show(Filter(*op, pointer)), "error: inner is not a nullable type");
  // A null message pointer fails at the first condition, with the same error as a null record
  // pointer.
  EXPECT_EQ(show(Filter(&f, static_cast<const Sample*>(nullptr))), "error: name is not a string type");
}

// --- Numbers --------------------------------------------------------------------------

TEST(NumberCondition, FieldKindsAndComparisons) {
  Sample s = sample();
  Device d;
  d.level = 3;
  struct Case {
    Outcome out;
    const char* want;
  };
  // The cases cover uint32, enum and a record's uint8 field. big holds 2^64 - 1 read as unsigned;
  // converted to double it rounds to 2^64, so EQ 18446744073709551616 holds. The float 0.5 is
  // exactly representable, so EQ 0.5 is true.
  const Case cases[] = {
      {Filter(num({"small"}, NumberCondition::EQ, 3), s), "true"},  // uint32
      {Filter(num({"level"}, NumberCondition::EQ, 3), s), "true"},  // enum
      {Filter(num({"level"}, NumberCondition::EQ, 3), d), "true"},  // uint8 of a record
      {Filter(num({"big"}, NumberCondition::GT, 0), s), "true"},    // 2^64 - 1, not -1
      {Filter(num({"big"}, NumberCondition::EQ, 18446744073709551616.0), s), "true"},
      {Filter(num({"delta"}, NumberCondition::LT, 0), s), "true"},
      {Filter(num({"delta"}, NumberCondition::GE, -5), s), "true"},
      {Filter(num({"delta"}, NumberCondition::GT, -5), s), "false"},
      {Filter(num({"ratio"}, NumberCondition::EQ, 0.5), s), "true"},  // float read exactly
      {Filter(num({"score"}, NumberCondition::LE, 2.5), s), "true"},
      {Filter(num({"score"}, NumberCondition::LT, 2.5), s), "false"},
      {Filter(num({"score"}, NumberCondition::LT, 2.5, true), s), "true"},
      {Filter(num({"score"}, NumberCondition::EQ, kNaN), s), "false"},
      {Filter(num({"score"}, NumberCondition::LE, kNaN, true), s), "true"},  // false, then inverted
      {Filter(num({"ratio"}, 5, kNaN), s), "error: 5 is not supported for number type"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(show(cases[i].out), cases[i].want) << "case " << i;

  // With the field itself NaN, all five listed operators (0 to 4) compare false, and their
  // negations are true.
  s.set_score(kNaN);
  for (int op : {0, 1, 2, 3, 4}) {
    EXPECT_EQ(show(Filter(num({"score"}, op, 1), s)), "false") << op;
    EXPECT_EQ(show(Filter(num({"score"}, op, 1, true), s)), "true") << op;
  }
}

TEST(NumberArrayCondition, InList) {
  const Sample s = sample();
  // Builds a number list condition over one field, optionally negated.
  auto in = [](const char* field, std::vector<double> values, bool negative = false) {
    NumberArrayCondition c;
    c.add_field_path(field);
    for (double v : values) c.add_values(v);
    c.set_is_negative(negative);
    return c;
  };
  EXPECT_EQ(show(Filter(in("small", {1, 3}), s)), "true");
  EXPECT_EQ(show(Filter(in("small", {1, 2}), s)), "false");
  EXPECT_EQ(show(Filter(in("small", {1, 3}, true), s)), "false");
  // An empty list never matches, so its negation always matches.
  EXPECT_EQ(show(Filter(in("small", {}), s)), "false");
  EXPECT_EQ(show(Filter(in("small", {}, true), s)), "true");
  EXPECT_EQ(show(Filter(in("level", {3}), s)), "true");
  // NaN equals nothing, but the next value 2.5 equals score, so the list still matches.
  EXPECT_EQ(show(Filter(in("score", {kNaN, 2.5}), s)), "true");
  EXPECT_EQ(show(Filter(in("name", {3}), s)), "error: name is not a number type");
}

// --- Text lists and nulls ---------------------------------------------------------------

TEST(StringArrayCondition, InList) {
  const Sample s = sample();
  // The text counterpart of the list builder above.
  auto in = [](const char* field, std::vector<std::string> values, bool negative = false) {
    StringArrayCondition c;
    c.add_field_path(field);
    for (auto& v : values) c.add_values(v);
    c.set_is_negative(negative);
    return c;
  };
  EXPECT_EQ(show(Filter(in("name", {"x", "abc"}), s)), "true");
  EXPECT_EQ(show(Filter(in("name", {"ABC"}), s)), "false");
  EXPECT_EQ(show(Filter(in("name", {"abc"}, true), s)), "false");
  EXPECT_EQ(show(Filter(in("name", {}), s)), "false");
  EXPECT_EQ(show(Filter(in("name", {}, true), s)), "true");
  // The field is one text; a list field is not.
  EXPECT_EQ(show(Filter(in("tags", {"abc"}), s)), "error: tags is not a string type");
}

// Only references are nullable: unset message fields and proto3 optionals on Sample, and owner and
// parent on Device. A dynamic member and a number are refused even when they are set.
TEST(NullCondition, ReferencesOnlyAndNotLookedThrough) {
  Sample unset = sample();
  Sample set = sample();
  set.mutable_inner()->set_label("x");
  set.set_nickname("nick");
  Device owner;
  Device d;
  d.owner = "o";
  d.parent = &owner;
  d.any = std::string("abc");
  const Device bare;
  struct Case {
    Outcome out;
    const char* want;
  };
  const Case cases[] = {
      {Filter(null({"inner"}), unset), "true"},
      {Filter(null({"inner"}), set), "false"},
      {Filter(null({"inner"}, true), set), "true"},
      {Filter(null({"nickname"}), unset), "true"},
      {Filter(null({"nickname"}), set), "false"},
      {Filter(null({"owner"}), bare), "true"},
      {Filter(null({"owner"}), d), "false"},
      {Filter(null({"parent"}), bare), "true"},
      {Filter(null({"parent"}, true), d), "true"},
      {Filter(null({"missing"}), d), "error: missing is not a nullable type"},
      {Filter(null({"any"}), d), "error: any is not a nullable type"},  // dynamic members are refused
      {Filter(null({"level"}), d), "error: level is not a nullable type"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(show(cases[i].out), cases[i].want) << "case " << i;

  // The other conditions look through references and dynamic members.
  EXPECT_EQ(show(Filter(str({"nickname"}, StringCondition::EQ, "nick"), set)), "true");
  // An unset optional has no text to look through to, so a string condition on it fails with a
  // kind error.
  EXPECT_EQ(show(Filter(str({"nickname"}, StringCondition::EQ, ""), unset)), "error: nickname is not a string type");
  EXPECT_EQ(show(Filter(str({"owner"}, StringCondition::EQ, "o"), d)), "true");
  EXPECT_EQ(show(Filter(str({"any"}, StringCondition::EQ, "abc"), d)), "true");
  // bare leaves any empty, so nothing is there to compare.
  EXPECT_EQ(show(Filter(str({"any"}, StringCondition::EQ, "abc"), bare)), "error: any is not a string type");
  // parent leads to a Device, and a record is not a text.
  EXPECT_EQ(show(Filter(str({"parent"}, StringCondition::EQ, ""), d)), "error: parent is not a string type");
}

// --- Operators and the root --------------------------------------------------------------

enum class Operand { kUnset, kTrue, kFalse, kError, kNormal, kNormalArray, kNegatedFalse };

// Fills one operand slot of an operator through Setters, which pick the left or right accessors.
// kUnset leaves the slot empty; kError puts a number condition on the bool flag, which always
// fails; kNormal and kNormalArray select alternatives that evaluation does not implement.
template <class Setters>
void place(Operand o, const Setters& set) {
  switch (o) {
    case Operand::kUnset:
      break;
    case Operand::kTrue:
      *set.str() = str({"name"}, StringCondition::EQ, "abc");
      break;
    case Operand::kFalse:
      *set.str() = str({"name"}, StringCondition::EQ, "x");
      break;
    case Operand::kNegatedFalse:
      *set.str() = str({"name"}, StringCondition::EQ, "x", true);
      break;
    case Operand::kError:
      *set.num() = num({"flag"}, NumberCondition::EQ, 1);
      break;
    case Operand::kNormal:
      set.normal();
      break;
    case Operand::kNormalArray:
      set.normalArray();
      break;
  }
}

// The Left and Right adapters let place fill either side with the same code.
LogicalOperator makeOperator(int type, bool negative, Operand left, Operand right) {
  LogicalOperator op;
  op.set_type(static_cast<LogicalOperator::Type>(type));
  op.set_is_negative(negative);
  struct Left {
    LogicalOperator* op;
    StringCondition* str() const { return op->mutable_left_string_condition(); }
    NumberCondition* num() const { return op->mutable_left_number_condition(); }
    // Calling a mutable accessor is enough to select that oneof alternative, here with an empty
    // message.
    void normal() const { op->mutable_left_normal_condition(); }
    void normalArray() const { op->mutable_left_normal_array_condition(); }
  };
  struct Right {
    LogicalOperator* op;
    StringCondition* str() const { return op->mutable_right_string_condition(); }
    NumberCondition* num() const { return op->mutable_right_number_condition(); }
    void normal() const { op->mutable_right_normal_condition(); }
    void normalArray() const { op->mutable_right_normal_array_condition(); }
  };
  place(left, Left{&op});
  place(right, Right{&op});
  return op;
}

TEST(LogicalOperator, ShortCircuitsNegationAndUnlistedTypes) {
  using O = Operand;
  constexpr int AND = LogicalOperator::AND;
  constexpr int OR = LogicalOperator::OR;
  // The error produced when evaluation reaches an empty operand slot.
  const char* const kNil = "error: <nil> type does not implement FilteringExpression";
  struct Case {
    int type;
    bool negative;
    Operand left, right;
    const char* want;
  };
  // AND with a false left, and OR with a true left, never look at the right side, even when it is
  // unset, erroneous or unimplemented; negation applies to the short-circuited result. An unlisted
  // type still evaluates the left side, so an error there wins, and otherwise yields the right
  // side.
  const Case cases[] = {
      {AND, false, O::kFalse, O::kUnset, "false"},  // right never looked at
      {AND, true, O::kFalse, O::kUnset, "true"},
      {AND, false, O::kFalse, O::kError, "false"},
      {OR, false, O::kTrue, O::kUnset, "true"},
      {OR, true, O::kTrue, O::kUnset, "false"},
      {OR, false, O::kTrue, O::kNormal, "true"},
      {AND, false, O::kTrue, O::kUnset, kNil},
      {OR, false, O::kFalse, O::kUnset, kNil},
      {AND, false, O::kTrue, O::kTrue, "true"},
      {AND, false, O::kTrue, O::kFalse, "false"},
      {AND, true, O::kTrue, O::kTrue, "false"},
      {AND, false, O::kNegatedFalse, O::kTrue, "true"},  // an operand's own negation is its own
      {OR, false, O::kFalse, O::kTrue, "true"},
      {OR, false, O::kFalse, O::kFalse, "false"},
      {OR, true, O::kFalse, O::kFalse, "true"},
      {2, false, O::kTrue, O::kFalse, "false"},  // unlisted: always the right operand
      {2, false, O::kFalse, O::kTrue, "true"},
      {2, true, O::kFalse, O::kTrue, "false"},
      {-1, false, O::kTrue, O::kUnset, kNil},
      {2, false, O::kError, O::kTrue, "error: flag is not a number type"},
      {AND, false, O::kTrue, O::kError, "error: flag is not a number type"},
      {AND, true, O::kError, O::kTrue, "error: flag is not a number type"},
      {AND, false, O::kUnset, O::kTrue, kNil},
      {OR, false, O::kNormal, O::kTrue, "error: LogicalOperator_LeftNormalCondition type does not implement FilteringExpression"},
      {OR, false, O::kNormalArray, O::kTrue, "error: LogicalOperator_LeftNormalArrayCondition type does not implement FilteringExpression"},
      {AND, false, O::kTrue, O::kNormal, "error: LogicalOperator_RightNormalCondition type does not implement FilteringExpression"},
      {AND, false, O::kTrue, O::kNormalArray, "error: LogicalOperator_RightNormalArrayCondition type does not implement FilteringExpression"},
  };
  const Sample s = sample();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome out = Filter(makeOperator(c.type, c.negative, c.left, c.right), s);
    EXPECT_EQ(show(out), c.want) << "case " << i;
    // Whenever evaluation fails, the reported match must be false.
    if (out.err) {
      EXPECT_FALSE(out.match);
    }
  }
}

TEST(Filtering, RootAlternatives) {
  const Sample s = sample();
  // Each mutable accessor switches the root's oneof to a new alternative, so every step tests a
  // different alternative. An empty string list on "name" matches nothing; the number list holding
  // 3 matches small.
  Filtering f;
  EXPECT_EQ(show(Filter(&f, s)), "error: <nil> type does not implement FilteringExpression");
  f.mutable_normal_condition();
  EXPECT_EQ(show(Filter(&f, s)), "error: Filtering_NormalCondition type does not implement FilteringExpression");
  f.mutable_normal_array_condition();
  EXPECT_EQ(show(Filter(&f, s)), "error: Filtering_NormalArrayCondition type does not implement FilteringExpression");

  *f.mutable_string_condition() = str({"name"}, StringCondition::EQ, "abc");
  EXPECT_EQ(show(Filter(&f, s)), "true");
  *f.mutable_number_condition() = num({"small"}, NumberCondition::GT, 3);
  EXPECT_EQ(show(Filter(&f, s)), "false");
  *f.mutable_null_condition() = null({"inner"});
  EXPECT_EQ(show(Filter(&f, s)), "true");
  f.mutable_string_array_condition()->add_field_path("name");
  EXPECT_EQ(show(Filter(&f, s)), "false");
  f.mutable_number_array_condition()->add_field_path("small");
  f.mutable_number_array_condition()->add_values(3);
  EXPECT_EQ(show(Filter(&f, s)), "true");
  *f.mutable_operator_() = makeOperator(LogicalOperator::OR, false, Operand::kFalse, Operand::kTrue);
  EXPECT_EQ(show(Filter(&f, s)), "true");
}

TEST(Filtering, AbsentFilterMatchesAnything) {
  // With no filter at all, the object is never inspected, not even for being a record.
  EXPECT_EQ(show(Filter(nullptr, Value())), "true");
  EXPECT_EQ(show(Filter(nullptr, 42)), "true");
  EXPECT_EQ(show(Filter(nullptr, sample())), "true");
}

// A Matcher that counts its calls, remembers the filter it was given and returns a preset outcome.
// The counters are mutable because Match is const.
struct SelfMatching : Matcher {
  mutable int calls = 0;
  mutable const Filtering* seen = nullptr;
  Outcome out;
  Outcome Match(const Filtering* filter) const override {
    ++calls;
    seen = filter;
    return out;
  }
};

TEST(Filtering, MatcherDecidesAlone) {
  SelfMatching m;
  m.out.match = true;
  // An outcome that is both a match and an error; it must come back exactly as set.
  m.out.err = common::Error::New("own verdict");
  Filtering noRoot;
  const Outcome out = Filter(&noRoot, m);
  EXPECT_EQ(m.calls, 1);
  EXPECT_EQ(m.seen, &noRoot);
  EXPECT_TRUE(out.match);  // passed on unchanged, error and all
  EXPECT_EQ(out.err, m.out.err);

  Filtering decided;
  *decided.mutable_string_condition() = str({"name"}, StringCondition::EQ, "abc");
  m.out = Outcome{};
  // sample() is not the object here, and the matcher's reset outcome says no match, so the
  // condition is never evaluated against m.
  EXPECT_EQ(show(Filter(&decided, &m)), "false");  // through a pointer too
  EXPECT_EQ(m.calls, 2);

  // Only the root consults it; a node called directly does not.
  EXPECT_EQ(show(Filter(decided.string_condition(), m)), "error: name is not a string type");
  EXPECT_EQ(m.calls, 2);
  // And an absent filter is decided before it.
  EXPECT_EQ(show(Filter(nullptr, m)), "true");
  EXPECT_EQ(m.calls, 2);
}

// A chain of `depth` operators: AND(AND(... AND(true, true) ..., true), true).
Filtering chain(int depth) {
  Filtering f;
  LogicalOperator* op = f.mutable_operator_();
  for (int i = 1; i <= depth; ++i) {
    *op->mutable_right_string_condition() = str({"name"}, StringCondition::EQ, "abc");
    if (i == depth) {
      *op->mutable_left_string_condition() = str({"name"}, StringCondition::EQ, "abc");
    } else {
      op = op->mutable_left_operator();
    }
  }
  return f;
}

TEST(Filtering, NestingDepthIsBounded) {
  const Sample s = sample();
  // A chain of exactly kMaxOperatorDepth operators is evaluated normally; one more gives the depth
  // error.
  const Filtering atBound = chain(kMaxOperatorDepth);
  EXPECT_EQ(show(Filter(&atBound, s)), "true");
  const Filtering beyond = chain(kMaxOperatorDepth + 1);
  EXPECT_EQ(show(Filter(&beyond, s)), "error: filter nests operators more than 100 deep");
  // A chain of 10000 levels is reported with the same error.
  Filtering deep = chain(10000);
  EXPECT_EQ(show(Filter(&deep, s)), "error: filter nests operators more than 100 deep");
  // Tearing down such a tree recurses in protobuf itself; release it level by level.
  std::vector<std::unique_ptr<LogicalOperator>> levels;
  // release_operator_ and release_left_operator hand each level to its own unique_ptr with its
  // left operator already detached, so popping from the back destroys one shallow level at a time,
  // innermost first.
  levels.emplace_back(deep.release_operator_());
  while (levels.back()->has_left_operator()) levels.emplace_back(levels.back()->release_left_operator());
  while (!levels.empty()) levels.pop_back();
}

}  // namespace
}  // namespace toolkit::filtering
