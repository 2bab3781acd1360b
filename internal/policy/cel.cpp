/*
 * Compiles a policy's expression against a fixed set of typed variables, keeps the program in a
 * cache and runs it on one input, turning the boolean into a verdict. Evaluate asks program for
 * the compiled form, which builds an environment and compiles only when the cache calls its
 * function. Bind then supplies values under the names that PolicyEnv declares, so the two lists
 * must change together. The work runs inside CatchFaults, so an exception comes back as an error.
 */
#include "internal/policy/cel.h"

#include "internal/policy/fault.h"
#include "internal/policy/stopwatch.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::policy {

using textfmt::Errorf;

namespace {

// The five variables, in a fresh environment per compile.
Result<cel::Env> PolicyEnv(const cel::Options& options) {
  cel::Env env(options);
  // Map values are dyn, so resource.kind == 'job' passes the checker whatever kind holds; a
  // missing key shows up only when the expression runs.
  cel::Type dyn_map = cel::Type::Map(cel::Type::String(), cel::Type::Dyn());
  ZELTRA_TRY(env.Declare("input", dyn_map));
  ZELTRA_TRY(env.Declare("resource", dyn_map));
  ZELTRA_TRY(env.Declare("action", cel::Type::String()));
  ZELTRA_TRY(env.Declare("user", cel::Type::String()));
  ZELTRA_TRY(env.Declare("context", dyn_map));
  return env;
}

cel::Value MapValue(const std::optional<value::Map>& m) {
  if (!m) return cel::Value::Map({});
  return cel::FromJSONNative(value::Value(*m));
}

cel::Activation Bind(const EvaluationInput& in) {
  cel::Value resource = MapValue(in.Resource);
  cel::Value context = MapValue(in.Context);
  cel::Value action = cel::Value::String(in.Action);
  cel::Value user = cel::Value::String(in.User);
  // The document copies the four values, so it must be built before the moves below empty them.
  cel::Value doc = cel::Value::Map({
      {cel::Value::String("resource"), resource},
      {cel::Value::String("action"), action},
      {cel::Value::String("user"), user},
      {cel::Value::String("context"), context},
      {cel::Value::String("timestamp"), cel::Value::String(InputTimestamp(in.Timestamp))},
  });
  cel::Activation act;
  act.Bind("input", std::move(doc));
  act.Bind("resource", std::move(resource));
  act.Bind("action", std::move(action));
  act.Bind("user", std::move(user));
  act.Bind("context", std::move(context));
  return act;
}

}  // namespace

Result<std::shared_ptr<const cel::Program>> CELEvaluator::program(const Policy& p) {
  return cache_.Get(p, [&]() -> Result<std::shared_ptr<const cel::Program>> {
    auto env = PolicyEnv(options_);
    // The cause goes in as text (%v), so callers can match only ErrInvalidPolicy; the evaluation
    // error in Evaluate keeps its cause matchable with %w.
    if (!env.ok()) return Errorf("%w: cel env: %v", ErrInvalidPolicy, env.error());
    auto prog = env->Compile(p.Code);
    if (!prog.ok()) return Errorf("%w: cel compile %q: %v", ErrInvalidPolicy, p.ID, prog.error());
    // Tests the static type, before any input is seen: `1 + 1` is refused here as int and leaves
    // no cache entry.
    if (prog->output_type().kind() != cel::Type::Kind::Bool) {
      return Errorf("%w: cel policy %q must return bool, got %s", ErrInvalidPolicy, p.ID, prog->output_type().Name());
    }
    // Compile also plans: the checked expression is ready to run.
    return std::make_shared<const cel::Program>(*std::move(prog));
  });
}

Result<EvaluationResult> CELEvaluator::Evaluate(const context::Context& ctx, const Policy& p,
                                                const EvaluationInput& input) {
  return CatchFaults<EvaluationResult>("cel", [&]() -> Result<EvaluationResult> {
    Stopwatch watch;
    ZELTRA_ASSIGN_OR_RETURN(std::shared_ptr<const cel::Program> prog, program(p));
    auto v = prog->Eval(Bind(input), ctx);
    if (!v.ok()) return Errorf("%w: cel eval %q: %w", ErrInvalidPolicy, p.ID, v.error());
    // Keeps bool_value() below from being read on a value of another kind.
    if (v->kind() != cel::Kind::Bool) {
      return Errorf("%w: cel %q returned %s, want bool", ErrInvalidPolicy, p.ID, cel::TypeName(*v));
    }
    EvaluationResult r;
    r.Duration = watch.Elapsed();
    r.PolicyID = p.ID;
    r.PolicyName = p.Name;
    r.Allowed = v->bool_value();
    r.EvaluatedAt = watch.Started();
    if (!r.Allowed) {
      r.Violations.push_back(audit::Violation{
          .Rule = "cel.denied",
          .Message = textfmt::Sprintf("policy %q CEL expression evaluated false", p.ID),
          .Severity = p.Severity,
      });
    }
    return r;
  });
}

}  // namespace zeltra::policy
