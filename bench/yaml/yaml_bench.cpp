// Throughput of reading and writing a large YAML document shaped like the
// suite's state files and reports: many resources with scalars of every
// type, nested parameter maps, lists and a few anchors and aliases.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"

namespace {

// About 5 MB of block-style YAML.
std::string MakeText() {
  std::string s;
  s.reserve(6 << 20);
  s += "metadata:\n  name: bench\n  version: \"1.0\"\n";
  s += "defaults: &defaults\n  owner: root\n  group: root\n  mode: \"0644\"\n";
  s += "file:\n";
  for (int i = 0; s.size() < (5u << 20); ++i) {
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

const std::string& Text() {
  static const std::string text = MakeText();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto doc = zeltra::yaml::Parse(text);
    if (!doc.ok()) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_ToValue(benchmark::State& state) {
  const std::string& text = Text();
  auto doc = zeltra::yaml::Parse(text);
  if (!doc.ok()) {
    state.SkipWithError(doc.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = zeltra::yaml::ToValue(*doc);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ToValue)->Unit(benchmark::kMillisecond);

void BM_DecodeValue(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    auto v = zeltra::yaml::DecodeValue(text);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeValue)->Unit(benchmark::kMillisecond);

void BM_Emit(benchmark::State& state) {
  auto v = zeltra::yaml::DecodeValue(Text());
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
}
BENCHMARK(BM_Emit)->Unit(benchmark::kMillisecond);

}  // namespace
