// In-process costs of dispatching one word: settling which plug-in it
// names (by examining one file per PATH directory, against listing every
// directory) and running a plug-in that does nothing (through the Executor,
// against a bare posix_spawn and wait as the floor).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "pkg/plugin/plugin.h"

extern char** environ;

namespace zeltra::plugin {
namespace {

// A private directory holding zeltra-noop (a link to /bin/true), put in
// front of the process's own PATH for the life of the benchmark run.
struct NoopOnPath {
  std::string dir;
  NoopOnPath() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plugin-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) ? tmpl : "";
    if (dir.empty() || ::symlink("/bin/true", (dir + "/zeltra-noop").c_str()) != 0) std::abort();
    const char* old = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (old ? old : "")).c_str(), 1);
  }
  ~NoopOnPath() { std::filesystem::remove_all(dir); }
};
NoopOnPath& Noop() {
  static NoopOnPath n;
  return n;
}

void BM_LookupOneName(benchmark::State& state) {
  Noop();
  for (auto _ : state) {
    Discovery d("zeltra-");
    auto [p, found] = d.Lookup(state.range(0) ? "noop" : "no-such-plugin");
    benchmark::DoNotOptimize(p);
    if (found != (state.range(0) != 0)) state.SkipWithError("unexpected lookup result");
  }
}
BENCHMARK(BM_LookupOneName)->ArgName("found")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_DiscoverAll(benchmark::State& state) {
  Noop();
  for (auto _ : state) {
    Discovery d("zeltra-");
    benchmark::DoNotOptimize(d.Discover());
  }
}
BENCHMARK(BM_DiscoverAll)->Unit(benchmark::kMicrosecond);

void BM_ExecuteNoop(benchmark::State& state) {
  Noop();
  Discovery d("zeltra-");
  Plugin p = d.Lookup("noop").first;
  Executor ex;
  for (auto _ : state) {
    Result<int> code = ex.Execute(context::Context(), p, {}, std::cin, std::cout, std::cerr);
    if (!code.ok() || *code != 0) state.SkipWithError("zeltra-noop failed");
  }
}
BENCHMARK(BM_ExecuteNoop)->Unit(benchmark::kMicrosecond);

void BM_BareSpawnAndWait(benchmark::State& state) {
  Noop();
  std::string path = Noop().dir + "/zeltra-noop";
  char* argv[] = {path.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0)
      state.SkipWithError("spawn failed");
  }
}
BENCHMARK(BM_BareSpawnAndWait)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeltra::plugin
