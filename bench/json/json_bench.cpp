// Throughput of encoding and decoding a large document shaped like the
// control plane's listings: a list of records with text, numbers, flags
// and a small nested map each.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/json/json.h"
#include "pkg/value/value.h"

namespace {

using zeltra::value::List;
using zeltra::value::Map;
using zeltra::value::Value;

Value MakeDocument(size_t n) {
  List items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Map labels;
    labels["env"] = "prod";
    labels["zone"] = "eu-" + std::to_string(i % 7);
    Map m;
    m["id"] = "agent-" + std::to_string(i);
    m["hostname"] = "host<" + std::to_string(i) + ">.example.org";
    m["cpu"] = 0.25 + static_cast<double>(i % 100) / 8;
    m["mem_bytes"] = static_cast<long long>(i) * 4096;
    m["online"] = i % 3 != 0;
    m["note"] = "line one\nline \"two\" — ok";
    m["labels"] = Value(std::move(labels));
    items.push_back(Value(std::move(m)));
  }
  return Value(std::move(items));
}

const Value& Document() {
  static const Value doc = MakeDocument(100000);
  return doc;
}

void BM_Encode(benchmark::State& state) {
  const Value& doc = Document();
  zeltra::json::EncodeOptions opts;
  if (state.range(0) != 0) opts.indent = "  ";
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = zeltra::json::Encode(doc, opts);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetLabel(state.range(0) != 0 ? "indented" : "compact");
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string text = *zeltra::json::Encode(Document());
  zeltra::json::DecodeOptions opts;
  opts.numbers_as_float = state.range(0) != 0;
  for (auto _ : state) {
    auto v = zeltra::json::Decode(text, opts);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.SetLabel(state.range(0) != 0 ? "numbers as float" : "typed numbers");
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriterFixedOrder(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    zeltra::json::Writer w;
    w.BeginArray();
    for (int i = 0; i < 100000; ++i) {
      w.BeginObject();
      w.Key("id").String("agent-123");
      w.Key("status").String("AGENT_STATUS_ONLINE");
      w.Key("cpu").Float(12.5);
      w.Key("seq").Int(i);
      w.EndObject();
    }
    w.EndArray();
    std::string out = w.Finish();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriterFixedOrder)->Unit(benchmark::kMillisecond);

}  // namespace
