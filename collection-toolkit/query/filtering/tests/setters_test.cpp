/*
 * Tests SetRoot, SetLeft and SetRight, which put a message into the root group of a Filtering or
 * into the left or right group of a LogicalOperator. A setter adopts the pointer it is given
 * rather than copying it, so nodes made with new here are left to the tree to free, and a nullptr
 * clears the group. Each setter returns a common::Error. A type the group has no member for, or a
 * placement that would let a node be held twice or contain itself, is refused and leaves the group
 * as it was.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collection-toolkit/query/filtering/filtering.h"
#include "filtering_test_records.pb.h"

namespace toolkit::filtering {
namespace {

using namespace toolkit::api;
using google::protobuf::Message;

// An Error that converts to false means success; it shows as "ok" so that each expectation
// compares one string.
std::string text(const common::Error& err) { return err ? err.text() : "ok"; }

TEST(SetRoot, StoresEachEvaluableMessageItself) {
  struct Case {
    std::function<Message*()> make;
    Filtering::RootCase want;
  };
  const Case cases[] = {
      {[] { return new LogicalOperator; }, Filtering::kOperator},
      {[] { return new StringCondition; }, Filtering::kStringCondition},
      {[] { return new NumberCondition; }, Filtering::kNumberCondition},
      {[] { return new NullCondition; }, Filtering::kNullCondition},
      {[] { return new StringArrayCondition; }, Filtering::kStringArrayCondition},
      {[] { return new NumberArrayCondition; }, Filtering::kNumberArrayCondition},
  };
  // Starting with normal_condition set means the first SetRoot must replace a member already held.
  Filtering f;
  f.mutable_normal_condition();
  for (const Case& c : cases) {
    Message* value = c.make();
    ASSERT_EQ(text(SetRoot(f, value)), "ok");
    EXPECT_EQ(f.root_case(), c.want);
    // Reflection finds whichever member of the root oneof is set without naming its type; equal
    // addresses show the message itself was adopted.
    const auto* field = f.GetReflection()->GetOneofFieldDescriptor(f, Filtering::descriptor()->oneof_decl(0));
    EXPECT_EQ(&f.GetReflection()->GetMessage(f, field), value);  // not a copy
  }
  EXPECT_EQ(text(SetRoot(f, nullptr)), "ok");
  EXPECT_EQ(f.root_case(), Filtering::ROOT_NOT_SET);
}

TEST(SetRoot, CallerAndTreeShareTheNode) {
  Filtering f;
  auto* cond = new StringCondition;
  cond->add_field_path("name");
  cond->set_value("abc");
  ASSERT_EQ(text(SetRoot(f, cond)), "ok");
  filtering_test::Sample s;
  s.set_name("xyz");
  // The tree evaluates the caller's object, so changing its value through cond turns the result
  // from false to true.
  EXPECT_FALSE(Filter(&f, s).match);
  cond->set_value("xyz");
  EXPECT_TRUE(Filter(&f, s).match);
}

TEST(Setters, RefuseOtherTypesAndLeaveTheGroup) {
  Filtering f;
  auto* held = new NullCondition;
  ASSERT_EQ(text(SetRoot(f, held)), "ok");
  LogicalOperator op;
  op.mutable_left_operator();
  op.mutable_right_null_condition();

  // The refused messages stay with these unique_ptrs, since a refused call does not take them
  // over.
  auto normal = std::make_unique<NormalCondition>();
  auto normalArray = std::make_unique<NormalArrayCondition>();
  auto filtering = std::make_unique<Filtering>();
  auto sample = std::make_unique<filtering_test::Sample>();
  struct Case {
    common::Error err;
    const char* want;
  };
  // The calls run in order as the array is built; each text names the group and the refused type,
  // by full protobuf name or by C++ type.
  const Case cases[] = {
      {SetRoot(f, normal.get()), "Filtering.Root cannot be assigned to type toolkit.api.NormalCondition"},
      {SetRoot(f, normalArray.get()), "Filtering.Root cannot be assigned to type toolkit.api.NormalArrayCondition"},
      {SetRoot(f, filtering.get()), "Filtering.Root cannot be assigned to type toolkit.api.Filtering"},
      {SetRoot(f, sample.get()), "Filtering.Root cannot be assigned to type filtering_test.Sample"},
      {SetRoot(f, std::string("text")), "Filtering.Root cannot be assigned to type std::string"},
      {SetRoot(f, 42), "Filtering.Root cannot be assigned to type int"},
      {SetLeft(op, normal.get()), "Filtering.Left cannot be assigned to type toolkit.api.NormalCondition"},
      {SetLeft(op, 1.5), "Filtering.Left cannot be assigned to type double"},
      {SetRight(op, normalArray.get()), "Filtering.Right cannot be assigned to type toolkit.api.NormalArrayCondition"},
      {SetRight(op, std::string_view("x")), "Filtering.Right cannot be assigned to type std::string_view"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.err), c.want);
  // After every refusal the groups still hold what they held before.
  EXPECT_EQ(&f.null_condition(), held);
  EXPECT_EQ(op.left_case(), LogicalOperator::kLeftOperator);
  EXPECT_EQ(op.right_case(), LogicalOperator::kRightNullCondition);
}

TEST(Setters, LeftAndRightReplaceAndClear) {
  LogicalOperator op;
  op.mutable_left_operator()->set_type(LogicalOperator::OR);
  auto* cond = new StringCondition;
  ASSERT_EQ(text(SetLeft(op, cond)), "ok");
  EXPECT_EQ(op.left_case(), LogicalOperator::kLeftStringCondition);
  EXPECT_EQ(&op.left_string_condition(), cond);

  auto* numbers = new NumberArrayCondition;
  ASSERT_EQ(text(SetRight(op, numbers)), "ok");
  EXPECT_EQ(op.right_case(), LogicalOperator::kRightNumberArrayCondition);
  EXPECT_EQ(&op.right_number_array_condition(), numbers);
  // Clearing the right group leaves the left one untouched.
  EXPECT_EQ(text(SetRight(op, nullptr)), "ok");
  EXPECT_EQ(op.right_case(), LogicalOperator::RIGHT_NOT_SET);
  EXPECT_EQ(op.left_case(), LogicalOperator::kLeftStringCondition);
}

// The tree owns its nodes; these would otherwise free a node twice or make
// the tree contain itself (the address sanitizer run watches them).
TEST(Setters, NeverLetANodeBeOwnedTwice) {
  Filtering f;
  auto* root = new LogicalOperator;
  ASSERT_EQ(text(SetRoot(f, root)), "ok");
  auto* left = new LogicalOperator;
  ASSERT_EQ(text(SetLeft(*root, left)), "ok");
  auto* leaf = new StringCondition;
  ASSERT_EQ(text(SetLeft(*left, leaf)), "ok");
  auto* right = new NullCondition;
  ASSERT_EQ(text(SetRight(*root, right)), "ok");

  // Setting what the group already holds changes nothing.
  EXPECT_EQ(text(SetRoot(f, root)), "ok");
  EXPECT_EQ(text(SetLeft(*root, left)), "ok");
  EXPECT_EQ(&root->left_operator(), left);

  // Both would make root reachable from itself: directly, or through its own left child.
  EXPECT_EQ(text(SetLeft(*root, root)), "Filtering.Left cannot hold a node that contains its own operator");
  EXPECT_EQ(text(SetRight(*left, root)), "Filtering.Right cannot hold a node that contains its own operator");
  // A node already held by one group, even deep inside that group's subtree, cannot be given to
  // the other group.
  EXPECT_EQ(text(SetLeft(*root, right)), "Filtering.Left cannot hold a node that Filtering.Right holds");
  EXPECT_EQ(text(SetRight(*root, leaf)), "Filtering.Right cannot hold a node that Filtering.Left holds");
  EXPECT_EQ(&root->left_operator(), left);
  EXPECT_EQ(&root->right_null_condition(), right);

  // A node from inside the one being replaced moves up; the rest goes.
  ASSERT_EQ(text(SetLeft(*root, leaf)), "ok");
  EXPECT_EQ(&root->left_string_condition(), leaf);
  // The same holds for the root: right is taken out of root before the old tree goes.
  ASSERT_EQ(text(SetRoot(f, right)), "ok");
  EXPECT_EQ(&f.null_condition(), right);
}

}  // namespace
}  // namespace toolkit::filtering
