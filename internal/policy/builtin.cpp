/*
 * Runs a policy by turning its document into a rule function and applying that function to the
 * input. Evaluate asks compiled for the function; compiled goes through the cache, whose callback
 * decodes the settings, finds the table entry by name and calls its builder. The violations
 * returned then decide whether the policy allows the input.
 */
#include "internal/policy/builtin.h"

#include "internal/policy/builtin_rules.h"
#include "internal/policy/fault.h"
#include "internal/policy/stopwatch.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;

std::vector<std::string> BuiltinRuleNames() {
  std::vector<std::string> out;
  for (const RuleEntry& e : RuleTable()) out.emplace_back(e.name);
  return out;
}

Result<std::shared_ptr<const CompiledRule>> BuiltinEvaluator::compiled(const Policy& p) {
  return cache_.Get(p, [&p]() -> Result<std::shared_ptr<const CompiledRule>> {
    auto settings = RuleSettings::Decode(p.Code);
    if (!settings.ok())
      return Errorf("%w: builtin %q: malformed JSON config: %v", ErrInvalidPolicy, p.ID, settings.error());
    // A missing or null "rule" is no error at this point, because String then returns its default;
    // the table search below judges the name.
    auto rule = settings->String("rule");
    if (!rule.ok()) return Errorf("%w: builtin %q: malformed JSON config: %v", ErrInvalidPolicy, p.ID, rule.error());
    for (const RuleEntry& e : RuleTable()) {
      if (e.name != *rule) continue;
      auto built = e.build(e.name, *settings);
      if (!built.ok()) return Errorf("%w: builtin %q rule %q: %v", ErrInvalidPolicy, p.ID, *rule, built.error());
      return std::make_shared<const CompiledRule>(*std::move(built));
    }
    return Errorf("%w: builtin %q: unknown rule %q", ErrInvalidPolicy, p.ID, *rule);
  });
}

Result<EvaluationResult> BuiltinEvaluator::Evaluate(const context::Context&, const Policy& p,
                                                    const EvaluationInput& input) {
  return CatchFaults<EvaluationResult>("builtin", [&]() -> Result<EvaluationResult> {
    // Started before the compile, so Duration includes the time to build the rule when that is
    // needed.
    Stopwatch watch;
    ZELTRA_ASSIGN_OR_RETURN(std::shared_ptr<const CompiledRule> rule, compiled(p));
    EvaluationResult r;
    // The severity is passed on each call, so the compiled rule holds none of its own.
    r.Violations = (*rule)(input, p.Severity);
    r.Duration = watch.Elapsed();
    r.PolicyID = p.ID;
    r.PolicyName = p.Name;
    r.Allowed = r.Violations.empty();
    r.EvaluatedAt = watch.Started();
    return r;
  });
}

}  // namespace zeltra::policy
