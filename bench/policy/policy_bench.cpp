// Time per decision of the example Rego policy and the example CEL
// expression (examples/policy), each compiled once, through the policy
// engine as zeltra-policy runs them; the time to compile each; and, after
// the runs, each decision time beside the reference engines' published
// figures for policies of that size. The reference engines are not run
// here: their figures are constants, labelled as published.
//
//   build/bench/policy_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "internal/policy/builtin.h"
#include "internal/policy/cel.h"
#include "internal/policy/rego.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"

namespace {

namespace policy = zeltra::policy;
namespace audit = zeltra::audit;

// Published per-decision figures of the reference engines (not measured
// here): tens of microseconds for a Rego policy of this size, about a
// microsecond for a simple CEL expression.
struct Published {
  const char* benchmark;
  double low_us, high_us;
  const char* text;
};
constexpr Published kPublished[] = {
    {"BM_RegoDecision", 28, 90, "tens of microseconds (28-90 us) per decision of a policy of this size"},
    {"BM_CELDecision", 0.2, 1.5, "about a microsecond (0.2-1.5 us) per evaluation of a simple expression"},
};

std::string Example(const char* name) {
  auto text = zeltra::fsutil::ReadFile(std::string(ZELTRA_SOURCE_DIR) + "/examples/policy/" + name);
  if (!text.ok()) {
    std::fprintf(stderr, "%s\n", text.error().Message().c_str());
    std::exit(1);
  }
  return *text;
}

policy::Policy Make(const audit::PolicyType& type, std::string code) {
  policy::Policy p;
  p.ID = "bench";
  p.Name = "bench";
  p.Type = type;
  p.Category = policy::kCategoryCustom;
  p.Severity = audit::Severity::High;
  p.EnforcementMode = audit::EnforcementMode::Audit;
  p.Code = std::move(code);
  p.Enabled = true;
  return p;
}

// The example input, as eval --input reads it.
policy::EvaluationInput Input() {
  auto doc = zeltra::json::Decode(Example("input.json"), {.numbers_as_float = true});
  if (!doc.ok()) std::abort();
  policy::EvaluationInput in;
  in.Resource = doc->find("resource")->as_map();
  in.Context = doc->find("context")->as_map();
  in.Action = doc->find("action")->as_string();
  in.User = doc->find("user")->as_string();
  in.Timestamp = *zeltra::timeutil::ParseRFC3339(doc->find("timestamp")->as_string());
  return in;
}

// Decisions through an engine whose evaluator has compiled the policy once.
void Decide(benchmark::State& state, const audit::PolicyType& type, const char* file,
            std::shared_ptr<policy::Evaluator> evaluator) {
  auto reg = std::make_shared<policy::Registry>();
  if (reg->RegisterPolicy(Make(type, Example(file)))) std::abort();
  auto engine = policy::NewEngine(reg, {policy::WithEvaluator(type, evaluator)});
  policy::EvaluationInput input = Input();
  auto warm = (*engine)->Evaluate(zeltra::context::Context(), "bench", input);
  if (!warm.ok()) {
    state.SkipWithError(warm.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*engine)->Evaluate(zeltra::context::Context(), "bench", input);
    benchmark::DoNotOptimize(r);
  }
}

void BM_RegoDecision(benchmark::State& state) {
  Decide(state, audit::kPolicyTypeOPA, "deploy.rego", policy::NewOPAEvaluator());
}
BENCHMARK(BM_RegoDecision)->Unit(benchmark::kMicrosecond);

void BM_CELDecision(benchmark::State& state) {
  Decide(state, audit::kPolicyTypeCEL, "deploy.cel", std::make_shared<policy::CELEvaluator>());
}
BENCHMARK(BM_CELDecision)->Unit(benchmark::kMicrosecond);

void BM_BuiltinDecision(benchmark::State& state) {
  Decide(state, audit::kPolicyTypeBuiltin, "labels.json", std::make_shared<policy::BuiltinEvaluator>());
}
BENCHMARK(BM_BuiltinDecision)->Unit(benchmark::kMicrosecond);

// A compile on a cache miss: a fresh evaluator each time.
void BM_RegoCompile(benchmark::State& state) {
  policy::Policy p = Make(audit::kPolicyTypeOPA, Example("deploy.rego"));
  for (auto _ : state) {
    auto ev = policy::NewOPAEvaluator();
    auto q = ev->prepared(zeltra::context::Context(), p);
    if (!q.ok()) state.SkipWithError(q.error().Message().c_str());
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_RegoCompile)->Unit(benchmark::kMicrosecond);

void BM_CELCompile(benchmark::State& state) {
  policy::Policy p = Make(audit::kPolicyTypeCEL, Example("deploy.cel"));
  for (auto _ : state) {
    policy::CELEvaluator ev;
    auto prog = ev.program(p);
    if (!prog.ok()) state.SkipWithError(prog.error().Message().c_str());
    benchmark::DoNotOptimize(prog);
  }
}
BENCHMARK(BM_CELCompile)->Unit(benchmark::kMicrosecond);

// The console report, keeping each run's time per iteration in µs.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      micros[r.benchmark_name()] = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                                   benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  std::map<std::string, double> micros;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\nBeside published figures (PUBLISHED, NOT MEASURED here; the reference engines are not run):\n");
  for (const Published& p : kPublished) {
    auto it = rec.micros.find(p.benchmark);
    if (it == rec.micros.end()) continue;
    std::printf("  %-16s measured %8.2f us | published: %s | measured / published low end = %.2fx\n", p.benchmark,
                it->second, p.text, it->second / p.low_us);
  }
  benchmark::Shutdown();
  return 0;
}
