// Reading and writing YAML documents shaped like the suite's state files,
// beside the floor the reader is built on: libyaml's own event loop over
// the same text, with nothing kept. After the timings it prints, from the
// same run, how many times that floor the node tree (Parse) and the value
// tree (DecodeValue) take, and the peak memory per input byte of reading
// a file into a value (yaml::ReadFile then DecodeValue) and into a node
// tree (yaml::ReadFile then Parse), counted at the allocator.
//
//   build/bench/yaml_bench                      # everything
//   build/bench/yaml_bench --memory_only        # the memory figures alone
//   build/bench/yaml_bench --timing_only        # the timings and ratios alone
//
// Goals: node tree within 1.5x and value tree within 2x of the event loop;
// at most 30 bytes of peak memory per input byte from file to value.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/support/time_recorder.h"
#include "bench/yaml/heap_meter.h"
#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Many resources with scalars of every type, nested parameter maps, lists
// and a merge through an alias.
std::string MakeResources(size_t bytes) {
  std::string s;
  s.reserve(bytes + 4096);
  s += "metadata:\n  name: bench\n  version: \"1.0\"\n";
  s += "defaults: &defaults\n  owner: root\n  group: root\n  mode: \"0644\"\n";
  s += "file:\n";
  for (int i = 0; s.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    s += "  /etc/app/conf-" + n + ".yaml:\n";
    s += "    state: present\n";
    s += "    <<: *defaults\n";
    s += "    size: " + n + "\n";
    s += "    ratio: " + std::to_string(i % 100) + ".25\n";
    s += "    enabled: " + std::string(i % 2 ? "true" : "false") + "\n";
    s += "    comment: 'resource number " + n + " of the benchmark'\n";
    s += "    tags: [alpha, beta, \"g-" + n + "\"]\n";
    s += "    require:\n      - package: nginx\n      - file: /etc/app/base-" + n + "\n";
    s += "    content: |\n      line one of " + n + "\n      line two\n";
  }
  return s;
}

// One declaration holding one long list of small records.
std::string MakeRecordList(size_t bytes) {
  std::string s;
  s.reserve(bytes + 4096);
  s += "metadata:\n  name: edge-firewall\n  version: \"2.1\"\n";
  s += "firewall:\n  edge:\n    state: present\n    rules:\n";
  for (int i = 0; s.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    s += "      - port: " + std::to_string(1024 + i % 60000) + "\n";
    s += "        proto: " + std::string(i % 3 ? "tcp" : "udp") + "\n";
    s += "        source: 10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256) + "/32\n";
    s += "        comment: allow host " + n + "\n";
  }
  return s;
}

// One declaration holding one long list of names.
std::string MakeNameList(size_t bytes) {
  std::string s;
  s.reserve(bytes + 4096);
  s += "package:\n  base:\n    state: installed\n    names:\n";
  for (int i = 0; s.size() < bytes; ++i) s += "      - lib-package-" + std::to_string(i) + "\n";
  return s;
}

struct Doc {
  const char* name;
  std::string text;
};

const std::vector<Doc>& Docs() {
  static const std::vector<Doc> docs = {
      {"resources", MakeResources(5 * kMiB)},
      {"record list", MakeRecordList(5 * kMiB)},
      {"name list", MakeNameList(5 * kMiB)},
  };
  return docs;
}

const Doc& DocArg(const benchmark::State& state) {
  const Doc& d = Docs()[static_cast<size_t>(state.range(0))];
  return d;
}

// The floor: every event of the text pulled from libyaml and dropped.
bool EventLoop(const std::string& text, size_t* events) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  size_t n = 0;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ok = false;
      break;
    }
    ++n;
    yaml_event_type_t type = event.type;
    yaml_event_delete(&event);
    if (type == YAML_STREAM_END_EVENT) break;
  }
  yaml_parser_delete(&parser);
  *events = n;
  return ok;
}

void SetBytes(benchmark::State& state, const Doc& d) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.text.size()));
  state.SetLabel(d.name);
}

void BM_LibyamlEvents(benchmark::State& state) {
  const Doc& d = DocArg(state);
  for (auto _ : state) {
    size_t events = 0;
    if (!EventLoop(d.text, &events)) state.SkipWithError("libyaml refused the document");
    benchmark::DoNotOptimize(events);
  }
  SetBytes(state, d);
}

void BM_Parse(benchmark::State& state) {
  const Doc& d = DocArg(state);
  for (auto _ : state) {
    auto doc = zeltra::yaml::Parse(d.text);
    if (!doc.ok()) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  SetBytes(state, d);
}

void BM_DecodeValue(benchmark::State& state) {
  const Doc& d = DocArg(state);
  for (auto _ : state) {
    auto v = zeltra::yaml::DecodeValue(d.text);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  SetBytes(state, d);
}

void BM_ToValue(benchmark::State& state) {
  const Doc& d = DocArg(state);
  auto doc = zeltra::yaml::Parse(d.text);
  if (!doc.ok()) {
    state.SkipWithError(doc.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = zeltra::yaml::ToValue(*doc);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  SetBytes(state, d);
}

void BM_Emit(benchmark::State& state) {
  const Doc& d = DocArg(state);
  auto v = zeltra::yaml::DecodeValue(d.text);
  if (!v.ok()) {
    state.SkipWithError(v.error().Message().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = zeltra::yaml::Emit(*v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetLabel(d.name);
}

void AllDocs(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  for (size_t i = 0; i < Docs().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

BENCHMARK(BM_LibyamlEvents)->Apply(AllDocs);
BENCHMARK(BM_Parse)->Apply(AllDocs);
BENCHMARK(BM_DecodeValue)->Apply(AllDocs);
BENCHMARK(BM_ToValue)->Apply(AllDocs);
BENCHMARK(BM_Emit)->Arg(0)->Unit(benchmark::kMillisecond);

using Recorder = zeltra::bench::TimeRecorder;

void PrintRatios(const Recorder& rec) {
  std::printf("\nTimes the libyaml event loop on the same text (goals: node tree <= 1.5, value tree <= 2.0):\n");
  for (size_t i = 0; i < Docs().size(); ++i) {
    std::string arg = "/" + std::to_string(i);
    double floor = rec.Time("BM_LibyamlEvents" + arg);
    double parse = rec.Time("BM_Parse" + arg);
    double value = rec.Time("BM_DecodeValue" + arg);
    if (floor <= 0 || parse <= 0 || value <= 0) continue;
    std::printf("  %-12s node tree %.2fx   value tree %.2fx\n", Docs()[i].name, parse / floor, value / floor);
  }
}

// The memory documents: the benchmark shapes at the size of a large state
// file.
struct MemoryDoc {
  const char* name;
  std::string (*make)(size_t);
  size_t bytes;
};

std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string base = (dir && *dir) ? dir : "/tmp";
  return base + "/zeltra-yaml-bench-" + std::to_string(::getpid()) + ".yaml";
}

struct Peak {
  double heap = 0;
  double rss = 0;
  bool ok = false;
};

// Peak bytes above the starting point while `fn` runs, per input byte.
template <class Fn>
Peak Measure(size_t input, Fn fn) {
  malloc_trim(0);
  int64_t rss0 = zeltra::bench::CurrentRss();
  zeltra::bench::ResetPeakRss();
  Peak p;
  {
    zeltra::bench::HeapMeter meter;
    p.ok = fn();
    p.heap = static_cast<double>(meter.Peak()) / static_cast<double>(input);
  }
  int64_t rss1 = zeltra::bench::PeakRss();
  if (rss0 > 0 && rss1 > 0) p.rss = static_cast<double>(rss1 - rss0) / static_cast<double>(input);
  return p;
}

bool PrintMemory() {
  const MemoryDoc docs[] = {
      {"resources", MakeResources, 30 * 1000 * 1000},
      {"record list", MakeRecordList, 30 * 1000 * 1000},
      {"name list", MakeNameList, 30 * 1000 * 1000},
  };
  std::printf("Peak memory per input byte, counted at the allocator (resident-set growth in brackets);\n"
              "goal: file to value <= 30\n");
  bool all_ok = true;
  std::string path = TempPath();
  for (const MemoryDoc& d : docs) {
    size_t size = 0;
    {
      std::string text = d.make(d.bytes);
      size = text.size();
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
      }
    }
    Peak value = Measure(size, [&] {
      auto text = zeltra::yaml::ReadFile(path);
      if (!text.ok()) return false;
      auto v = zeltra::yaml::DecodeValue(*text);
      return v.ok();
    });
    Peak tree = Measure(size, [&] {
      auto text = zeltra::yaml::ReadFile(path);
      if (!text.ok()) return false;
      auto doc = zeltra::yaml::Parse(*text);
      return doc.ok();
    });
    all_ok = all_ok && value.ok && tree.ok;
    std::printf("  %-12s %5.1f MB   file to value %5.1f (%5.1f)   file to node tree %5.1f (%5.1f)%s\n", d.name,
                static_cast<double>(size) / 1e6, value.heap, value.rss, tree.heap, tree.rss,
                value.ok && tree.ok ? "" : "   FAILED");
  }
  std::remove(path.c_str());
  std::printf("\n");
  return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool memory_only = false;
  bool timing_only = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory_only") == 0) {
      memory_only = true;
    } else if (std::strcmp(argv[i], "--timing_only") == 0) {
      timing_only = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!timing_only && !PrintMemory()) return 1;
  if (memory_only) return 0;
  Recorder rec;
  if (!zeltra::bench::RunRepeated(args, rec)) return 1;
  PrintRatios(rec);
  return 0;
}
