// Runs program.star (also valid Python) in the interpreter; compare.sh runs
// the same file in python3 and prints the ratio of the times.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "pkg/starlark/starlark.h"

namespace {

std::string ReadProgram() {
  std::ifstream in(STARLARK_BENCH_PROGRAM);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_Program(benchmark::State& state) {
  using namespace zeltra::starlark;
  const std::string src = ReadProgram();
  uint64_t steps = 0;
  for (auto _ : state) {
    Thread th("bench");
    auto r = ExecFile(th, "program.star", src, {});
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->at("result"));
    steps += th.Steps();
  }
  state.counters["steps_per_second"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Program)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  using namespace zeltra::starlark;
  const std::string src = ReadProgram();
  for (auto _ : state) benchmark::DoNotOptimize(CheckFile("program.star", src, {}));
}
BENCHMARK(BM_ParseOnly);

}  // namespace
