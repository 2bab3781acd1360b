// The runbook executor's cost per step, at 1,000 and at 100,000 steps,
// with the shipped step library. "plain": no-op steps without
// configuration; "templated": each step's configuration reads the status of
// the step before it, so every step renders a template over the data of all
// earlier steps. The counter "per_step" is the time per step; for an
// executor that is linear in the number of steps it is the same at both
// sizes. BM_Linearity runs both sizes in one iteration and reports the
// ratio of their costs per step ("ratio_100k_to_1k": about 1 when linear,
// about 100 when every step pays for all the steps before it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/runbook/executor.h"
#include "internal/runbook/steps/steps.h"
#include "pkg/context/context.h"

namespace {

namespace rb = zeltra::runbook;
using zeltra::value::Value;

std::string Name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s%06d", i);
  return buf;
}

// n no-op steps, each depending on the one before.
rb::Runbook Book(int n, bool templated) {
  rb::Runbook book;
  book.Metadata.Name = "bench";
  book.Spec.Steps.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    rb::Step s;
    s.Name = Name(i);
    s.Type = "noop";
    if (i > 0) {
      s.DependsOn = {Name(i - 1)};
      if (templated) {
        s.Config["outputs"] = Value(zeltra::value::Map{{"before", Value("{{ .steps." + Name(i - 1) + ".status }}")}});
      }
    }
    book.Spec.Steps.push_back(std::move(s));
  }
  return book;
}

rb::Executor NewExecutor() {
  rb::Executor ex;
  ex.Registry = rb::NewRegistry();
  if (zeltra::steps::RegisterAll(*ex.Registry, {})) std::abort();
  ex.NewID = [] { return std::string("bench"); };
  return ex;
}

bool RunOnce(const rb::Executor& ex, const rb::Runbook& book) {
  auto [exec, err] = ex.Execute(zeltra::context::Context::Background(), book, {});
  benchmark::DoNotOptimize(exec.Steps.data());
  return !err && exec.Status == rb::kSucceeded;
}

void BM_Execute(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool templated = state.range(1) != 0;
  rb::Runbook book = Book(n, templated);
  rb::Executor ex = NewExecutor();
  for (auto _ : state) {
    if (!RunOnce(ex, book)) {
      state.SkipWithError("the run did not succeed");
      return;
    }
  }
  state.SetLabel(templated ? "templated" : "plain");
  state.counters["per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Execute)
    ->ArgNames({"steps", "templated"})
    ->ArgsProduct({{1000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Linearity(benchmark::State& state) {
  rb::Runbook small = Book(1000, true), large = Book(100000, true);
  rb::Executor ex = NewExecutor();
  double small_s = 0, large_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = RunOnce(ex, small);
    auto t1 = std::chrono::steady_clock::now();
    ok = RunOnce(ex, large) && ok;
    auto t2 = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("the run did not succeed");
      return;
    }
    small_s += std::chrono::duration<double>(t1 - t0).count();
    large_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_100k_to_1k"] = (large_s / 100000) / (small_s / 1000);
}
BENCHMARK(BM_Linearity)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
