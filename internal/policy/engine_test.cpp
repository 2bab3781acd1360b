/*
 * Checks the engine's routing, refusals, time stamping and construction with an evaluator that
 * only records its arguments, so no policy source is compiled. The EngineTest fixture registers
 * four policies but gives only the opa type an evaluator; its tests read the recorder's call count
 * and copied input to learn what got through. The other tests build their own engine or call
 * InputTimestamp and IsResourceLimit directly.
 */
#include "internal/policy/engine.h"

#include <gtest/gtest.h>

#include "pkg/cel/cel.h"
#include "pkg/rego/rego.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {
namespace {

// Records what the engine hands over and answers allowed.
class RecordingEvaluator : public Evaluator {
 public:
  // Takes copies because the references may not outlive the call: the engine's policy and its
  // stamped input are locals. A later call overwrites the copies, while the count goes on.
  Result<EvaluationResult> Evaluate(const context::Context&, const Policy& p, const EvaluationInput& in) override {
    ++calls;
    seen_policy = p;
    seen_input = in;
    EvaluationResult r;
    r.PolicyID = p.ID;
    r.Allowed = true;
    return r;
  }
  int calls = 0;
  Policy seen_policy;
  EvaluationInput seen_input;
};

// Sets each field that Policy::Validate checks; the code only has to be non-blank.
Policy Make(std::string id, const audit::PolicyType& type, bool enabled = true) {
  Policy p;
  p.ID = std::move(id);
  p.Name = "n";
  p.Type = type;
  p.Category = kCategoryCustom;
  p.Severity = audit::Severity::Low;
  p.EnforcementMode = audit::EnforcementMode::Warn;
  p.Code = "code";
  p.Enabled = enabled;
  return p;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg = std::make_shared<Registry>();
    // The returned value is an error, so ASSERT_FALSE means that registration must succeed.
    ASSERT_FALSE(reg->RegisterPolicy(Make("on", audit::kPolicyTypeOPA)));
    ASSERT_FALSE(reg->RegisterPolicy(Make("off", audit::kPolicyTypeOPA, false)));
    ASSERT_FALSE(reg->RegisterPolicy(Make("c1", audit::kPolicyTypeCEL)));
    ASSERT_FALSE(reg->RegisterPolicy(Make("b1", audit::kPolicyTypeBuiltin)));
    opa = std::make_shared<RecordingEvaluator>();
    // Only the first option takes effect. c1 and b1 are therefore registered policies whose types
    // have no evaluator, which Refusals relies on.
    auto e = NewEngine(reg, {
                                WithEvaluator(audit::kPolicyTypeOPA, opa),
                                WithEvaluator(audit::PolicyType("CEL"), std::make_shared<RecordingEvaluator>()),
                                WithEvaluator(audit::kPolicyTypeBuiltin, nullptr),
                            });
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine = *e;
  }
  std::shared_ptr<Registry> reg;
  std::shared_ptr<RecordingEvaluator> opa;
  std::shared_ptr<const Engine> engine;
};

TEST_F(EngineTest, Refusals) {
  struct Case {
    const char* id;
    Error sentinel;
    const char* message;
  };
  // The cases stop at different steps: ghost at the policy lookup, off at the enabled check, c1
  // and b1 at the evaluator lookup. The opa type does have an evaluator, so off can be refused
  // only for being disabled.
  const Case cases[] = {
      {"off", ErrPolicyDisabled, "policy: policy is disabled: \"off\""},
      // "CEL" in capitals and an absent evaluator registered nothing.
      {"c1", ErrNoEvaluator, "policy: no evaluator registered for policy type: \"cel\" (policy \"c1\")"},
      {"b1", ErrNoEvaluator, "policy: no evaluator registered for policy type: \"builtin\" (policy \"b1\")"},
      {"ghost", ErrPolicyNotFound, "policy: not found: policy \"ghost\""},
  };
  for (const Case& c : cases) {
    auto r = engine->Evaluate(context::Context(), c.id, {});
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_TRUE(r.error().Is(c.sentinel)) << c.id;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_EQ(opa->calls, 0);  // the disabled policy never reached its evaluator
}

TEST_F(EngineTest, StampsAnUnsetTimeAndKeepsASetOne) {
  // The exact stamp cannot be known, so it is held between two clock readings. The checks below
  // use "not before" and "not after", which also accept a stamp equal to either reading.
  timeutil::Time before = timeutil::Time::Now();
  auto r = engine->Evaluate(context::Context(), "on", {.Action = "read"});
  timeutil::Time after = timeutil::Time::Now();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Allowed);
  ASSERT_EQ(opa->calls, 1);
  EXPECT_EQ(opa->seen_policy.ID, "on");
  EXPECT_EQ(opa->seen_input.Action, "read");
  EXPECT_EQ(opa->seen_input.Timestamp.zone(), timeutil::Time::Zone::UTC);
  EXPECT_FALSE(opa->seen_input.Timestamp.Before(before));
  EXPECT_FALSE(opa->seen_input.Timestamp.After(after));

  auto at = timeutil::ParseRFC3339("2025-01-01T10:00:00+02:00");
  ASSERT_TRUE(at.ok());
  ASSERT_TRUE(engine->Evaluate(context::Context(), "on", {.Timestamp = *at}).ok());
  EXPECT_EQ(opa->seen_input.Timestamp, *at);
  // The offset stays at +02:00, 7200 seconds: the engine hands on a set time as given and leaves
  // conversion to UTC to InputTimestamp.
  EXPECT_EQ(opa->seen_input.Timestamp.offset(), 2 * 3600);
}

TEST(Engine, NeedsARegistry) {
  // A null registry must fail at construction, since Engine::Evaluate dereferences it without a
  // check.
  auto e = NewEngine(nullptr);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(ErrEngineMisconfigured));
  EXPECT_EQ(e.error().Message(), "policy: engine misconfigured: registry is required");
}

TEST(Engine, ALaterEvaluatorForATypeReplacesAnEarlierOne) {
  auto reg = std::make_shared<Registry>();
  ASSERT_FALSE(reg->RegisterPolicy(Make("p", audit::kPolicyTypeCEL)));
  auto first = std::make_shared<RecordingEvaluator>();
  auto second = std::make_shared<RecordingEvaluator>();
  // Options run in list order and both write the key "cel", so the second assignment overwrites
  // the first.
  auto e = NewEngine(reg, {WithEvaluator(audit::kPolicyTypeCEL, first), WithEvaluator(audit::kPolicyTypeCEL, second)});
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE((*e)->Evaluate(context::Context(), "p", {}).ok());
  EXPECT_EQ(first->calls, 0);
  EXPECT_EQ(second->calls, 1);
}

TEST(InputTimestamp, UTCWithTrimmedFraction) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first case drops the trailing zero of .250. The second goes back two hours from 11:30, and
  // the third goes forward one hour and keeps nine digits because the last is not zero.
  const Case cases[] = {
      {"2025-03-01T09:30:00.250Z", "2025-03-01T09:30:00.25Z"},
      {"2025-03-01T11:30:00+02:00", "2025-03-01T09:30:00Z"},
      {"2025-03-01T09:30:00.000000001-01:00", "2025-03-01T10:30:00.000000001Z"},
  };
  for (const Case& c : cases) {
    auto t = timeutil::ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(InputTimestamp(*t), c.want);
  }
}

// Limits of an evaluation are told apart from faults of the policy, both
// wrapped as the evaluators wrap them.
TEST(Engine, ResourceLimitsAreToldApart) {
  struct Case {
    Error cause;
    bool limit;
  };
  // The first six rows match the six sentinels listed in IsResourceLimit, so a new sentinel there
  // needs a row here. The last two are ordinary evaluation failures and must count as faults of
  // the policy.
  const Case cases[] = {
      {rego::ErrMemoryLimit, true},
      {rego::ErrCancelled, true},
      {cel::ErrCostLimit, true},
      {cel::ErrMemoryLimit, true},
      {context::DeadlineExceeded, true},
      {context::Canceled, true},
      {Error::New("no such key: kind"), false},
      {Error::New("test.rego:3: eval_conflict_error: complete rules must not produce multiple outputs"), false},
  };
  for (const Case& c : cases) {
    Error wrapped = textfmt::Errorf("%w: opa eval %q: %w", ErrInvalidPolicy, "p", c.cause);
    EXPECT_EQ(IsResourceLimit(wrapped), c.limit) << c.cause.Message();
  }
  // The outer sentinel alone is no limit, and neither is an empty error.
  EXPECT_FALSE(IsResourceLimit(ErrInvalidPolicy));
  EXPECT_FALSE(IsResourceLimit(Error()));
}

}  // namespace
}  // namespace zeltra::policy
