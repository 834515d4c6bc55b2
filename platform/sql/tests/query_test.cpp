/*
 * Tests for binding values to `?` placeholders and for rendering queries. The parameterised cases
 * pair input SQL and values with the SQL and flattened value list that `Bind` must produce. The
 * remaining tests check error cases, that `Where` and `Order` leave their query unchanged, the
 * logical-word check that decides whether a condition gets parentheses, identifier quoting and UTC
 * formatting of date-times.
 */
#include "platform/sql/query.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sql {
namespace {

using namespace std::chrono;

// With kBlue at 3 rather than 1, the EnumIsItsNumber case shows that the enumerator's stored
// number is bound, not its position.
enum Color : int { kRed = 0, kBlue = 3 };

// Has a `GormValue` member, so `Value`'s constructor turns it into the returned `Expr`. The bound
// SQL must then carry `UNHEX(?)` in place of the placeholder, and the expression's own byte string
// takes the placeholder's slot in the values.
struct SelfBinding {
  Expr GormValue(const common::ContextPtr&, const Query*) const {
    return Expr{"UNHEX(?)", {Bytes{"ab"}}, false};
  }
};

// Wraps text as `Bytes`, so the cases compare byte strings, which are a different alternative from
// texts with the same content.
Bytes B(std::string s) { return Bytes{std::move(s)}; }

// `name` becomes the test's suffix through the naming lambda at the end of the instantiation;
// `vars` go in, and `wantSql` and `wantVars` are what `Bind` must return.
struct BindCase {
  const char* name;
  std::string sql;
  std::vector<Value> vars;
  std::string wantSql;
  std::vector<Value> wantVars;
};

class BindTest : public ::testing::TestWithParam<BindCase> {};

// Binding must succeed; the error text is printed otherwise. The check then compares the rewritten
// SQL and the flattened value list.
TEST_P(BindTest, FollowsTheBindingRules) {
  const BindCase& c = GetParam();
  auto st = Bind(c.sql, c.vars);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->sql, c.wantSql);
  EXPECT_EQ(st->vars, c.wantVars);
}

// The nanosecond time point in TimePointIsMicroseconds truncated: 1700000000123456789 ns becomes
// 1700000000123456 µs, dropping 789 ns.
const DateTime kMicro = DateTime(microseconds(1700000000123456));

// A list after a bare `IN ?` gains parentheses and an empty one becomes `(NULL)` with no value. A
// list directly inside `(?)` fills those parentheses, and an empty one there binds one null. With
// a space, `( ?)` is not taken as its own parentheses, so the list gets another pair.
INSTANTIATE_TEST_SUITE_P(
    Rules, BindTest,
    ::testing::Values(
        BindCase{"ByteStringIsOneValue", "id = ?", {B("0123456789abcdef")}, "id = ?", {B("0123456789abcdef")}},
        BindCase{"ByteStringAfterParenthesisIsOneValue", "id in (?)", {B("xy")}, "id in (?)", {B("xy")}},
        BindCase{"ListBecomesParenthesised", "id IN ?", {List{B("a"), B("b")}}, "id IN (?,?)", {B("a"), B("b")}},
        BindCase{"EmptyListBecomesNull", "id IN ?", {List{}}, "id IN (NULL)", {}},
        BindCase{"ListAfterParenthesisUsesItsParentheses", "id in (?)", {List{B("a"), B("b")}}, "id in (?,?)",
                 {B("a"), B("b")}},
        BindCase{"EmptyListAfterParenthesisBindsNull", "id in (?)", {List{}}, "id in (?)", {Value(nullptr)}},
        BindCase{"ListWithSpaceBeforeIsItsOwn", "id in ( ?)", {List{B("a")}}, "id in ( (?))", {B("a")}},
        BindCase{"EnumIsItsNumber", "type IN ?", {List{Value(kBlue), Value(kRed)}}, "type IN (?,?)",
                 {Value(int64_t{3}), Value(int64_t{0})}},
        BindCase{"TimePointIsMicroseconds", "t > ?",
                 {Value(sys_time<nanoseconds>(nanoseconds(1700000000123456789)))}, "t > ?", {Value(kMicro)}},
        BindCase{"ExpressionIsWrittenInPlace", "id = ?", {Value(SelfBinding{})}, "id = UNHEX(?)", {B("ab")}},
        BindCase{"SamePatternThreeTimes", "a LIKE ? OR b LIKE ? OR c LIKE ?", {"%x%", "%x%", "%x%"},
                 "a LIKE ? OR b LIKE ? OR c LIKE ?", {"%x%", "%x%", "%x%"}},
        BindCase{"NoPlaceholders", "deleted_at IS NULL", {}, "deleted_at IS NULL", {}}),
    [](const ::testing::TestParamInfo<BindCase>& info) { return info.param.name; });

// A mismatch in either direction fails, including values given to SQL without placeholders.
TEST(BindTest, PlaceholderCountMismatchIsAnError) {
  EXPECT_FALSE(Bind("a = ? AND b = ?", {1}).ok());
  EXPECT_FALSE(Bind("a = ?", {1, 2}).ok());
  EXPECT_FALSE(Bind("deleted_at IS NULL", {1}).ok());
}

// Wraps the value in 100 nested `(?)` expressions; `Bind` must refuse it rather than expand it.
TEST(BindTest, DeeplyNestedExpressionsAreRefused) {
  Value v = 1;
  for (int i = 0; i < 100; ++i) v = Expr{"(?)", {v}, false};
  auto st = Bind("a = ?", {v});
  ASSERT_FALSE(st.ok());
}

// A lone condition stays bare even though it contains AND. Among several, only the one with a
// logical word is parenthesised, and values follow the condition order with the list expanded.
TEST(QueryTest, ConditionsJoinWithAndAndWrapLogicalWordsOnlyAmongSeveral) {
  Query base("task_reports");
  Query one = base.Where("start_time > ? AND start_time < ?", 1, 2);
  auto single = one.RenderWhere();
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->sql, "start_time > ? AND start_time < ?");

  Query three = base.Where("customer_id = ?", B("c"))
                    .Where("start_time > ? AND start_time < ?", 1, 2)
                    .Where("device_id IN ?", List{B("d1"), B("d2")});
  auto st = three.RenderSelect();
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->sql,
            "SELECT * FROM `task_reports` WHERE customer_id = ? AND (start_time > ? AND start_time < ?) AND "
            "device_id IN (?,?)");
  EXPECT_EQ(st->vars, (std::vector<Value>{B("c"), 1, 2, B("d1"), B("d2")}));
}

// `base` keeps its one condition and no order, so each call returns a new query. An empty query
// renders with no WHERE clause.
TEST(QueryTest, WhereAndOrderLeaveTheGivenQueryAsItWas) {
  Query base = Query("t").Where("a = ?", 1);
  Query more = base.Where("b = ?", 2).Order("created_at DESC");
  EXPECT_EQ(base.conditions().size(), 1u);
  EXPECT_TRUE(base.orders().empty());
  auto st = more.RenderSelect();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->sql, "SELECT * FROM `t` WHERE a = ? AND b = ? ORDER BY created_at DESC");
  EXPECT_EQ(Query("t").RenderSelect()->sql, "SELECT * FROM `t`");
}

// AND and OR count as whole words in any case, and parentheses are boundaries. Words inside
// identifiers (brand, orders_count, android, and_flag) and NOT do not count.
TEST(QueryTest, LogicalWordDetection) {
  struct Case {
    std::string sql;
    bool want;
  } cases[] = {
      {"a = ? AND b = ?", true},        {"a = ? or b = ?", true},      {"x LIKE ? Or y LIKE ?", true},
      {"(a=1)AND(b=2)", true},          {"brand = ?", false},          {"orders_count > ?", false},
      {"NOT (deleted_at IS NULL)", false}, {"android = ?", false},     {"and_flag = ?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasLogicalWord(c.sql), c.want) << c.sql;
}

// With `withoutParentheses` set, the OR condition is joined as it is even among several, which
// changes its precedence in the rendered text.
TEST(QueryTest, ExpressionFlagKeepsConditionUnwrapped) {
  Query q = Query("t").Where("a = ?", 1).Where(Expr{"b = ? OR c = ?", {2, 3}, true});
  EXPECT_EQ(q.RenderWhere()->sql, "a = ? AND b = ? OR c = ?");
}

// The second condition has two placeholders but one value; the mismatch shows only when the query
// is rendered.
TEST(QueryTest, RenderingReportsAMismatchedCondition) {
  Query q = Query("t").Where("a = ?", 1).Where("b = ? AND c = ?", 2);
  EXPECT_FALSE(q.RenderSelect().ok());
}

// A backquote inside the name is doubled and the whole name is wrapped in backquotes.
TEST(QueryTest, TableNameIsQuoted) {
  EXPECT_EQ(QuoteIdentifier("we`ird"), "`we``ird`");
}

// One microsecond before the epoch falls on the previous day, so day boundaries are found by
// flooring, not by truncating toward zero.
TEST(ValueTest, DateTimeFormsInUtc) {
  EXPECT_EQ(FormatDateTime(kMicro), "2023-11-14 22:13:20.123456");
  EXPECT_EQ(FormatDateTime(DateTime(microseconds(-1))), "1969-12-31 23:59:59.999999");
}

}  // namespace
}  // namespace sql
