/*
 * Tests the workflow engine's verdicts, retries, time limits and parallel mode, along with the
 * verifier registry and ctxSleep. Scripted plays back a text of outcomes per attempt, FakeTime
 * replaces the engine's Now and Sleep so that retry waits take no real time, and Fixture joins the
 * two in a ready engine. Gate instead holds verifications until a given number overlap, which
 * makes the parallel bound observable. Deadlines and cancellation come from real contexts, which
 * FakeTime does not control.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/gitops/verification/verification.h"

namespace zeltra::gitops::verification {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A verifier whose answers come from the step's config: "outcomes" is a
// text of 'p' (pass) and 'f' (fail) per attempt, the last one repeating.
class Scripted final : public Verifier {
 public:
  std::string Type() const override { return "scripted"; }
  // A step without "outcomes" passes on every attempt. Besides 'p' and 'f', the character 'w'
  // blocks until the context ends and then reports the context's error.
  Result Verify(const context::Context& ctx, const Step& step) override {
    std::string script = "p";
    if (auto it = step.Config.find("outcomes"); it != step.Config.end()) script = it->second.as_string();
    int n;
    {
      // Parallel steps share one Scripted, so the counters need the lock. It is released before
      // the wait below; holding it there would keep other steps from beginning their attempts.
      std::lock_guard<std::mutex> lock(mu);
      n = attempts[step.Name]++;
      // Overwritten by each attempt, so it describes the latest one.
      hadDeadline[step.Name] = ctx.Deadline().has_value();
    }
    Result r;
    // Attempts past the end reuse the last character: with "fp", n = 0 picks 'f', n = 1 picks 'p',
    // and n = 5 gives min(5, 1) = 1, again 'p'.
    char c = script[std::min<size_t>(n, script.size() - 1)];
    if (c == 'w') {
      // Waits for the context's end (bounded, so a fault cannot hang the test).
      ctx.WaitFor(20s);
      // If the 20 seconds run out first, r.Error stays empty, and a test expecting
      // DeadlineExceeded or Canceled fails instead of hanging.
      r.Message = ctx.Err() ? ctx.Err().Message() : "not ended";
      r.Error = ctx.Err();
      return r;
    }
    r.Success = c == 'p';
    r.Message = step.Name + (r.Success ? " ok" : " failed");
    return r;
  }
  int Attempts(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    // A step that was never attempted gets a new entry of 0, which is what the tests expect of
    // skipped steps.
    return attempts[name];
  }
  // Guards both maps. Tests read hadDeadline directly, but only after Run has returned.
  std::mutex mu;
  std::map<std::string, int> attempts;
  std::map<std::string, bool> hadDeadline;
};

// A clock that only moves when the sleeper waits.
struct FakeTime {
  std::mutex mu;
  context::Clock::time_point now{};
  // One entry per wait asked for, in order; sleptWithDeadline holds the matching context's
  // deadline flag at the same index.
  std::vector<Nanos> sleeps;
  std::vector<bool> sleptWithDeadline;

  // Both functions keep a pointer to this object, so it must stay in place for as long as the
  // engine runs.
  void Install(Engine& e) {
    e.Now = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return now;
    };
    e.Sleep = [this](const context::Context& ctx, Nanos d) -> Error {
      std::lock_guard<std::mutex> lock(mu);
      sleeps.push_back(d);
      sleptWithDeadline.push_back(ctx.Deadline().has_value());
      // An ended context leaves now unchanged and gives its error, as an interrupted wait would.
      // The wait has already been recorded by then.
      if (ctx.Done()) return ctx.Err();
      now += d;
      return {};
    };
  }
};

// retries counts attempts after the first, so 2 allows up to three runs of the verifier.
Step S(std::string name, std::string outcomes, bool optional = false, int64_t retries = 0) {
  Step s;
  s.Name = std::move(name);
  s.Type = "scripted";
  s.Optional = optional;
  s.Retries = retries;
  s.Config["outcomes"] = value::Value(std::move(outcomes));
  return s;
}

struct Fixture {
  std::shared_ptr<Scripted> verifier = std::make_shared<Scripted>();
  std::shared_ptr<Engine> engine;
  FakeTime time;
  Fixture() {
    auto reg = std::make_shared<Registry>();
    // An Error tests false when it holds no failure, so EXPECT_FALSE here means that registering
    // worked.
    EXPECT_FALSE(reg->Register(verifier));
    engine = NewEngine(reg);
    time.Install(*engine);
  }
};

// "ok", "FAIL" or "skip" per step.
std::vector<std::string> Tags(const WorkflowResult& r) {
  std::vector<std::string> out;
  // Skipped is looked at first because a skipped step also has Success false and would otherwise
  // read as "FAIL".
  for (const auto& s : r.Steps) out.push_back(s.Skipped ? "skip" : s.Result.Success ? "ok" : "FAIL");
  return out;
}

TEST(VerificationEngine, SequentialVerdicts) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string onFailure;
    std::vector<std::string> tags;
    bool verdict;
  };
  const std::vector<Case> cases = {
      {"empty workflow", {}, "", {}, true},
      {"all pass", {S("a", "p"), S("b", "p")}, "", {"ok", "ok"}, true},
      {"only optional failures", {S("a", "f", true), S("b", "p"), S("c", "f", true)}, "", {"FAIL", "ok", "FAIL"}, true},
      {"stop mode skips the rest", {S("a", "f"), S("b", "p"), S("c", "p")}, "", {"FAIL", "skip", "skip"}, false},
      {"Continue in capitals stops", {S("a", "f"), S("b", "p")}, "Continue", {"FAIL", "skip"}, false},
      {"continue runs everything", {S("a", "f"), S("b", "p"), S("c", "p")}, "continue", {"FAIL", "ok", "ok"}, false},
      {"an optional failure never stops", {S("a", "f", true), S("b", "p")}, "", {"FAIL", "ok"}, true},
  };
  for (const Case& c : cases) {
    // A new Fixture for each case starts the attempt counts at zero; step names such as "a" recur
    // across cases.
    Fixture f;
    Workflow wf;
    wf.Name = c.name;
    wf.Steps = c.steps;
    wf.OnFailure = c.onFailure;
    WorkflowResult r = f.engine->Run(context::Context(), wf);
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(Tags(r), c.tags) << c.name;
    EXPECT_EQ(r.Success, c.verdict) << c.name;
    for (size_t i = 0; i < r.Steps.size(); ++i) {
      EXPECT_EQ(r.Steps[i].Name, c.steps[i].Name);
      EXPECT_EQ(r.Steps[i].Type, "scripted");
      EXPECT_EQ(r.Steps[i].Optional, c.steps[i].Optional);
      // A skipped step keeps its name, type and optional flag but never reaches the verifier, so
      // its Result holds only default values.
      if (r.Steps[i].Skipped) {
        EXPECT_EQ(f.verifier->Attempts(c.steps[i].Name), 0);
        EXPECT_EQ(r.Steps[i].Result.Message, "");
        EXPECT_EQ(r.Steps[i].Result.Duration, 0ns);
        EXPECT_FALSE(r.Steps[i].Result.Success);
      }
    }
  }
}

TEST(VerificationEngine, RetriesWithBackoffOnTheStepContext) {
  struct Case {
    std::string outcomes;
    int64_t retries;
    Nanos stepTimeout;
    bool success;
    int attempts;
    std::vector<Nanos> sleeps;
  };
  // With "f" and 2 retries there are three attempts, with waits of 100ms and 200ms between them.
  // "fp" passes on its second attempt, so only the 100ms wait happens. Retries of -1 allow no
  // attempt at all, not even the first.
  for (const Case& c : {
           Case{"f", 2, 0ns, false, 3, {100ms, 200ms}},
           Case{"fp", 2, 0ns, true, 2, {100ms}},
           Case{"p", 5, 0ns, true, 1, {}},
           Case{"f", 0, 0ns, false, 1, {}},
           Case{"f", -1, 0ns, false, 0, {}},
           Case{"ffffp", 4, 5s, true, 5, {100ms, 200ms, 400ms, 800ms}},
       }) {
    Fixture f;
    Step s = S("a", c.outcomes, false, c.retries);
    // The 5s row gives each attempt a deadline, so the check on sleptWithDeadline would catch an
    // engine that waited on the attempt's context.
    s.Timeout = c.stepTimeout;
    WorkflowResult r = f.engine->Run(context::Context(), Workflow{.Steps = {s}});
    ASSERT_EQ(r.Steps.size(), 1u);
    const Result& res = r.Steps[0].Result;
    EXPECT_EQ(res.Success, c.success) << c.outcomes << c.retries;
    EXPECT_EQ(f.verifier->Attempts("a"), c.attempts) << c.outcomes << c.retries;
    // Retries reports the attempts beyond the first; max keeps the row without attempts at 0
    // instead of -1.
    EXPECT_EQ(res.Retries, std::max(0, c.attempts - 1));
    EXPECT_EQ(f.time.sleeps, c.sleeps) << c.outcomes << c.retries;
    // The waits run on the step's context, never the attempt's own limit.
    for (bool d : f.time.sleptWithDeadline) EXPECT_FALSE(d);
    // The workflow's time holds the waits; the step's only its last attempt.
    Nanos waited{0};
    for (Nanos d : c.sleeps) waited += d;
    // Exact equality is possible because the fake clock moves only in Sleep: the first row gives
    // 100ms + 200ms = 300ms.
    EXPECT_EQ(r.Duration, waited);
    // A step that made no attempt fails without a message or an error.
    if (c.attempts == 0) {
      EXPECT_EQ(res.Message, "");
      EXPECT_FALSE(res.Error);
    }
  }
}

// The wait is the base doubled n - 1 times and then capped. For n = 9 that is 100ms * 256 = 25.6s;
// n = 10 would give 51.2s and is held at 30s.
TEST(VerificationEngine, BackoffDoublesUpToTheCapWithoutOverflow) {
  Engine e;
  std::vector<Nanos> got;
  for (int64_t n = 1; n <= 11; ++n) got.push_back(e.Backoff(n));
  EXPECT_THAT(got, ElementsAre(100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s));
  // Doubling 2^62 - 1 times would leave the 64-bit range early on, so the cap has to take hold
  // without computing the full product.
  EXPECT_EQ(e.Backoff(int64_t(1) << 62), 30s);
  Engine wide;
  wide.BackoffBase = 1ns;
  wide.BackoffCap = Nanos::max();
  // 1ns doubled 62 times is 2^62, the largest power of two in a signed 64-bit count. One more
  // doubling, for n = 64, would pass the maximum, so the cap is returned.
  EXPECT_EQ(wide.Backoff(63), Nanos(int64_t(1) << 62));
  EXPECT_EQ(wide.Backoff(64), Nanos::max());
  EXPECT_EQ(wide.Backoff(10), 512ns);
  EXPECT_EQ(wide.Backoff(200), Nanos::max());
  Engine custom;
  custom.BackoffBase = 3s;
  custom.BackoffCap = 10s;
  EXPECT_EQ(custom.Backoff(1), 3s);
  EXPECT_EQ(custom.Backoff(2), 6s);
  // 3s doubled twice is 12s, above the 10s cap.
  EXPECT_EQ(custom.Backoff(3), 10s);
}

TEST(VerificationEngine, UnknownKindFailsWithoutAnAttempt) {
  Fixture f;
  // The 3 retries must go unused: the missing verifier is settled before any attempt, so there are
  // no waits and Retries stays 0.
  Step s = S("x", "p", false, 3);
  s.Type = "ftp";
  WorkflowResult r = f.engine->Run(context::Context(), Workflow{.Steps = {s}});
  const Result& res = r.Steps[0].Result;
  EXPECT_FALSE(res.Success);
  EXPECT_EQ(res.Message, "unknown verifier type \"ftp\"");
  EXPECT_TRUE(res.Error.Is(ErrUnknownVerifierType));
  EXPECT_EQ(res.Error.Message(), "verification: unknown verifier type: \"ftp\"");
  EXPECT_EQ(res.Retries, 0);
  EXPECT_TRUE(f.time.sleeps.empty());
  EXPECT_FALSE(r.Success);
}

TEST(VerificationEngine, AttemptLimits) {
  struct Case {
    Nanos stepTimeout;
    Nanos defaultTimeout;
    bool deadline;
  };
  // Either limit alone gives the attempt a deadline: a step limit of 0 takes the 5s default, and
  // 2s works without a default. With no default, -1s means no limit rather than one that has
  // already passed.
  for (const Case& c : {Case{0ns, 0ns, false}, Case{0ns, 5s, true}, Case{2s, 0ns, true}, Case{-1s, 0ns, false}}) {
    Fixture f;
    f.engine->DefaultStepTimeout = c.defaultTimeout;
    Step s = S("a", "p");
    s.Timeout = c.stepTimeout;
    (void)f.engine->Run(context::Context(), Workflow{.Steps = {s}});
    EXPECT_EQ(f.verifier->hadDeadline["a"], c.deadline) << c.stepTimeout.count() << " " << c.defaultTimeout.count();
  }
  // An attempt that outlives its limit sees its context end.
  Fixture f;
  Step s = S("slow", "w");
  // Real time: the context's deadline does not follow FakeTime. It lies far below the 20s bound in
  // Scripted, so the context ends first.
  s.Timeout = 1ms;
  WorkflowResult r = f.engine->Run(context::Context(), Workflow{.Steps = {s}});
  EXPECT_FALSE(r.Steps[0].Result.Success);
  EXPECT_TRUE(r.Steps[0].Result.Error.Is(context::DeadlineExceeded));
}

TEST(VerificationEngine, WorkflowDeadlineEndsStepsAndTheirRetries) {
  for (bool parallel : {false, true}) {
    Fixture f;
    Workflow wf;
    wf.Parallel = parallel;
    // In the sequential run, stopping at the first failure would skip "later". Continuing makes it
    // start under the expired workflow context, so it too reports DeadlineExceeded.
    wf.OnFailure = "continue";
    wf.Timeout = 1ms;
    wf.Steps = {S("slow", "w", false, 3), S("later", "w", false, 2)};
    WorkflowResult r = f.engine->Run(context::Context(), wf);
    EXPECT_FALSE(r.Success);
    ASSERT_EQ(r.Steps.size(), 2u);
    for (const auto& s : r.Steps) {
      EXPECT_FALSE(s.Skipped);
      EXPECT_TRUE(s.Result.Error.Is(context::DeadlineExceeded)) << s.Name;
      // Both steps have retries left, but the ended workflow context stops them after one attempt.
      EXPECT_EQ(f.verifier->Attempts(s.Name), 1) << s.Name;
      EXPECT_EQ(s.Result.Retries, 0);
    }
  }
}

// Counts how many verifications run at once; each waits until `together`
// of them have started (or the test's patience ends).
class Gate final : public Verifier {
 public:
  // together must not exceed what the engine runs at once; otherwise the first verifications wait
  // out their full 20 seconds.
  explicit Gate(int together) : together_(together) {}
  std::string Type() const override { return "gate"; }
  Result Verify(const context::Context&, const Step& step) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++running_;
    ++started_;
    peak_ = std::max(peak_, running_);
    cv_.notify_all();
    // Waiting releases the lock, which lets other verifications enter and be counted. started_
    // never goes down, so once enough have started, later ones pass straight through.
    cv_.wait_for(lock, 20s, [&] { return started_ >= together_; });
    --running_;
    order.push_back(step.Name);
    Result r;
    r.Success = step.Name != "bad";
    r.Message = step.Name;
    return r;
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }
  std::vector<std::string> order;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int together_, running_ = 0, started_ = 0, peak_ = 0;
};

TEST(VerificationEngine, ParallelBound) {
  struct Case {
    int64_t maxParallel;
    int together;  // how many must be running before any finishes
    int peak;
  };
  // 0, -3 and 99 leave the four steps unbounded, so all four overlap. With 2, the first pair
  // overlaps and a further step starts only when one ends, so the peak stays at 2.
  for (const Case& c : {Case{0, 4, 4}, Case{-3, 4, 4}, Case{99, 4, 4}, Case{4, 4, 4}, Case{2, 2, 2}, Case{1, 1, 1}}) {
    auto gate = std::make_shared<Gate>(c.together);
    auto reg = std::make_shared<Registry>();
    ASSERT_FALSE(reg->Register(gate));
    auto engine = NewEngine(reg);
    Workflow wf;
    wf.Parallel = true;
    wf.MaxParallel = c.maxParallel;
    for (std::string n : {"a", "b", "c", "d"}) wf.Steps.push_back(Step{.Name = n, .Type = "gate"});
    WorkflowResult r = engine->Run(context::Context(), wf);
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(gate->peak(), c.peak) << c.maxParallel;
    // Results keep the workflow's order whatever order the steps ended in.
    std::vector<std::string> names;
    for (const auto& s : r.Steps) names.push_back(s.Result.Message);
    EXPECT_THAT(names, ElementsAre("a", "b", "c", "d"));
  }
}

TEST(VerificationEngine, ParallelStopModeCancelsButNeverSkips) {
  struct Case {
    std::string onFailure;
    std::string other;  // the second step's script
    bool otherSuccess;
  };
  // In stop mode "other" blocks until the failure of "bad" cancels it, so it ends with Canceled
  // after one attempt. In continue mode it passes on its own, untouched by that failure.
  for (const Case& c : {Case{"", "w", false}, Case{"continue", "p", true}}) {
    Fixture f;
    Workflow wf;
    wf.Parallel = true;
    wf.OnFailure = c.onFailure;
    // Both run at once; in stop mode the failure cancels the context the
    // other step waits on, and its retries end with it.
    wf.Steps = {S("other", c.other, false, 2), S("bad", "f")};
    WorkflowResult r = f.engine->Run(context::Context(), wf);
    EXPECT_FALSE(r.Success);
    ASSERT_EQ(r.Steps.size(), 2u);
    EXPECT_EQ(r.Steps[0].Name, "other");
    EXPECT_EQ(r.Steps[1].Name, "bad");
    for (const auto& s : r.Steps) EXPECT_FALSE(s.Skipped);
    EXPECT_EQ(r.Steps[0].Result.Success, c.otherSuccess);
    EXPECT_EQ(f.verifier->Attempts("other"), 1);
    if (!c.otherSuccess) {
      EXPECT_TRUE(r.Steps[0].Result.Error.Is(context::Canceled));
    }
  }
}

TEST(VerificationRegistry, RegisterAndLookup) {
  Registry reg;
  EXPECT_EQ(reg.Register(nullptr).Message(), "verification: nil verifier");
  class Nameless final : public Verifier {
   public:
    std::string Type() const override { return ""; }
    Result Verify(const context::Context&, const Step&) override { return {}; }
  };
  EXPECT_EQ(reg.Register(std::make_shared<Nameless>()).Message(), "verification: verifier reports empty type");
  auto a = std::make_shared<Scripted>();
  auto b = std::make_shared<Scripted>();
  EXPECT_FALSE(reg.Register(a));
  // A second verifier of the same type is accepted and replaces the first, so the lookup below
  // gives b.
  EXPECT_FALSE(reg.Register(b));
  auto [got, found] = reg.Lookup("scripted");
  EXPECT_TRUE(found);
  EXPECT_EQ(got, b);
  EXPECT_FALSE(reg.Lookup("http").second);
}

TEST(VerificationCtxSleep, WaitsOrEndsWithTheContext) {
  // No error means the wait ran to its end; zero and negative durations count as already over.
  EXPECT_FALSE(ctxSleep(context::Context(), 0ns));
  EXPECT_FALSE(ctxSleep(context::Context(), -5s));
  EXPECT_FALSE(ctxSleep(context::Context(), 1us));
  auto [ctx, cancel] = context::WithCancel(context::Context());
  cancel();
  // The context counts even when there is nothing to wait for. The 1h call below must likewise
  // return early with the context's error.
  EXPECT_TRUE(ctxSleep(ctx, 0ns).Is(context::Canceled));
  EXPECT_TRUE(ctxSleep(ctx, 1h).Is(context::Canceled));
}

}  // namespace
}  // namespace zeltra::gitops::verification
