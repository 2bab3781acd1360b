// Policies of type "builtin": a JSON document that names one of thirteen
// fixed rules and gives its settings, compiled once into a rule function.
// The policy is allowed exactly when the rule finds no violation. Rules
// never fail at evaluation time: everything that can be wrong with a
// document is found when it is compiled.
//
//   {"rule": "allowed-environments", "field": "env", "allowed": ["dev", "prod"]}
//
// Keys, "rule" included, are matched without regard to letter case (the
// exact spelling wins when a document spells one key several ways); keys no
// setting uses are ignored; a setting given as null keeps its default; a
// setting of the wrong JSON type fails the rule's build.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/policy/cache.h"
#include "internal/policy/engine.h"

namespace zeltra::policy {

// A built rule: the violations it finds in an input, each carrying the
// rule's name and the severity passed in (the policy's). Immutable; may run
// on several threads at once.
using CompiledRule = std::function<std::vector<audit::Violation>(const EvaluationInput&, audit::Severity)>;

class BuiltinEvaluator : public Evaluator {
 public:
  // Compile errors (each wrapping ErrInvalidPolicy), quoting the policy ID:
  // "builtin %q: malformed JSON config: <decoder>", "builtin %q: unknown
  // rule %q" (matched exactly), "builtin %q rule %q: <builder>"; a fault
  // inside a rule: "builtin evaluate panic: <what>". The context is not
  // consulted.
  Result<EvaluationResult> Evaluate(const context::Context& ctx, const Policy& policy,
                                    const EvaluationInput& input) override;

  // The cached compile of the policy's document.
  Result<std::shared_ptr<const CompiledRule>> compiled(const Policy& policy);
  // Number of compiled documents held.
  size_t CacheSize() const { return cache_.size(); }

 private:
  CompileCache<CompiledRule> cache_;
};

// The rule names, in the order of the rule table.
std::vector<std::string> BuiltinRuleNames();

}  // namespace zeltra::policy
