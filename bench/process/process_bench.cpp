/*
 * Times running a child process that does nothing, passing a block of bytes through a child and
 * back, and looking up one program name in a list of directories.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/process/process.h"

namespace zeltra::process {
namespace {

void BM_RunTrue(benchmark::State& state) {
  Command cmd{.path = "/bin/true"};
  for (auto _ : state) {
    auto r = Run(context::Context::Background(), cmd);
    if (!r.ok() || !r->Success()) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMillisecond);

void BM_RunCatThroughput(benchmark::State& state) {
  Command cmd{.path = "/bin/cat"};
  // Filled once before the timed loop; an argument of 1 << 20 makes it 1 MiB.
  cmd.stdin_data = std::string(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = Run(context::Context::Background(), cmd);
    if (!r.ok() || r->out.size() != cmd.stdin_data->size()) state.SkipWithError("cat lost data");
  }
  // Each byte goes in and comes back but counts once.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunCatThroughput)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_LookPath(benchmark::State& state) {
  // The fixed list keeps the caller's own PATH out of the arguments.
  for (auto _ : state) benchmark::DoNotOptimize(LookPath("sh", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
}
BENCHMARK(BM_LookPath);

}  // namespace
}  // namespace zeltra::process
