// Policies of type "cel": one CEL expression over the input whose static
// type must be bool. The input is allowed exactly when the expression
// yields true; false is one violation, "cel.denied".
//
// The expression sees five variables: `input` (the policy input document,
// its timestamp an RFC 3339 string), `resource`, `action`, `user` and
// `context`. Absent maps are bound as empty maps, and JSON numbers are
// doubles. Evaluation is bounded by the CEL package's cost budget and
// parsing by its depth and size limits (cel::Options).
#pragma once

#include <memory>

#include "internal/policy/cache.h"
#include "internal/policy/engine.h"
#include "pkg/cel/cel.h"

namespace zeltra::policy {

class CELEvaluator : public Evaluator {
 public:
  explicit CELEvaluator(cel::Options options = {}) : options_(options) {}

  // Errors (each wrapping ErrInvalidPolicy; the policy ID quoted):
  //   "cel env: <why>", "cel compile %q: <checker issues with positions>",
  //   "cel policy %q must return bool, got <type>" (dyn included; the
  //   compile also plans, so there is no separate planning failure),
  //   "cel eval %q: <evaluation error>" (which also
  //   wraps that error: a missing key, a type mismatch, the cost budget,
  //   a cancelled context), "cel %q returned <type>, want bool",
  //   "cel evaluate panic: <what>".
  Result<EvaluationResult> Evaluate(const context::Context& ctx, const Policy& policy,
                                    const EvaluationInput& input) override;

  // The cached compile of the policy's expression.
  Result<std::shared_ptr<const cel::Program>> program(const Policy& policy);
  size_t CacheSize() const { return cache_.size(); }

 private:
  cel::Options options_;
  CompileCache<cel::Program> cache_;
};

}  // namespace zeltra::policy
