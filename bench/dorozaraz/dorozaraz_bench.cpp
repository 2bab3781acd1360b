// Blueprint apply through the local executor (the engine, the built-in
// file module and the runbook hook runner) of a blueprint with 1,000 file
// declarations under a temporary root. Cold: every file is written (all
// changed). Warm: everything is already in place (all unchanged), the
// figure to compare with other desired-state tools. The counter
// "per_decl" is the time per declaration.
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/cli/dorozaraz/dorozaraz.h"

namespace {

namespace dz = zeltra::dorozaraz;
constexpr int kDecls = 1000;

// FTW_DEPTH visits a directory after its contents and flags it FTW_DP, so rmdir finds it empty.
// FTW_PHYS keeps the walk from following symbolic links; the link itself is unlinked. A nonzero
// return stops the walk.
int RemoveOne(const char* p, const struct stat*, int flag, struct FTW*) {
  return flag == FTW_DP ? ::rmdir(p) : ::unlink(p);
}
void RemoveTree(const std::string& p) { ::nftw(p.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

struct Setup {
  std::string base, blueprint, root;
  dz::Manifest manifest;
  std::shared_ptr<dz::Executor> ex;

  Setup() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zeltra-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable string.
    base = ::mkdtemp(tmpl.data());
    blueprint = base + "/bp";
    root = base + "/root";
    ::mkdir(blueprint.c_str(), 0755);
    ::mkdir(root.c_str(), 0755);
    // The unnamed stream is closed at the end of this statement, so the manifest is written out
    // before Load runs.
    std::ofstream(blueprint + "/dorozaraz.yaml")
        << "metadata: {name: bench, version: 1.0.0}\n"
           "parameters:\n  root: {type: string, required: true}\n"
           "entrypoints: {default: apply.yaml}\n";
    std::ofstream st(blueprint + "/apply.yaml");
    st << "file:\n";
    for (int i = 0; i < kDecls; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04d", i);
      // For i = 7 the key ends in /f0007 and the content is "declaration 7\n"; the backslash and n
      // reach the file as two characters, which YAML's double quotes turn into a newline.
      st << "  \"{{ .Params.root }}/" << name << "\":\n    state: present\n    mode: \"0644\"\n"
         << "    content: \"declaration " << i << "\\n\"\n";
    }
    // st lives until the constructor ends, so its buffer has to be flushed here, before the
    // blueprint is loaded.
    st.close();
    auto m = dz::Load(blueprint);
    if (!m.ok()) std::abort();
    manifest = *m;
    auto e = zeltra::cli::dorozaraz::LocalExecutor();
    if (!e.ok()) std::abort();
    ex = *e;
  }
  ~Setup() { RemoveTree(base); }

  // A run counts only if exactly want_changed declarations changed: 1000 on an empty root, 0 on
  // one already in place.
  void ApplyOnce(benchmark::State& state, int want_changed) {
    auto r = ex->Apply(zeltra::context::Context::Background(), manifest, {{"root", root}}, {}, {}, "", "");
    if (r.error || !r.result || r.result->Report->changed != want_changed) {
      state.SkipWithError(r.error ? r.error.Message().c_str() : "unexpected change count");
    }
  }
};

void BM_ApplyCold(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    // Emptying the root is untimed, and without it later passes would find the files present.
    state.PauseTiming();
    RemoveTree(s.root);
    ::mkdir(s.root.c_str(), 0755);
    state.ResumeTiming();
    s.ApplyOnce(state, kDecls);
  }
  // The inverted rate is elapsed time over declarations: 10 iterations in 2 s give 10000 / 2 =
  // 5000 per second, inverted to 0.0002 s.
  state.counters["per_decl"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDecls, benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyWarm(benchmark::State& state) {
  Setup s;
  // This untimed apply fills the root, so the timed ones must report no change.
  s.ApplyOnce(state, kDecls);
  for (auto _ : state) s.ApplyOnce(state, 0);
  state.counters["per_decl"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDecls, benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ApplyWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
