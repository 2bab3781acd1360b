/*
 * Runs real expressions through the evaluator with no engine in between, so an input carries a
 * time only if the case sets one. Expr wraps a source text in a policy, and each table case gets a
 * fresh evaluator, so a program cached by one case cannot serve the next although they share an
 * ID. The two tables cover verdicts and error texts; the later tests cover a cancelled context,
 * the cost budget and memory use.
 */
#include "internal/policy/cel.h"

#include <gtest/gtest.h>

#include "internal/policy/testing.h"

namespace zeltra::policy {
namespace {

using testing::Obj;

// The name, severity and default ID are the ones the assertions below expect back, so changing
// them here breaks those tests.
Policy Expr(std::string code, std::string id = "c1") {
  Policy p;
  p.ID = std::move(id);
  p.Name = "expr";
  p.Type = audit::kPolicyTypeCEL;
  p.Category = kCategorySecurity;
  p.Severity = audit::Severity::Critical;
  p.EnforcementMode = audit::EnforcementMode::Enforce;
  p.Code = std::move(code);
  p.Enabled = true;
  return p;
}

TEST(CEL, Decisions) {
  struct Case {
    const char* name;
    std::string code;
    EvaluationInput input;
    bool allowed;
  };
  // In the has() case the resource is empty, so has() is false and && yields false instead of a
  // missing-key error. In the timestamp case 10:30 at +01:00 is 09:30 in UTC, which is the text
  // the expression compares with.
  const Case cases[] = {
      {"action allowed", "action == 'deploy'", {.Action = "deploy"}, true},
      {"action denied", "action == 'deploy'", {.Action = "delete"}, false},
      {"has guards an absent key", "has(resource.kind) && resource.kind == 'job'", {.Resource = Obj("{}")}, false},
      {"kind present", "resource.kind == 'job'", {.Resource = Obj(R"({"kind":"job"})")}, true},
      {"absent maps are empty", "size(resource) == 0 && size(context) == 0 && size(input.resource) == 0", {}, true},
      {"numbers are doubles",
       "resource.replicas == 3.0 && type(resource.replicas) == double",
       {.Resource = Obj(R"({"replicas":3})")},
       true},
      {"the timestamp is a string",
       "type(input.timestamp) == string && input.timestamp == '2025-03-01T09:30:00Z'",
       {.Timestamp = *timeutil::ParseRFC3339("2025-03-01T10:30:00+01:00")},
       true},
      {"input mirrors the variables",
       "input.user == user && input.action == action && input.context.env == 'prod'",
       {.Action = "a", .User = "u", .Context = Obj(R"({"env":"prod"})")},
       true},
  };
  for (const Case& c : cases) {
    CELEvaluator ev;
    auto r = ev.Evaluate(context::Context(), Expr(c.code), c.input);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Allowed, c.allowed) << c.name;
    EXPECT_EQ(r->PolicyID, "c1");
    EXPECT_EQ(r->PolicyName, "expr");
    EXPECT_TRUE(r->Warnings.empty());
    EXPECT_EQ(r->Message, "");
    if (c.allowed) {
      EXPECT_TRUE(r->Violations.empty()) << c.name;
    } else {
      // Ends the test on a wrong count, because reading element 0 of an empty list below would be
      // undefined.
      ASSERT_EQ(r->Violations.size(), 1u) << c.name;
      EXPECT_EQ(r->Violations[0], (audit::Violation{.Rule = "cel.denied",
                                                    .Message = "policy \"c1\" CEL expression evaluated false",
                                                    .Severity = audit::Severity::Critical}));
    }
  }
}

TEST(CEL, Errors) {
  struct Case {
    const char* name;
    std::string code;
    EvaluationInput input;
    std::string prefix;  // the error's text starts with this
    bool cached;         // whether the compile succeeded and stays
  };
  // The first four cases fail in program, before any input is bound, so nothing is cached. The
  // last two compile and fail in Eval, so their program stays. The divisor size(action) -
  // size(action) is 0 for any action, yet its type is int and the comparison is bool, so the
  // checker accepts it.
  const Case cases[] = {
      {"int result", "1 + 1", {}, "policy: invalid policy: cel policy \"c1\" must return bool, got int", false},
      {"dyn result",
       "resource.enabled",
       {},
       "policy: invalid policy: cel policy \"c1\" must return bool, got dyn",
       false},
      {"syntax error names the policy and the position",
       "action ==",
       {},
       "policy: invalid policy: cel compile \"c1\": ERROR: <input>:1:",
       false},
      {"undeclared variable",
       "host == 'x'",
       {},
       "policy: invalid policy: cel compile \"c1\": ERROR: <input>:1:1:",
       false},
      {"missing key at evaluation",
       "resource.kind == 'job'",
       {.Resource = Obj("{}")},
       "policy: invalid policy: cel eval \"c1\": ",
       true},
      {"division by zero",
       "1 / (size(action) - size(action)) == 1",
       {},
       "policy: invalid policy: cel eval \"c1\": ",
       true},
  };
  for (const Case& c : cases) {
    CELEvaluator ev;
    auto r = ev.Evaluate(context::Context(), Expr(c.code), c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrInvalidPolicy)) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the checker's or evaluator's wording open.
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().Message();
    EXPECT_EQ(ev.CacheSize(), c.cached ? 1u : 0u) << c.name;
  }
}

TEST(CEL, EvaluationErrorsAreWrappedTwice) {
  CELEvaluator ev;
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before Evaluate starts, so the failure does not depend on timing and even this cheap
  // expression must report it.
  cancel();
  auto r = ev.Evaluate(ctx, Expr("action == 'x'"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrInvalidPolicy));
  ASSERT_EQ(r.error().Causes().size(), 2u);  // the policy sentinel and the evaluation's own error
  EXPECT_FALSE(r.error().Causes()[1].Message().empty());
}

TEST(CEL, CostBudgetStopsARunawayExpression) {
  cel::Options tight;
  // The innermost body runs 10 * 10 * 10 = 1000 times, since each sum is positive and no all() can
  // stop early. With two additions and a comparison in each run, the work passes a limit of 1000.
  tight.cost_limit = 1000;
  CELEvaluator ev(tight);
  auto r = ev.Evaluate(context::Context(),
                       Expr("[1,2,3,4,5,6,7,8,9,10].all(x, [1,2,3,4,5,6,7,8,9,10].all(y, "
                            "[1,2,3,4,5,6,7,8,9,10].all(z, x + y + z > 0)))"),
                       {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrInvalidPolicy));
  EXPECT_TRUE(r.error().Is(cel::ErrCostLimit)) << r.error().Message();
}

// Nested macros that build a list of thousands of elements at every step
// (1.4 GB made in all, well within the cost budget) hold only one such list
// at a time, and decide under the default memory budget.
TEST(CEL, ShortLivedValuesDoNotAddUp) {
  // small holds 0 to 99 and big holds 0 to 2999; the comma is left out before the first number to
  // keep the JSON valid. The two nested macros thus build 100 * 100 = 10,000 lists of 3000 + 2 =
  // 3002 elements, and as each size test is true, none of them is skipped.
  std::string small = "[", big = "[";
  for (int i = 0; i < 100; ++i) small += (i ? "," : "") + std::to_string(i);
  for (int i = 0; i < 3000; ++i) big += (i ? "," : "") + std::to_string(i);
  EvaluationInput in{.Resource = Obj(R"({"small":)" + small + R"(],"big":)" + big + "]}")};
  CELEvaluator ev;
  auto r = ev.Evaluate(context::Context(),
                       Expr("resource.small.all(x, resource.small.all(y, size(resource.big + [x, y]) == 3002))"), in);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Allowed);
}

// Comparing two values that each hold the previous one twice, sixty times
// over, ends at the cost budget: a limit of the evaluation.
TEST(CEL, ComparingSharedValuesEndsAtTheCostBudget) {
  // Each map turns the single element a into [a, a], so the outer list keeps one element while its
  // nesting doubles: [[1]] becomes [[[1],[1]]]. After sixty rounds a full walk would meet [1] 2^60
  // times, although each level only needs to refer to the previous one twice.
  std::string tower = "[[1]]";
  for (int i = 0; i < 60; ++i) tower += ".map(a, [a, a])";
  CELEvaluator ev;
  auto r = ev.Evaluate(context::Context(), Expr(tower + "[0] == " + tower + "[0]"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(cel::ErrCostLimit)) << r.error().Message();
  // The budget error must be recognised through its wrapping, or a caller would take it for a
  // fault of the policy.
  EXPECT_TRUE(IsResourceLimit(r.error()));
}

}  // namespace
}  // namespace zeltra::policy
