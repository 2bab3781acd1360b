/*
 * Times the basic context operations: deriving and cancelling a child, looking up a value,
 * registering a callback and polling for completion. Contexts that serve a whole run are made
 * before the loop and cancelled after it, so their setup is not timed. The two derive-and-cancel
 * benchmarks make a new child on each pass.
 */
#include <benchmark/benchmark.h>

#include <chrono>

#include "pkg/context/context.h"

namespace zeltra::context {
namespace {

void BM_WithCancelAndCancel(benchmark::State& state) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel();
    benchmark::DoNotOptimize(ctx.Done());
  }
  cancel_parent();
}
BENCHMARK(BM_WithCancelAndCancel);

void BM_WithTimeoutAndCancel(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
    cancel();
    benchmark::DoNotOptimize(ctx.Err());
  }
}
BENCHMARK(BM_WithTimeoutAndCancel);

inline const Key<int> kDeep{"deep"};
inline const Key<int> kOther{"other"};

void BM_ValueLookupDepth(benchmark::State& state) {
  // kDeep is set first and then covered by range(0) values under kOther, so with Arg(100) the
  // value sought lies beneath 100 others.
  Context ctx = WithValue(Context::Background(), kDeep, 1);
  for (int i = 0; i < state.range(0); ++i) ctx = WithValue(ctx, kOther, i);
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Value(kDeep));
}
BENCHMARK(BM_ValueLookupDepth)->Arg(1)->Arg(10)->Arg(100);

void BM_OnDoneRegisterUnregister(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  for (auto _ : state) {
    // r is destroyed at the end of each pass, so its destructor is part of the time.
    Registration r = ctx.OnDone([] {});
    benchmark::DoNotOptimize(&r);
  }
  cancel();
}
BENCHMARK(BM_OnDoneRegisterUnregister);

void BM_DoneCheck(benchmark::State& state) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Done());
  cancel();
}
BENCHMARK(BM_DoneCheck);

}  // namespace
}  // namespace zeltra::context
