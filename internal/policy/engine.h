// Evaluating a registered policy: the engine fetches it from its policy table,
// refuses a disabled one, stamps an unset time and hands it to the
// evaluator registered for its type. It reports a verdict and never acts on
// it.
//
//   auto reg = std::make_shared<policy::Registry>();
//   ZELTRA_TRY(reg->RegisterPolicy(p));
//   ZELTRA_ASSIGN_OR_RETURN(auto engine, policy::NewEngine(reg,
//       {policy::WithEvaluator(audit::kPolicyTypeCEL, std::make_shared<policy::CELEvaluator>())}));
//   auto result = engine->Evaluate(ctx, p.ID, input);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/policy/policy.h"
#include "internal/policy/registry.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/value/value.h"

namespace zeltra::policy {

// What a policy is asked about. JSON numbers in the maps are floats, as an
// untyped decoder gives them.
struct EvaluationInput {
  std::optional<value::Map> Resource;  // the thing acted upon; may be absent
  std::string Action;
  std::string User;
  std::optional<value::Map> Context;  // facts about the request; may be absent
  timeutil::Time Timestamp;           // the zero time means unset
};

struct EvaluationResult {
  std::string PolicyID;
  std::string PolicyName;
  bool Allowed = false;
  std::vector<audit::Violation> Violations;  // empty: none (written as null)
  std::vector<std::string> Warnings;         // only Rego fills them
  std::string Message;                       // no evaluator fills it
  std::chrono::nanoseconds Duration{0};      // compile on a cache miss included
  timeutil::Time EvaluatedAt;                // when the evaluation began, UTC
};

// One policy language. Every error comes without a result, and compile,
// evaluation and fault errors wrap ErrInvalidPolicy.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual Result<EvaluationResult> Evaluate(const context::Context& ctx, const Policy& policy,
                                            const EvaluationInput& input) = 0;
};

// Whether an evaluator's error is a limit of the evaluation rather than a
// fault of the policy's code: the Rego deadline or memory limit, the CEL
// cost or memory budget, a cancelled or expired context. Such errors wrap
// ErrInvalidPolicy all the same (every evaluation error does); a caller
// that judges the policy itself, as a validity check does, tells them
// apart with this.
bool IsResourceLimit(const Error& err);

class Engine;
using EngineOption = std::function<void(Engine&)>;

// Registers `evaluator` for `type` when the evaluator is present and the
// type is exactly "opa", "cel" or "builtin"; otherwise does nothing. A
// later option for a type replaces an earlier one.
EngineOption WithEvaluator(const audit::PolicyType& type, std::shared_ptr<Evaluator> evaluator);

class Engine {
 public:
  // Fails with ErrPolicyNotFound (from the policy table), "policy: policy is
  // disabled: %q" (the evaluator is not called) or "policy: no evaluator
  // registered for policy type: %q (policy %q)"; otherwise the evaluator's
  // result and error unchanged. An input without a time stamp reaches the
  // evaluator stamped with the current time in UTC.
  Result<EvaluationResult> Evaluate(const context::Context& ctx, std::string_view policy_id,
                                    const EvaluationInput& input) const;

 private:
  friend Result<std::shared_ptr<const Engine>> NewEngine(std::shared_ptr<const Registry>, std::vector<EngineOption>);
  friend EngineOption WithEvaluator(const audit::PolicyType&, std::shared_ptr<Evaluator>);
  Engine() = default;

  std::shared_ptr<const Registry> registry_;
  std::map<std::string, std::shared_ptr<Evaluator>> evaluators_;
};

// "policy: engine misconfigured: registry is required" without a registry.
// The engine's fields never change after this returns, so it may be shared
// by threads.
Result<std::shared_ptr<const Engine>> NewEngine(std::shared_ptr<const Registry> registry,
                                                std::vector<EngineOption> options = {});

// The input as Rego modules and CEL expressions see it: "resource",
// "action", "user", "context" and "timestamp" (InputTimestamp). Absent maps
// are filled in by each language its own way.
std::string InputTimestamp(const timeutil::Time& t);

}  // namespace zeltra::policy
