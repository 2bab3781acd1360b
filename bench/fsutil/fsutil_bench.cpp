/*
 * Times atomic file writes that replace one target again and again in a scratch directory, by data
 * size and with fsync on or off.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/fsutil/fsutil.h"

namespace zeltra::fsutil {
namespace {

// A scratch directory for one benchmark run.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/zeltra-bench.XXXXXX";
    // mkdtemp fills in the name in place; an empty path marks failure, which callers must check.
    if (!::mkdtemp(path_.data())) path_.clear();
  }
  // rmdir removes only an empty directory, so a benchmark may leave nothing but "f" behind.
  ~Scratch() {
    if (path_.empty()) return;
    ::unlink((path_ + "/f").c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_WriteFileAtomic(benchmark::State& state) {
  Scratch dir;
  if (dir.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::string target = dir.path() + "/f";
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  AtomicOptions opts{.temp_suffix = ".zeltrane.tmp", .fsync = state.range(1) != 0};
  for (auto _ : state) {
    if (Error e = WriteFileAtomic(target, data, 0644, opts)) state.SkipWithError(e.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The pairs are size and fsync: 4 KiB without and with it, 1 MiB without.
BENCHMARK(BM_WriteFileAtomic)->Args({4096, 0})->Args({4096, 1})->Args({1 << 20, 0})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeltra::fsutil
