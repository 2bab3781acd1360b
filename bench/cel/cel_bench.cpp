// Time of one evaluation of a compiled CEL expression over a policy-style
// input, the time to bind a request's input, and the time to compile.
// Reference engines publish roughly 0.2-1.5 µs per evaluation of a simple
// expression.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "pkg/cel/cel.h"
#include "pkg/json/json.h"

namespace {

using zeltra::cel::Activation;
using zeltra::cel::Env;
using zeltra::cel::Type;

constexpr const char* kInput = R"({
  "resource": {"kind": "job", "replicas": 3, "labels": {"team": "payments", "tier": "backend"},
               "image": "registry.local/payments/api:1.4.2"},
  "action": "deploy", "user": "alice", "context": {"env": "prod"}})";

// The four names declared here must match those Bind supplies. Values inside the two maps are
// dynamic, so the type of a field such as resource.replicas is not declared to the compiler.
Env PolicyEnv() {
  Env env;
  auto dyn_map = Type::Map(Type::String(), Type::Dyn());
  (void)env.Declare("resource", dyn_map);
  (void)env.Declare("context", dyn_map);
  (void)env.Declare("action", Type::String());
  (void)env.Declare("user", Type::String());
  return env;
}

// Dereferences each lookup without a check, so doc must hold all four top-level keys, as kInput
// does.
Activation Bind(const zeltra::value::Value& doc) {
  Activation act;
  act.Bind("resource", zeltra::cel::FromJSONNative(*doc.find("resource")));
  act.Bind("context", zeltra::cel::FromJSONNative(*doc.find("context")));
  act.Bind("action", zeltra::cel::FromJSONNative(*doc.find("action")));
  act.Bind("user", zeltra::cel::FromJSONNative(*doc.find("user")));
  return act;
}

zeltra::value::Value Doc() {
  auto d = zeltra::json::Decode(kInput, {.numbers_as_float = true});
  if (!d.ok()) std::abort();
  return *d;
}

// Compiling and binding come before the loop, so only Eval is timed. The expression must be true
// for kInput: a false result ends the run as an error, so change the two together.
void Evaluate(benchmark::State& state, const char* expr) {
  Env env = PolicyEnv();
  auto prog = env.Compile(expr);
  if (!prog.ok()) {
    state.SkipWithError(prog.error().Message().c_str());
    return;
  }
  Activation act = Bind(Doc());
  for (auto _ : state) {
    auto v = prog->Eval(act);
    if (!v.ok() || !v->bool_value()) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}

void BM_EvalEquality(benchmark::State& state) { Evaluate(state, "action == 'deploy'"); }
BENCHMARK(BM_EvalEquality);

void BM_EvalPolicy(benchmark::State& state) {
  // With kInput each operand holds (3 <= 10, "payments" starts with "pay"), so no && cuts the
  // evaluation short.
  Evaluate(state,
           "has(resource.kind) && resource.kind == 'job' && action in ['deploy', 'apply'] && "
           "resource.replicas <= 10 && resource.labels.team.startsWith('pay')");
}
BENCHMARK(BM_EvalPolicy);

void BM_EvalMacroAndRegex(benchmark::State& state) {
  // Both label keys, team and tier, match, so all() has to test each one. The four backslashes
  // become two in the C++ string and one after CEL's own unescaping, which leaves the regex a
  // literal dot.
  Evaluate(state,
           "resource.labels.all(k, k.matches('^[a-z]+$')) && "
           "resource.image.matches('^registry\\\\.local/') && context.env in ['prod', 'staging']");
}
BENCHMARK(BM_EvalMacroAndRegex);

void BM_BindInput(benchmark::State& state) {
  // Decoding stays outside the loop; the time covers converting the four fields and building and
  // destroying the Activation.
  auto doc = Doc();
  for (auto _ : state) benchmark::DoNotOptimize(Bind(doc));
}
BENCHMARK(BM_BindInput);

void BM_Compile(benchmark::State& state) {
  Env env = PolicyEnv();
  for (auto _ : state) {
    auto p = env.Compile(
        "has(resource.kind) && resource.kind == 'job' && action in ['deploy', 'apply'] && "
        "resource.replicas <= 10 && resource.labels.team.startsWith('pay')");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Compile);

}  // namespace
