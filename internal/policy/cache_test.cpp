// The conventions the three evaluators share: the compile cache, fault
// capture and timing.
#include "internal/policy/cache.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "internal/policy/builtin.h"
#include "internal/policy/cel.h"
#include "internal/policy/fault.h"
#include "internal/policy/rego.h"
#include "pkg/digest/digest.h"

namespace zeltra::policy {
namespace {

// OpenSSL's own allocations, counted from before its first use in this
// process: its one-time setup makes hundreds, a digest after it a few.
std::atomic<size_t> openssl_allocations{0};
void* CountingMalloc(size_t n, const char*, int) {
  openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountingRealloc(void* p, size_t n, const char*, int) {
  openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountingFree(void* p, const char*, int) { std::free(p); }
// Before main: OpenSSL takes new allocation functions only before it has
// allocated anything.
const bool openssl_counted = CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) == 1;

Policy Make(const audit::PolicyType& type, std::string code, std::string id = "p") {
  Policy p;
  p.ID = std::move(id);
  p.Name = "n";
  p.Type = type;
  p.Category = kCategoryCustom;
  p.Severity = audit::Severity::Low;
  p.EnforcementMode = audit::EnforcementMode::Audit;
  p.Code = std::move(code);
  p.Enabled = true;
  return p;
}

// One evaluator seen through its cache: the compiled form's address (the
// same address means the same compile), the entry count, and evaluation.
struct Subject {
  const char* name;
  audit::PolicyType type;
  std::string code, changed, broken;
  std::function<std::shared_ptr<Evaluator>()> make;
  std::function<Result<const void*>(Evaluator&, const Policy&)> compiled;
  std::function<size_t(Evaluator&)> size;
};

template <class E, class Fn>
std::function<Result<const void*>(Evaluator&, const Policy&)> Compiled(Fn fn) {
  return [fn](Evaluator& e, const Policy& p) -> Result<const void*> {
    auto c = fn(static_cast<E&>(e), p);
    if (!c.ok()) return c.error();
    return static_cast<const void*>(c->get());
  };
}

std::vector<Subject> Subjects() {
  const std::string pkg = "package zeltrane.policy\nimport rego.v1\n";
  return {
      {"builtin", audit::kPolicyTypeBuiltin, R"({"rule":"allowed-users","allowed":["ann"]})",
       R"({"rule":"allowed-users","allowed":["bob"]})", R"({"rule":"nope"})",
       [] { return std::make_shared<BuiltinEvaluator>(); },
       Compiled<BuiltinEvaluator>([](BuiltinEvaluator& e, const Policy& p) { return e.compiled(p); }),
       [](Evaluator& e) { return static_cast<BuiltinEvaluator&>(e).CacheSize(); }},
      {"cel", audit::kPolicyTypeCEL, "user == 'ann'", "user == 'bob'",
       "user ==", [] { return std::make_shared<CELEvaluator>(); },
       Compiled<CELEvaluator>([](CELEvaluator& e, const Policy& p) { return e.program(p); }),
       [](Evaluator& e) { return static_cast<CELEvaluator&>(e).CacheSize(); }},
      {"opa", audit::kPolicyTypeOPA, pkg + "allow if input.user == \"ann\"\n", pkg + "allow if input.user == \"bob\"\n",
       pkg + "allow if {\n", [] { return NewOPAEvaluator(); },
       Compiled<OPAEvaluator>([](OPAEvaluator& e, const Policy& p) { return e.prepared(context::Context(), p); }),
       [](Evaluator& e) { return static_cast<OPAEvaluator&>(e).CacheSize(); }},
  };
}

TEST(CompileCache, SameCodeOnceChangedCodeAgainFailuresNever) {
  for (const Subject& s : Subjects()) {
    std::shared_ptr<Evaluator> ev = s.make();
    Policy p = Make(s.type, s.code);

    auto first = s.compiled(*ev, p);
    ASSERT_TRUE(first.ok()) << s.name << ": " << first.error().Message();
    auto again = s.compiled(*ev, p);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*first, *again) << s.name << ": the same code was compiled twice";
    auto r = ev->Evaluate(context::Context(), p, {.User = "ann"});
    ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().Message();
    EXPECT_TRUE(r->Allowed) << s.name;
    EXPECT_EQ(s.size(*ev), 1u) << s.name;

    // New code under the same ID is a new entry; the old one stays.
    Policy changed = Make(s.type, s.changed);
    auto recompiled = s.compiled(*ev, changed);
    ASSERT_TRUE(recompiled.ok()) << s.name;
    EXPECT_NE(*recompiled, *first) << s.name;
    EXPECT_EQ(s.size(*ev), 2u) << s.name;
    auto denied = ev->Evaluate(context::Context(), changed, {.User = "ann"});
    ASSERT_TRUE(denied.ok()) << s.name;
    EXPECT_FALSE(denied->Allowed) << s.name;
    EXPECT_EQ(*s.compiled(*ev, p), *first) << s.name;

    // The same code under another ID is compiled on its own.
    auto other = s.compiled(*ev, Make(s.type, s.code, "q"));
    ASSERT_TRUE(other.ok());
    EXPECT_NE(*other, *first) << s.name;
    EXPECT_EQ(s.size(*ev), 3u) << s.name;

    // A failed compile is not kept, and fails again the next time.
    Policy broken = Make(s.type, s.broken);
    for (int i = 0; i < 2; ++i) {
      auto b = ev->Evaluate(context::Context(), broken, {});
      ASSERT_FALSE(b.ok()) << s.name;
      EXPECT_TRUE(b.error().Is(ErrInvalidPolicy)) << s.name;
    }
    EXPECT_EQ(s.size(*ev), 3u) << s.name;
  }
}

TEST(CompileCache, ConcurrentCallersShareOneCompile) {
  for (const Subject& s : Subjects()) {
    std::shared_ptr<Evaluator> ev = s.make();
    Policy p = Make(s.type, s.code);
    constexpr int kThreads = 8;
    std::vector<const void*> seen(kThreads);
    std::vector<int> allowed(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto c = s.compiled(*ev, p);
        seen[i] = c.ok() ? *c : nullptr;
        auto r = ev->Evaluate(context::Context(), p, {.User = "ann"});
        allowed[i] = r.ok() && r->Allowed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.size(*ev), 1u) << s.name;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_NE(seen[i], nullptr) << s.name;
      EXPECT_EQ(seen[i], seen[0]) << s.name;
      EXPECT_TRUE(allowed[i]) << s.name;
    }
  }
}

TEST(CompileCache, KeyIsIDAndCodeDigest) {
  Policy p = Make(audit::kPolicyTypeCEL, "true", "id-1");
  EXPECT_EQ(CacheKey(p), "id-1:" + digest::Sha256Hex("true"));
  EXPECT_EQ(CacheKey(p).size(), 5u + 64u);
}

TEST(CompileCache, AFaultingCompileReleasesTheLock) {
  CompileCache<int> cache;
  Policy p = Make(audit::kPolicyTypeCEL, "true");
  auto faulting = CatchFaults<std::shared_ptr<const int>>("cel", [&]() {
    return cache.Get(p, []() -> Result<std::shared_ptr<const int>> { throw std::runtime_error("boom"); });
  });
  ASSERT_FALSE(faulting.ok());
  // The mutex was released: the next call gets through and compiles.
  auto ok = cache.Get(p, [] { return Result<std::shared_ptr<const int>>(std::make_shared<const int>(7)); });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(**ok, 7);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(Faults, BecomeErrorsOfThePolicy) {
  struct Case {
    const char* evaluator;
    std::function<Result<int>()> fn;
    const char* want;
  };
  const Case cases[] = {
      {"builtin", []() -> Result<int> { throw std::out_of_range("index 3"); },
       "policy: invalid policy: builtin evaluate panic: index 3"},
      {"cel", []() -> Result<int> { throw std::bad_alloc(); },
       "policy: invalid policy: cel evaluate panic: std::bad_alloc"},
      {"opa", []() -> Result<int> { throw 42; }, "policy: invalid policy: opa evaluate panic: unknown exception"},
  };
  for (const Case& c : cases) {
    auto r = CatchFaults<int>(c.evaluator, c.fn);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalidPolicy));
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto fine = CatchFaults<int>("cel", []() -> Result<int> { return 1; });
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, 1);
}

TEST(Timing, DurationAndStartAreRecorded) {
  for (const Subject& s : Subjects()) {
    std::shared_ptr<Evaluator> ev = s.make();
    timeutil::Time before = timeutil::Time::Now();
    auto r = ev->Evaluate(context::Context(), Make(s.type, s.code), {.User = "ann"});
    timeutil::Time after = timeutil::Time::Now();
    ASSERT_TRUE(r.ok()) << s.name;
    EXPECT_GT(r->Duration.count(), 0) << s.name;  // the compile alone takes time
    EXPECT_EQ(r->EvaluatedAt.zone(), timeutil::Time::Zone::UTC) << s.name;
    EXPECT_FALSE(r->EvaluatedAt.Before(before)) << s.name;
    EXPECT_FALSE(r->EvaluatedAt.After(after)) << s.name;
    EXPECT_LE(r->Duration, after.Sub(before)) << s.name;
  }
}

// The first evaluation's duration counts its compile, and the compile its
// cache key, a SHA-256: OpenSSL's setup on its first digest in the process
// (milliseconds) is done when the evaluator is made, outside the span the
// duration measures. ctest runs each test in a process of its own, so the
// evaluation here is the first use of OpenSSL unless the evaluator did it.
TEST(Timing, FirstEvaluationDoesNotSetUpTheDigest) {
  ASSERT_TRUE(openssl_counted) << "OpenSSL allocated before the test program's start";
  for (const Subject& s : Subjects()) {
    std::shared_ptr<Evaluator> ev = s.make();
    size_t before = openssl_allocations.load();
    auto r = ev->Evaluate(context::Context(), Make(s.type, s.code, std::string("first-") + s.name), {.User = "ann"});
    size_t during = openssl_allocations.load() - before;
    ASSERT_TRUE(r.ok()) << s.name << ": " << r.error().Message();
    EXPECT_LE(during, 8u) << s.name << ": OpenSSL allocated " << during << " times during the evaluation";
  }
}

}  // namespace
}  // namespace zeltra::policy
