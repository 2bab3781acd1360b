// A no-op Check of many managed files: the steady state of a host whose
// files already match their declarations. Reported per file.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/statemgmt/stdlib/file/file.h"

namespace zeltra::statemgmt::stdlib::file {
namespace {

// Owns a temporary directory for the length of a benchmark. Cleanup unlinks direct entries and
// does not descend, so put only plain files in it: a subdirectory would stay and make the final
// rmdir fail.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/zeltra-bench.XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable data(). On failure the path
    // is emptied, which tells the caller there is no directory and makes the destructor do
    // nothing.
    if (!::mkdtemp(path_.data())) path_.clear();
  }
  ~Scratch() {
    if (path_.empty()) return;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") ::unlink((path_ + "/" + n).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_FileCheckNoop(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  Scratch dir;
  if (dir.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  auto m = NewWithPaths(HostPaths{});
  auto ctx = context::Context::Background();
  std::vector<Declaration> decls;
  for (int i = 0; i < files; ++i) {
    Declaration d;
    d.module = "file";
    d.state = "present";
    d.name = dir.path() + "/f" + std::to_string(i);
    d.id = "file:" + d.name;
    // Files differ in their fill letter but not in length: file 0 is all 'a', file 25 all 'z', and
    // file 26 starts again at 'a'.
    std::string content(size, static_cast<char>('a' + i % 26));
    d.params = value::Map{{"content", content}, {"mode", "0644"}};
    // Applying once, outside the timed loop, puts the file on disk in its declared state, so that
    // the later Check has nothing to change.
    auto a = m->Apply(ctx, &d);
    if (a.error) {
      state.SkipWithError(a.error.Message().c_str());
      return;
    }
    decls.push_back(std::move(d));
  }
  for (auto _ : state) {
    for (const auto& d : decls) {
      auto c = m->Check(ctx, &d);
      // The error is tested first because the result is dereferenced only when there is none. A
      // mismatch ends the run, since the time would no longer be that of the no-op case.
      if (c.error || !c.result->matches) {
        state.SkipWithError("a managed file did not match");
        return;
      }
      benchmark::DoNotOptimize(c);
    }
  }
  // One item per file checked: the per-file time is the inverse rate.
  state.SetItemsProcessed(state.iterations() * files);
  // The iterations are already multiplied in, so a plain rate is enough here. With 1000 files, 5
  // iterations in 0.1 s make 50,000 files per second, inverted to 20 microseconds per file.
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(state.iterations() * files), benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
// The file count is the same in both runs and only the content size changes, so the gap between
// them shows what the extra bytes cost.
BENCHMARK(BM_FileCheckNoop)->Args({1000, 4096})->Args({1000, 64})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::file
