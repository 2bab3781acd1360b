/*
 * Builds an engine from a registry and options, then routes each evaluation by policy type.
 * NewEngine applies the options, which fill the evaluator map under the type's text; Evaluate
 * looks up that same text once the policy is found and enabled. IsResourceLimit sorts the errors
 * that come back.
 */
#include "internal/policy/engine.h"

#include "pkg/cel/cel.h"
#include "pkg/rego/rego.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;

bool IsResourceLimit(const Error& err) {
  for (const Error* limit : {&rego::ErrCancelled, &rego::ErrMemoryLimit, &cel::ErrCostLimit, &cel::ErrMemoryLimit,
                             &context::Canceled, &context::DeadlineExceeded}) {
    // Is looks through wrapping, so a limit is found beneath ErrInvalidPolicy.
    if (err.Is(*limit)) return true;
  }
  return false;
}

EngineOption WithEvaluator(const audit::PolicyType& type, std::shared_ptr<Evaluator> evaluator) {
  return [type, evaluator = std::move(evaluator)](Engine& e) {
    if (evaluator == nullptr || !type.IsKnown()) return;
    // Copied, not moved, so the same option can be applied to more than one engine.
    e.evaluators_[type.String()] = evaluator;
  };
}

Result<std::shared_ptr<const Engine>> NewEngine(std::shared_ptr<const Registry> registry,
                                                std::vector<EngineOption> options) {
  if (registry == nullptr) return Errorf("%w: registry is required", ErrEngineMisconfigured);
  // The constructor is private, so std::make_shared could not call it; this friend can.
  std::shared_ptr<Engine> e(new Engine());
  e->registry_ = std::move(registry);
  for (const EngineOption& opt : options) {
    // Calling an empty std::function would throw, so it is skipped.
    if (opt) opt(*e);
  }
  return std::shared_ptr<const Engine>(std::move(e));
}

Result<EvaluationResult> Engine::Evaluate(const context::Context& ctx, std::string_view policy_id,
                                          const EvaluationInput& input) const {
  ZELTRA_ASSIGN_OR_RETURN(Policy p, registry_->GetPolicy(policy_id));
  if (!p.Enabled) return Errorf("%w: %q", ErrPolicyDisabled, policy_id);
  // The input is copied only to stamp it.
  std::optional<EvaluationInput> stamped;
  if (input.Timestamp.IsZero()) {
    stamped = input;
    stamped->Timestamp = timeutil::Time::NowUTC();
  }
  auto it = evaluators_.find(p.Type.String());
  if (it == evaluators_.end()) return Errorf("%w: %q (policy %q)", ErrNoEvaluator, p.Type.String(), p.ID);
  return it->second->Evaluate(ctx, p, stamped ? *stamped : input);
}

std::string InputTimestamp(const timeutil::Time& t) { return t.UTC().FormatRFC3339Nano(); }

}  // namespace zeltra::policy
