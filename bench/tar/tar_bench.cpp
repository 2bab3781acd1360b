// Archive throughput over the same 16 files of 1 MiB each (half text, half
// noise, so gzip has work of both kinds), beside the system tar doing the
// same: "ours" writes the files into a sink that drops the bytes, "system"
// runs `tar -cf - -C dir . | cat >/dev/null`; reading takes the archive from
// a file and drops the content, against `tar -xOf archive >/dev/null`.
// Arguments: 0 plain tar, 1 gzip. Compare the bytes_per_second of a pair
// (wall-clock time, since the system tar runs in child processes).
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/process/process.h"
#include "pkg/tar/tar.h"

namespace {

namespace tar = zeltra::tar;
constexpr int kFiles = 16;
constexpr int64_t kFileSize = 1 << 20;
constexpr int64_t kTotal = kFiles * kFileSize;

int RemoveOne(const char* p, const struct stat*, int flag, struct FTW*) {
  return flag == FTW_DP ? ::rmdir(p) : ::unlink(p);
}

struct Scratch {
  std::string base, dir;
  std::vector<std::string> names;

  Scratch() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zeltra-bench-XXXXXX";
    base = ::mkdtemp(tmpl.data());
    dir = base + "/tree";
    ::mkdir(dir.c_str(), 0755);
    uint32_t x = 7;
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "file" + std::to_string(i);
      std::string data;
      data.reserve(kFileSize);
      while (static_cast<int64_t>(data.size()) < kFileSize / 2) data += "line of ordinary text " + std::to_string(i) + "\n";
      data.resize(kFileSize / 2);
      while (static_cast<int64_t>(data.size()) < kFileSize) {
        x = x * 1103515245 + 12345;
        data += static_cast<char>(x >> 24);
      }
      std::ofstream(dir + "/" + name, std::ios::binary) << data;
      names.push_back(name);
    }
  }
  ~Scratch() { ::nftw(base.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

  // Writes the tree with our writer into `sink`.
  bool Write(tar::Sink sink, bool gzip) const {
    tar::Writer w(std::move(sink), {.gzip = gzip});
    std::vector<char> buf(1 << 16);
    for (const std::string& name : names) {
      int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      bool ok = !w.WriteHeader({.name = name, .mode = 0644, .size = kFileSize, .mtime = 1700000000});
      ssize_t n;
      while (ok && (n = ::read(fd, buf.data(), buf.size())) > 0) ok = !w.Write(std::string_view(buf.data(), n));
      ::close(fd);
      if (!ok) return false;
    }
    return !w.Close();
  }

  // The archive as a file, for the read benchmarks.
  std::string Archive(bool gzip) const {
    std::string path = base + (gzip ? "/a.tar.gz" : "/a.tar");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && Write(tar::FdSink(fd, path), gzip);
    if (fd >= 0) ::close(fd);
    return ok ? path : "";
  }
};

const Scratch& Tree() {
  static Scratch s;
  return s;
}

bool Shell(const std::string& script) {
  auto r = zeltra::process::Run(zeltra::context::Context::Background(),
                                zeltra::process::Command{.path = "/bin/sh", .args = {"-c", script}});
  return r.ok() && r->exit_code == 0;
}

void BM_WriteOurs(benchmark::State& state) {
  bool gzip = state.range(0) != 0;
  tar::Sink drop = [](std::string_view) -> zeltra::Error { return {}; };
  for (auto _ : state) {
    if (!Tree().Write(drop, gzip)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_WriteOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteSystemTar(benchmark::State& state) {
  std::string flags = state.range(0) ? "-czf" : "-cf";
  for (auto _ : state) {
    if (!Shell("tar " + flags + " - -C '" + Tree().dir + "' . | cat >/dev/null")) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_WriteSystemTar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadOurs(benchmark::State& state) {
  bool gzip = state.range(0) != 0;
  std::string path = Tree().Archive(gzip);
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    tar::Reader r(tar::FdSource(fd, path), {.gzip = gzip});
    bool ok = fd >= 0;
    while (ok) {
      auto h = r.Next();
      if (!h.ok()) ok = false;
      if (!ok || !*h) break;
      while (true) {
        auto n = r.Read(buf.data(), buf.size());
        if (!n.ok()) ok = false;
        if (!ok || *n == 0) break;
      }
    }
    if (fd >= 0) ::close(fd);
    if (!ok) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ReadOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadSystemTar(benchmark::State& state) {
  bool gzip = state.range(0) != 0;
  std::string path = Tree().Archive(gzip);
  for (auto _ : state) {
    if (!Shell(std::string("tar ") + (gzip ? "-xzOf" : "-xOf") + " '" + path + "' >/dev/null")) {
      state.SkipWithError("tar failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ReadSystemTar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
