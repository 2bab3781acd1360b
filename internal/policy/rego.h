// Policies of type "opa": one Rego module (Rego v1) in package
// zeltrane.policy that answers with the decision object, the document
// data.zeltrane.policy:
//
//   allow       boolean, the verdict (required; without it, or with another
//               type, the input is denied with an explaining violation)
//   violations  list or set of strings or objects (rule, message, path,
//               expected, actual, remediation, severity)
//   warnings    list or set of strings
//
// The module sees the policy input document as `input`, absent maps as
// null. The Rego package offers no network or runtime built-ins, so a
// module that calls one (http.send, net.*, opa.runtime) fails to compile
// and nothing remote is ever fetched. Evaluation, not compilation, runs
// under a deadline (5 seconds unless changed), and the Rego package's
// depth, size and stack limits apply (rego::Options).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "internal/policy/cache.h"
#include "internal/policy/engine.h"
#include "pkg/rego/rego.h"

namespace zeltra::policy {

inline constexpr std::chrono::seconds kDefaultRegoEvalTimeout{5};

class OPAEvaluator;
using OPAOption = std::function<void(OPAEvaluator&)>;

// The evaluation deadline; zero or less evaluates without one.
OPAOption WithEvalTimeout(std::chrono::nanoseconds timeout);
// The limits handed to the Rego package for every compile and evaluation.
OPAOption WithRegoOptions(rego::Options options);

class OPAEvaluator : public Evaluator {
 public:
  // Errors (each wrapping ErrInvalidPolicy; the policy ID quoted):
  //   "opa compile %q: <engine>" (a parse or type error, a removed
  //   built-in; the engine's error names the module as <ID>.rego with a
  //   line), "opa eval %q: <engine>" (an evaluation error, the deadline,
  //   a cancelled context), "opa evaluate panic: <what>". Both compile and
  //   eval errors also wrap the engine's error.
  Result<EvaluationResult> Evaluate(const context::Context& ctx, const Policy& policy,
                                    const EvaluationInput& input) override;

  // The cached compile of the policy's module.
  Result<std::shared_ptr<const rego::PreparedQuery>> prepared(const context::Context& ctx, const Policy& policy);
  size_t CacheSize() const { return cache_.size(); }

  std::chrono::nanoseconds eval_timeout() const { return eval_timeout_; }

 private:
  friend std::shared_ptr<OPAEvaluator> NewOPAEvaluator(std::vector<OPAOption> options);
  friend OPAOption WithEvalTimeout(std::chrono::nanoseconds timeout);
  friend OPAOption WithRegoOptions(rego::Options options);
  OPAEvaluator() = default;

  std::chrono::nanoseconds eval_timeout_ = kDefaultRegoEvalTimeout;
  rego::Options limits_;
  CompileCache<rego::PreparedQuery> cache_;
};

// An evaluator with the 5-second deadline and the Rego package's default
// limits, then each option in order.
std::shared_ptr<OPAEvaluator> NewOPAEvaluator(std::vector<OPAOption> options = {});

}  // namespace zeltra::policy
