// Runs the programs beside this file (each also valid Python) in the
// interpreter; compare.sh runs the same files in python3 and prints the
// ratio of the times. BM_SmallValues reports the heap held per element of a
// list of many small tuples.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/starlark/starlark.h"

namespace {

std::string ReadProgram(const std::string& name) {
  std::ifstream in(std::string(STARLARK_BENCH_DIR) + "/" + name);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_Program(benchmark::State& state, const std::string& file) {
  using namespace zeltra::starlark;
  const std::string src = ReadProgram(file);
  if (src.empty()) {
    state.SkipWithError(("cannot read " + file).c_str());
    return;
  }
  uint64_t steps = 0;
  for (auto _ : state) {
    Thread th("bench");
    auto r = ExecFile(th, file, src, {});
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->at("result"));
    steps += th.Steps();
  }
  state.counters["steps_per_second"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Program, strings, std::string("strings.star"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, calls, std::string("calls.star"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, loop, std::string("loop.star"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Program, dicts, std::string("dicts.star"))->Unit(benchmark::kMillisecond);

// Heap in use while a list of n one-element tuples is alive, per element.
void BM_SmallValues(benchmark::State& state) {
  using namespace zeltra::starlark;
  const int64_t n = state.range(0);
  const std::string src = "def f(n):\n  return [(a,) for a in range(n)]\n";
  double heap_per_elem = 0, counted_per_elem = 0;
  for (auto _ : state) {
    Thread th("bench");
    auto g = ExecFile(th, "small.star", src, {});
    if (!g.ok()) {
      state.SkipWithError(g.error().Message().c_str());
      return;
    }
    malloc_trim(0);
    const size_t heap_before = mallinfo2().uordblks;
    const int64_t counted_before = Object::LiveBytes();
    auto r = Call(th, g->at("f"), {Value::Int(n)});
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    heap_per_elem = static_cast<double>(mallinfo2().uordblks - heap_before) / static_cast<double>(n);
    counted_per_elem = static_cast<double>(Object::LiveBytes() - counted_before) / static_cast<double>(n);
  }
  state.counters["heap_bytes_per_element"] = heap_per_elem;
  state.counters["counted_bytes_per_element"] = counted_per_elem;
}
BENCHMARK(BM_SmallValues)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseOnly(benchmark::State& state) {
  using namespace zeltra::starlark;
  // Each program checked on its own: joined, they assign their globals
  // twice and the check would stop at the first of those.
  const char* files[] = {"strings.star", "calls.star", "loop.star", "dicts.star"};
  std::vector<std::string> srcs;
  size_t bytes = 0;
  for (const char* f : files) {
    srcs.push_back(ReadProgram(f));
    bytes += srcs.back().size();
  }
  for (auto _ : state) {
    for (size_t i = 0; i < srcs.size(); ++i) {
      if (zeltra::errors::Error err = CheckFile(files[i], srcs[i], {})) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseOnly);

}  // namespace
