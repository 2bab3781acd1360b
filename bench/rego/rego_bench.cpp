// Time of one decision of a small policy compiled once (the package
// document with allow, violations and warnings over a policy-style input),
// the time to convert a request's input, and the time to compile.
// Reference engines publish roughly 28-90 µs per decision of such a policy.
#include <benchmark/benchmark.h>

#include <cstdlib>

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

}  // namespace
