// Throughput of encoding and decoding a large document shaped like the
// control plane's listings: a list of records with text, numbers, flags
// and a small nested map each (about 19 MB), beside simdjson parsing the
// same text. After the timings it prints, from the same run, how many
// times simdjson's parse pkg/json's decode takes (goal: within 2.5x), and
// the same for a file-transfer chunk (1 MiB of base64 bytes) decoded
// straight into bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/support/time_recorder.h"
#include "pkg/base64/base64.h"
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

const std::string& DocumentText() {
  static const std::string text = *zeltra::json::Encode(Document());
  return text;
}

// simdjson's own parse of the same text, its parser reused as its users do.
void SimdjsonParse(benchmark::State& state, const std::string& source) {
  const simdjson::padded_string text(source);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(text);
    if (doc.error()) state.SkipWithError(simdjson::error_message(doc.error()));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

void BM_SimdjsonParse(benchmark::State& state) { SimdjsonParse(state, DocumentText()); }
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string& text = DocumentText();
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

// A file-transfer chunk: a few fields and 1 MiB of bytes as base64.
const std::string& ChunkText() {
  static const std::string text = [] {
    std::string bytes;
    for (int i = 0; i < (1 << 20); ++i) bytes.push_back(static_cast<char>((i * 131 + i / 977) & 0xFF));
    zeltra::value::Map m;
    m["transfer_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    m["seq"] = 17;
    m["offset"] = static_cast<long long>(17) << 20;
    m["data"] = zeltra::base64::Encode(bytes);
    return *zeltra::json::Encode(Value(std::move(m)));
  }();
  return text;
}

void BM_SimdjsonParseChunk(benchmark::State& state) { SimdjsonParse(state, ChunkText()); }
BENCHMARK(BM_SimdjsonParseChunk)->Unit(benchmark::kMicrosecond);

// Arg 0: the payload decoded straight into bytes (base64_keys); arg 1: as
// text first, then base64-decoded, as a caller without the option would.
void BM_DecodeChunk(benchmark::State& state) {
  const std::string& text = ChunkText();
  zeltra::json::DecodeOptions opts;
  if (state.range(0) == 0) opts.base64_keys = {"data"};
  for (auto _ : state) {
    auto v = zeltra::json::Decode(text, opts);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    if (state.range(0) != 0) {
      auto bytes = zeltra::base64::Decode(v->find("data")->as_string());
      benchmark::DoNotOptimize(bytes);
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.SetLabel(state.range(0) == 0 ? "straight into bytes" : "text, then bytes");
}
BENCHMARK(BM_DecodeChunk)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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

using Recorder = zeltra::bench::TimeRecorder;

void PrintRatio(const Recorder& rec, const char* what, const std::string& ours, const std::string& floor) {
  double a = rec.Time(ours), b = rec.Time(floor);
  if (a > 0 && b > 0) std::printf("  %-44s %.2fx\n", what, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  Recorder rec;
  if (!zeltra::bench::RunRepeated(args, rec)) return 1;
  std::printf("\nTimes simdjson's parse of the same text (goal: decode within 2.5x):\n");
  PrintRatio(rec, "decode, typed numbers", "BM_Decode/0", "BM_SimdjsonParse");
  PrintRatio(rec, "decode, numbers as float", "BM_Decode/1", "BM_SimdjsonParse");
  PrintRatio(rec, "chunk, payload straight into bytes", "BM_DecodeChunk/0", "BM_SimdjsonParseChunk");
  PrintRatio(rec, "chunk, payload as text, then bytes", "BM_DecodeChunk/1", "BM_SimdjsonParseChunk");
  return 0;
}
