// Module packaging and dependency resolution.
//
// Build: a module of 1,000 files (about 6 MiB of Starlark-like text) packed
// by the library, by the zeltra-module program (process start and manifest
// check included) and, beside them, by the zip tool with the same level
// (`zip -qrX`); bytes_per_second is of the input, compare the three.
//
// Resolve: a root needing 50 modules of 20 versions each, every version of
// a module needing the next two modules at rising versions, served by the
// in-process registry of the tests (whose .info answers, like the
// registry server's, carry no hash, so versions are downloaded to be
// hashed). "Cached" is the registry client as the commands use it, which
// downloads each version once per client; "uncached" makes a new client for
// every call, as a client that remembers nothing would behave. The
// counters give downloads and requests per resolve; time is per resolve.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/module/manifest/manifest.h"
#include "pkg/module/manifest/package.h"
#include "pkg/module/registry/client.h"
#include "pkg/module/resolver/resolver.h"
#include "pkg/process/process.h"
#include "pkg/zip/zip.h"
#include "tests/moduleregistry/moduleregistry.h"

namespace {

namespace mf = zeltra::module::manifest;
namespace rs = zeltra::module::resolver;
namespace reg = zeltra::module::registry;

int RemoveOne(const char* p, const struct stat*, int flag, struct FTW*) {
  return flag == FTW_DP ? ::rmdir(p) : ::unlink(p);
}

std::string ScratchDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zeltra-bench-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

constexpr int kFiles = 1000;

struct Module {
  std::string base, dir;
  int64_t bytes = 0;

  Module() {
    base = ScratchDir();
    dir = base + "/mod";
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/manifest.yaml") << "name: acme/big\nversion: 1.0.0\ntype: starlark\nentrypoint: main.star\n";
    uint32_t x = 11;
    for (int i = 0; i < kFiles; ++i) {
      std::string sub = dir + "/pkg" + std::to_string(i / 100);
      ::mkdir(sub.c_str(), 0755);
      std::string text;
      x = x * 1103515245 + 12345;
      int lines = 60 + static_cast<int>((x >> 16) % 120);
      for (int l = 0; l < lines; ++l) {
        x = x * 1103515245 + 12345;
        text += "def step_" + std::to_string(l) + "(ctx, value_" + std::to_string(x % 997) +
                "):\n    return ctx.get(\"k" + std::to_string(x % 7919) + "\", value_" + std::to_string(x % 997) +
                ")\n";
      }
      std::string name = i == 0 ? dir + "/main.star" : sub + "/file" + std::to_string(i) + ".star";
      std::ofstream(name, std::ios::binary) << text;
      bytes += static_cast<int64_t>(text.size());
    }
  }
  ~Module() { ::nftw(base.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }
};

const Module& Big() {
  static Module m;
  return m;
}

bool Run(const std::string& path, std::vector<std::string> args, const std::string& dir) {
  zeltra::process::Command cmd{.path = path, .args = std::move(args), .dir = dir};
  auto r = zeltra::process::Run(zeltra::context::Context::Background(), cmd);
  return r.ok() && r->exit_code == 0;
}

void BM_BuildLibrary(benchmark::State& state) {
  const Module& m = Big();
  for (auto _ : state) {
    if (mf::PackDir(m.dir, m.base + "/out.zip")) state.SkipWithError("pack failed");
  }
  state.SetBytesProcessed(state.iterations() * m.bytes);
}
BENCHMARK(BM_BuildLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildProgram(benchmark::State& state) {
  const Module& m = Big();
  const std::string program = std::string(ZELTRA_BINARY_DIR) + "/bin/zeltra-module";
  for (auto _ : state) {
    if (!Run(program, {"build", "-o", m.base + "/prog.zip"}, m.dir)) state.SkipWithError("zeltra-module build failed");
  }
  state.SetBytesProcessed(state.iterations() * m.bytes);
}
BENCHMARK(BM_BuildProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildZipTool(benchmark::State& state) {
  const Module& m = Big();
  for (auto _ : state) {
    ::unlink((m.base + "/tool.zip").c_str());
    if (!Run("zip", {"-qrX", m.base + "/tool.zip", "."}, m.dir)) state.SkipWithError("zip failed");
  }
  state.SetBytesProcessed(state.iterations() * m.bytes);
}
BENCHMARK(BM_BuildZipTool)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kModules = 50;
constexpr int kVersions = 20;

std::string ModName(int k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "bench/m%02d", k);
  return buf;
}

struct Universe {
  zeltra::testing::ModuleRegistry registry;
  mf::Manifest root;

  Universe() {
    if (!registry.Start()) return;
    for (int k = 0; k < kModules; ++k) {
      for (int j = 0; j < kVersions; ++j) {
        mf::Manifest m;
        m.Name = ModName(k);
        m.Version = "1." + std::to_string(j) + ".0";
        m.Type = "starlark";
        m.Entrypoint = "main.star";
        if (k + 1 < kModules) m.Dependencies[ModName(k + 1)] = ">=1." + std::to_string(j) + ".0";
        if (k + 2 < kModules) m.Dependencies[ModName(k + 2)] = ">=1." + std::to_string(j / 2) + ".0";
        std::string text = *mf::MarshalManifest(&m);
        zeltra::byteio::StringWriter out;
        zeltra::zip::Writer w(out);
        (void)w.Add("manifest.yaml", text);
        (void)w.Add("main.star", "def main(input):\n    return {\"v\": \"" + m.Version + "\"}\n");
        (void)w.Close();
        registry.Put(text, out.str());
      }
      root.Dependencies[ModName(k)] = ">=1." + std::to_string(k % kVersions) + ".0";
    }
    root.Name = "bench/root";
    root.Version = "1.0.0";
  }
};

Universe& Registry() {
  static Universe u;
  return u;
}

// Forgets everything between calls: a new client for each.
class Uncached final : public rs::Source {
 public:
  explicit Uncached(std::string url) : url_(std::move(url)) {}
  zeltra::Result<mf::Manifest> GetManifest(const zeltra::context::Context& ctx, const std::string& name,
                                           const zeltra::semver::Version& v) override {
    return reg::NewClient(url_)->GetManifest(ctx, name, v);
  }
  zeltra::Result<std::vector<rs::ModuleVersion>> ListVersions(const zeltra::context::Context& ctx,
                                                              const std::string& name) override {
    return reg::NewClient(url_)->ListVersions(ctx, name);
  }

 private:
  std::string url_;
};

void Resolve(benchmark::State& state, bool cached) {
  Universe& u = Registry();
  u.registry.ClearRequests();
  size_t selected = 0;
  for (auto _ : state) {
    std::shared_ptr<rs::Source> src;
    if (cached) {
      src = reg::NewClient(u.registry.URL());
    } else {
      src = std::make_shared<Uncached>(u.registry.URL());
    }
    auto r = rs::Resolver(src).Resolve(zeltra::context::Context(), &u.root);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    selected = r->Modules().size();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["downloads"] = u.registry.ZipDownloads() / n;
  state.counters["requests"] = static_cast<double>(u.registry.Requests().size()) / n;
  state.counters["modules"] = static_cast<double>(selected);
}

void BM_ResolveCached(benchmark::State& state) { Resolve(state, true); }
BENCHMARK(BM_ResolveCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResolveUncached(benchmark::State& state) { Resolve(state, false); }
BENCHMARK(BM_ResolveUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
