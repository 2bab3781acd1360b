// The local compile pipeline (parse, render, validate, resolve) over a
// generated state file. Each declaration requires the one before it in its
// chain of ten and reads a variable through a template; reports the time
// per declaration, which should stay flat from 1,000 to 10,000 declarations.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/cli/state/local.h"
#include "internal/statemgmt/parse.h"
#include "internal/statemgmt/render.h"
#include "internal/statemgmt/resolve.h"

namespace {

// The text is YAML with two shared variables and n file declarations. Nothing in it is random, so
// each run for a given n works on identical input.
std::string Generate(int n) {
  std::string s = "variables:\n  owner: www-data\n  mode: '0644'\nfile:\n";
  for (int i = 0; i < n; ++i) {
    s += "  /srv/f" + std::to_string(i) + ":\n";
    s += "    state: present\n";
    s += "    owner: '{{ .Vars.owner }}'\n";
    s += "    mode: '{{ .Vars.mode | default \"0600\" }}'\n";
    s += "    content: 'file {{ .Vars.owner | upper }} " + std::to_string(i) + "'\n";
    // The first of each ten has no require. With n = 12, f0 and f10 stand alone, f9 requires f8
    // and f11 requires f10, so no chain grows beyond ten links however large n gets.
    if (i % 10 != 0) s += "    require:\n      - file: /srv/f" + std::to_string(i - 1) + "\n";
  }
  return s;
}

void BM_CompilePipeline(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = Generate(n);
  const auto renderer = zeltra::statemgmt::NewRenderer();
  for (auto _ : state) {
    auto parsed = zeltra::statemgmt::Parse(text);
    if (!parsed.ok()) state.SkipWithError(parsed.error().Message().c_str());
    auto rendered = renderer.RenderStateFile(*parsed, {});
    if (!rendered.ok()) state.SkipWithError(rendered.error().Message().c_str());
    if (auto err = zeltra::cli::state::ValidateCompile(**rendered)) state.SkipWithError(err.Message().c_str());
    auto order = zeltra::statemgmt::Resolver().Resolve(rendered->get());
    // The order must hold as many entries as were generated; a resolver that lost or repeated a
    // declaration would otherwise show up only as a different time.
    if (!order.ok() || order->size() != static_cast<size_t>(n)) state.SkipWithError("resolve");
    benchmark::DoNotOptimize(order);
  }
  // The library multiplies n by the iterations, divides by the elapsed time and inverts the
  // result. With n = 1000, 10 iterations in 0.05 s give 200,000 declarations per second, shown as
  // 5 microseconds each.
  state.counters["per_decl"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CompilePipeline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Parsing happens once, before the timed loop, and the render step is left out. The names and
// requires hold no templates, so the dependency graph is the same as in the full pipeline.
void BM_Resolve(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto parsed = zeltra::statemgmt::Parse(Generate(n));
  for (auto _ : state) {
    auto order = zeltra::statemgmt::Resolver().Resolve(parsed->get());
    benchmark::DoNotOptimize(order);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Resolve)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Times the first stage of the pipeline alone. The parsed file is destroyed at the end of each
// iteration, so freeing it is part of the time.
void BM_Parse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = Generate(n);
  for (auto _ : state) {
    auto parsed = zeltra::statemgmt::Parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Parse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
