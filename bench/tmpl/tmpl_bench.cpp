// Template engine throughput: rendering a state file of 1,000 declarations
// (declarations per second), and parse time against template length, which
// must grow linearly; with the peak heap parsing takes, and what a hostile
// text dense with actions takes before the parse memory limit refuses it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "bench/support/heap_peak.h"
#include "internal/statemgmt/render.h"
#include "pkg/tmpl/tmpl.h"

namespace {

using zeltra::value::List;
using zeltra::value::Map;
using zeltra::value::Value;
namespace statemgmt = zeltra::statemgmt;

statemgmt::StateFilePtr StateFile(int n) {
  auto f = std::make_shared<statemgmt::StateFile>();
  f->variables = Map{{"app", "shop"}, {"user", "www"}, {"port", 8080}, {"tiers", List{"web", "api"}}};
  for (int i = 0; i < n; i++) {
    auto d = std::make_shared<statemgmt::Declaration>();
    std::string k = std::to_string(i);
    d->module = "file";
    d->name = "/srv/{{ .Vars.app }}/conf-" + k + ".yaml";
    d->state = "present";
    d->id = d->module + ":" + d->name;
    d->params = Map{
        {"owner", "{{ .Vars.user | default \"root\" }}"},
        {"mode", "0644"},
        {"content", "port: {{ .Vars.port }}\nenv: {{ if .Facts.prod }}prod{{ else }}dev{{ end }}\n"
                    "tiers: {{ join \",\" .Vars.tiers | upper }}\n"},
        {"require", List{"user:{{ .Vars.user }}"}},
        {"backup", false},
    };
    f->declarations.push_back(std::move(d));
  }
  return f;
}

void BM_RenderStateFile1000(benchmark::State& state) {
  auto file = StateFile(1000);
  Map facts{{"prod", true}, {"host", "web-1"}};
  auto renderer = statemgmt::NewRenderer();
  for (auto _ : state) {
    auto out = renderer.RenderStateFile(file, facts);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["declarations_per_second"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderStateFile1000)->Unit(benchmark::kMillisecond);

// Parse time per action stays flat as the text grows, and so does the heap
// per byte of text. The largest text takes more than the default parse
// memory limit allows, so the limit is lifted here.
void BM_ParseLength(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); i++) {
    text += "line {{ if .a }}{{ .b.c | printf \"%s-%d\" 3 }}{{ else }}{{ index .l 0 }}{{ end }}\n";
  }
  zeltra::tmpl::Limits limits;
  limits.max_parse_memory = size_t{4} << 30;
  double peak = 0;
  for (auto _ : state) {
    zeltra::bench::HeapPeak heap;
    zeltra::tmpl::Template t("bench");
    t.SetLimits(limits);
    auto err = t.Parse(text);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    peak = std::max(peak, heap.MiB());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = peak;
}
BENCHMARK(BM_ParseLength)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

// A 10 MB text of nothing but actions, parsed under the parse memory limit
// (range(0), MiB): it must be refused, having taken little more heap than
// the limit.
void BM_ParseHostileText(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 2'000'000; i++) text += "{{.}}";
  zeltra::tmpl::Limits limits;
  limits.max_parse_memory = static_cast<size_t>(state.range(0)) << 20;
  double peak = 0;
  for (auto _ : state) {
    zeltra::bench::HeapPeak heap;
    zeltra::tmpl::Template t("bench");
    t.SetLimits(limits);
    if (!t.Parse(text)) {
      state.SkipWithError("the hostile text was not refused");
      break;
    }
    peak = std::max(peak, heap.MiB());
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["limit_MiB"] = static_cast<double>(state.range(0));
  state.counters["peak_heap_MiB"] = peak;
}
BENCHMARK(BM_ParseHostileText)->ArgName("limit_MiB")->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ExecuteRange(benchmark::State& state) {
  List items;
  for (int i = 0; i < 1000; i++) items.push_back(Value(Map{{"name", "n" + std::to_string(i)}, {"v", i}}));
  Value data(Map{{"items", Value(std::move(items))}});
  zeltra::tmpl::Template t("bench");
  if (auto err = t.Parse("{{ range $i, $e := .items }}{{ $i }}:{{ $e.name }}={{ $e.v }}\n{{ end }}")) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = t.Execute(data);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(1000 * state.iterations());
}
BENCHMARK(BM_ExecuteRange);

}  // namespace
