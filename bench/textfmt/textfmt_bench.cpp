// Formatting cost of the message shapes the suite prints most: short texts
// with a quoted key, padded table cells, numbers and dynamic values.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/textfmt/textfmt.h"

namespace {

using zeltra::textfmt::Sprintf;
using zeltra::value::Value;

// Mixes literals with a std::string and passes the integer 4 to %T, so the call covers both string
// kinds and a verb that asks for the argument's type.
void BM_QuotedMessage(benchmark::State& state) {
  const std::string key = "network.bond0";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("module %q resource %q: state must be a string, got %T", "bond", key, 4));
  }
}
BENCHMARK(BM_QuotedMessage);

void BM_TableRow(benchmark::State& state) {
  for (auto _ : state) {
    // The first cell is exactly 36 characters and needs no padding, while "ok" takes three spaces
    // to reach 5 and "applied" two to reach 9.
    benchmark::DoNotOptimize(Sprintf("%-36s  %-5s  %-9s %-16s %s\n", "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b", "ok",
                                     "applied", "2025-03-01", "web-01"));
  }
}
BENCHMARK(BM_TableRow);

void BM_Numbers(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("[%s] %d/%d (%.1f%%) mode %#o %g", "copy", 1234, 5000, 24.68, 0644, 2.5e-5));
  }
}
BENCHMARK(BM_Numbers);

// The map is built once outside the loop. Its nested list makes %v format a container inside a
// container, next to string, integer and floating-point values.
void BM_ValueMap(benchmark::State& state) {
  Value v;
  v.set("name", "web");
  v.set("port", 8080);
  v.set("ratio", 0.6);
  v.set("tags", Value(zeltra::value::List{"a", "b", "c"}));
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("%v", v));
}
BENCHMARK(BM_ValueMap);

// The text combines multi-byte UTF-8, double quotes, control characters and the byte 0xff, which
// is never valid in UTF-8, so quoting cannot just copy it through.
void BM_Quote(benchmark::State& state) {
  const std::string text = "héllo — \"world\"\n\ttab \xff end";
  for (auto _ : state) benchmark::DoNotOptimize(zeltra::textfmt::Quote(text));
}
BENCHMARK(BM_Quote);

}  // namespace
