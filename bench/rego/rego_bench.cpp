// Time of one decision of a small policy compiled once (the package
// document with allow, violations and warnings over a policy-style input),
// the time to convert a request's input, and the time to compile; and the
// peak heap of hostile policies that run into the evaluation's memory limit
// (which they must reach quickly and without taking much more than it).
// Reference engines publish roughly 28-90 µs per decision of such a policy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "bench/support/heap_peak.h"
#include "pkg/json/json.h"
#include "pkg/rego/rego.h"

namespace {

constexpr const char* kPolicy = R"(package zeltrane.policy

import rego.v1

default allow := false

allow if {
	input.action in {"read", "deploy"}
	input.resource.labels.team == "payments"
	not startswith(input.resource.image, "docker.io/")
}

violations contains {"rule": "replicas", "message": msg, "severity": "high"} if {
	input.resource.replicas > 10
	msg := sprintf("too many replicas: %d", [input.resource.replicas])
}

violations contains "production needs an owner" if {
	input.context.env == "prod"
	not input.resource.labels.owner
}

warnings contains "tier label missing" if not input.resource.labels.tier
)";

constexpr const char* kInput = R"({
  "resource": {"kind": "job", "replicas": 3, "labels": {"team": "payments", "tier": "backend"},
               "image": "registry.local/payments/api:1.4.2"},
  "action": "deploy", "user": "alice", "context": {"env": "prod"},
  "timestamp": "2025-03-01T09:30:00.25Z"})";

zeltra::value::Value Doc() {
  auto d = zeltra::json::Decode(kInput, {.numbers_as_float = true});
  if (!d.ok()) std::abort();
  return *d;
}

void BM_Decision(benchmark::State& state) {
  auto q = zeltra::rego::Prepare("data.zeltrane.policy", {{"bench.rego", kPolicy}});
  if (!q.ok()) {
    state.SkipWithError(q.error().Message().c_str());
    return;
  }
  zeltra::rego::Value input = zeltra::rego::FromNative(Doc());
  for (auto _ : state) {
    auto rs = q->Eval(input);
    if (!rs.ok() || rs->size() != 1) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_Decision)->Unit(benchmark::kMicrosecond);

// As above, with the input converted from a decoded document every time,
// as the engine does per request.
void BM_DecisionWithInputConversion(benchmark::State& state) {
  auto q = zeltra::rego::Prepare("data.zeltrane.policy", {{"bench.rego", kPolicy}});
  if (!q.ok()) {
    state.SkipWithError(q.error().Message().c_str());
    return;
  }
  zeltra::value::Value doc = Doc();
  for (auto _ : state) {
    auto rs = q->Eval(doc);
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_DecisionWithInputConversion)->Unit(benchmark::kMicrosecond);

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto q = zeltra::rego::Prepare("data.zeltrane.policy", {{"bench.rego", kPolicy}});
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

// Hostile policies: a text doubled rule by rule, a comprehension over the
// cartesian product of two large ranges, and a value shared so often that
// printing it would expand it beyond any memory. Each evaluation must stop
// with the memory error; peak_heap_MiB is the most heap in use during one,
// beside the limit (range(0), MiB).
std::string HostilePolicy(int64_t kind) {
  std::string mod = "package p\n";
  switch (kind) {
    case 0:
      mod += "s0 := \"0123456789abcdef\"\n";
      for (int i = 1; i <= 40; ++i)
        mod += "s" + std::to_string(i) + " := concat(\"\", [s" + std::to_string(i - 1) + ", s" + std::to_string(i - 1) + "])\n";
      return mod + "x := count(s40)\n";
    case 1:
      return mod + "x := count([[i, j] | some i in numbers.range(1, 100000); some j in numbers.range(1, 100000)])\n";
    default:
      mod += "a0 := [1, 2, 3, 4]\n";
      for (int i = 1; i <= 40; ++i)
        mod += "a" + std::to_string(i) + " := [a" + std::to_string(i - 1) + ", a" + std::to_string(i - 1) + "]\n";
      return mod + "x := count(sprintf(\"%v\", [a40]))\n";
  }
}

void BM_HostilePolicyUnderMemoryLimit(benchmark::State& state) {
  zeltra::rego::Options opts;
  opts.max_memory_bytes = static_cast<size_t>(state.range(0)) << 20;
  auto q = zeltra::rego::Prepare("data.p.x", {{"hostile.rego", HostilePolicy(state.range(1))}}, opts);
  if (!q.ok()) {
    state.SkipWithError(q.error().Message().c_str());
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    zeltra::bench::HeapPeak heap;
    auto rs = q->EvalNoInput();
    if (rs.ok() || !rs.error().Is(zeltra::rego::ErrMemoryLimit)) {
      state.SkipWithError("the memory limit did not stop the evaluation");
      break;
    }
    peak = std::max(peak, heap.MiB());
  }
  state.counters["limit_MiB"] = static_cast<double>(state.range(0));
  state.counters["peak_heap_MiB"] = peak;
}
BENCHMARK(BM_HostilePolicyUnderMemoryLimit)
    ->ArgNames({"limit_MiB", "policy"})
    ->ArgsProduct({{16, 256}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The heap one ordinary decision takes at its peak, for comparison.
void BM_DecisionHeap(benchmark::State& state) {
  auto q = zeltra::rego::Prepare("data.zeltrane.policy", {{"bench.rego", kPolicy}});
  if (!q.ok()) {
    state.SkipWithError(q.error().Message().c_str());
    return;
  }
  zeltra::rego::Value input = zeltra::rego::FromNative(Doc());
  double peak = 0;
  for (auto _ : state) {
    zeltra::bench::HeapPeak heap;
    auto rs = q->Eval(input);
    benchmark::DoNotOptimize(rs);
    peak = std::max(peak, heap.MiB());
  }
  state.counters["peak_heap_KiB"] = peak * 1024;
}
BENCHMARK(BM_DecisionHeap)->Unit(benchmark::kMicrosecond);

}  // namespace
