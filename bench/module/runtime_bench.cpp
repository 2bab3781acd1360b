// Calls of a small module function.
//
// Runtime: the module loaded once through the loader of `zeltra-module
// run` (archive read, manifest checked, capabilities built, entry script
// run), then main(input) called again and again through the full runtime:
// input and output converted, a fresh interpreter thread with its step
// budget, time-out and cancellation, main on a task of its own.
//
// Interpreter: the same function run by pkg/starlark alone, on one thread,
// with the same input dict built once.
//
// Both report calls per second (items_per_second); RuntimeAgainstInterpreter
// runs the two side by side and reports the ratio in one run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/module/module.h"
#include "pkg/module/manifest/package.h"
#include "pkg/starlark/starlark.h"

namespace {

namespace sl = zeltra::starlark;
using zeltra::context::Context;

constexpr std::string_view kSource =
    "LIMITS = {'low': 10, 'high': 100}\n"
    "def main(input):\n"
    "  n = input['n']\n"
    "  level = 'high' if n > LIMITS['low'] else 'low'\n"
    "  return {'n': n + 1, 'level': level, 'ok': n < LIMITS['high']}\n";

// A packed module in a directory of its own, removed at exit.
std::string ModuleArchive() {
  static const std::string path = [] {
    char dir[] = "/tmp/zeltra-runtime-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    std::string d = dir;
    auto write = [&](const std::string& name, std::string_view text) {
      FILE* f = std::fopen((d + "/mod/" + name).c_str(), "w");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    };
    ::mkdir((d + "/mod").c_str(), 0755);
    write("manifest.yaml", "name: acme/bench\nversion: 1.0.0\ntype: starlark\nentrypoint: main.star\n");
    write("main.star", kSource);
    std::string zip = d + "/bench.zip";
    if (zeltra::module::manifest::PackDir(d + "/mod", zip)) std::abort();
    std::atexit([] {
      std::string cmd = "rm -rf " + path.substr(0, path.rfind('/'));
      (void)std::system(cmd.c_str());
    });
    return zip;
  }();
  return path;
}

struct Runtime {
  zeltra::module::loader::LoadResult loaded;
  std::shared_ptr<zeltra::module::loader::ModuleLoader> loader;
  Runtime() {
    loader = zeltra::module::BuildLoader(nullptr);
    auto r = loader->Load(Context(), ModuleArchive(), {.SkipVerification = true});
    if (!r.ok()) std::abort();
    loaded = std::move(*r);
  }
  bool Call(int64_t n) {
    auto r = loader->Execute(Context(), &loaded, {{"n", zeltra::value::Value(n)}});
    return r.ok() && r->Output.size() == 3;
  }
};

struct Interpreter {
  sl::Thread th{"bench"};
  sl::Value main;
  sl::Value input = sl::MakeDict();
  Interpreter() {
    auto g = sl::ExecFile(th, "main.star", kSource, {});
    if (!g.ok()) std::abort();
    main = g->at("main");
  }
  bool Call(int64_t n) {
    (void)sl::DictSet(input, sl::MakeString("n"), sl::Value::Int(n));
    auto r = sl::Call(th, main, {input});
    return r.ok() && r->IsDict();
  }
};

void BM_ModuleCallRuntime(benchmark::State& state) {
  Runtime rt;
  int64_t n = 0;
  for (auto _ : state) {
    if (!rt.Call(n++)) {
      state.SkipWithError("call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleCallRuntime)->UseRealTime();

void BM_ModuleCallInterpreter(benchmark::State& state) {
  Interpreter in;
  int64_t n = 0;
  for (auto _ : state) {
    if (!in.Call(n++)) {
      state.SkipWithError("call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleCallInterpreter)->UseRealTime();

// 2,000 calls each way per iteration; the counters are calls per second
// and how many interpreter calls fit in the time of one runtime call.
void BM_ModuleCallRuntimeAgainstInterpreter(benchmark::State& state) {
  constexpr int kCalls = 2000;
  Runtime rt;
  Interpreter in;
  double rt_seconds = 0, in_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(rt.Call(i));
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(in.Call(i));
    auto t2 = std::chrono::steady_clock::now();
    rt_seconds += std::chrono::duration<double>(t1 - t0).count();
    in_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["runtime_calls_per_s"] = calls / rt_seconds;
  state.counters["interpreter_calls_per_s"] = calls / in_seconds;
  state.counters["runtime_over_interpreter_time"] = rt_seconds / in_seconds;
}
BENCHMARK(BM_ModuleCallRuntimeAgainstInterpreter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
