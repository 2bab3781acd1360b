/*
 * Drives the executor with a fake clock, a recording sleeper and a fixed execution ID, so that
 * trails, durations and waits can be compared exactly. Harness wires these fakes and three small
 * step types into an Executor. A typical test builds steps with S and RB, calls Run, and compares
 * the returned Execution and Error with what the harness recorded. Changes to the sleeper, the
 * back-off settings, the observer or the registry have to be made before Run. A few tests skip the
 * harness and call Backoff, truthy, StepViews or the registry directly.
 */
#include "internal/runbook/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::runbook {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using value::Value;

const timeutil::Time kStart = timeutil::Time::Date(2026, 3, 1, 12, 0, 0);

// A clock that moves 1 ms per reading and by every wait, and a sleeper
// that records the waits instead of sleeping.
struct Harness {
  // Offset from kStart. The clock adds 1 ms before it returns, so the first reading is kStart + 1
  // ms and no two readings are equal.
  std::chrono::nanoseconds now{0};
  // Holds the requested lengths in order, including that of a wait that was made to fail.
  std::vector<std::chrono::nanoseconds> waits;
  Error sleep_err;  // returned from the wait numbered fail_wait (1-based)
  // 0 makes no wait fail, since waits are numbered from 1.
  size_t fail_wait = 0;
  std::shared_ptr<Registry> reg = NewRegistry();
  Executor ex;
  // Calls per step name, counted by "flaky" and "echo" but not by "boom". It runs on for the life
  // of the harness, so a second Run would continue from the old counts.
  std::map<std::string, int> calls;

  // The lambdas capture this, so a Harness must stay at the address where it was built. A copied
  // or moved one would still update the old object.
  Harness() {
    ex.Registry = reg;
    ex.Clock = [this] {
      now += 1ms;
      return kStart.Add(now);
    };
    ex.Sleep = [this](const context::Context&, std::chrono::nanoseconds d) -> Error {
      waits.push_back(d);
      // The wait is recorded before this test, so size() is its 1-based number. A failing wait
      // returns before the clock moves, as if it had been cut short at once.
      if (fail_wait && waits.size() == fail_wait) return sleep_err;
      now += d;
      return {};
    };
    ex.NewID = [] { return std::string("exec-1"); };
    // "flaky" fails until the attempt named by config.succeed_at (0: never).
    (void)reg->Register("flaky", MakeStepFunc([this](const context::Context&, const StepContext& sc, StepOutput* out) {
      int n = ++calls[sc.Step.Name];
      const Value* at = sc.Config.count("succeed_at") ? &sc.Config.at("succeed_at") : nullptr;
      // A missing or non-integer succeed_at becomes 0, which makes the step fail on each attempt.
      int64_t want = at && at->is_int() ? at->as_int() : 0;
      if (want > 0 && n >= want) {
        out->Outputs = value::Map{{"call", Value(n)}};
        return Error();
      }
      // Output left behind by a failing attempt. The trail test checks that this key does not
      // reach the step's record once a later attempt succeeds.
      out->Outputs = value::Map{{"discarded", Value(true)}};
      return Errorf("attempt %d failed", n);
    }));
    (void)reg->Register("echo", MakeStepFunc([this](const context::Context&, const StepContext& sc, StepOutput* out) {
      ++calls[sc.Step.Name];
      // The config arrives with its templates already rendered, so a test can read the rendered
      // values back from the step's output.
      out->Outputs = sc.Config;
      return Error();
    }));
    (void)reg->Register("boom", MakeStepFunc([](const context::Context&, const StepContext& sc, StepOutput*) {
      // The message comes from the config, so it can carry rendered template text into an error.
      // The masking test depends on that.
      const Value* m = sc.Config.count("message") ? &sc.Config.at("message") : nullptr;
      return Error::New(m && m->is_string() ? m->as_string() : "boom");
    }));
  }

  std::pair<Execution, Error> Run(const Runbook& rb, const value::Map& inputs = {},
                                  const context::Context& ctx = context::Context()) {
    return ex.Execute(ctx, rb, inputs);
  }
};

Step S(std::string name, std::string type, value::Map config = {}, std::vector<std::string> deps = {}) {
  Step s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.Config = std::move(config);
  s.DependsOn = std::move(deps);
  return s;
}

// Keeps the steps in the order given, which need not be the order they run in. The name "rb" is
// what observer events later report.
Runbook RB(std::vector<Step> steps) {
  Runbook rb;
  rb.Metadata.Name = "rb";
  rb.Spec.Steps = std::move(steps);
  return rb;
}

// Flattens each entry to "step|from|to|note" and drops the time. Entries about the execution
// itself have an empty step name, so they start with "|".
std::vector<std::string> TrailText(const Execution& e) {
  std::vector<std::string> out;
  for (const TrailEntry& t : e.Trail) out.push_back(t.Step + "|" + t.From + "|" + t.To + "|" + t.Note);
  return out;
}

// One retry and one skipped step pin down the whole trail, the clock readings and the step records
// of a successful run.
TEST(Execute, TrailOfRetryAndSkippedStep) {
  Harness h;
  Step a = S("a", "flaky", {{"succeed_at", Value(2)}});
  a.Retries = 1;
  Step b = S("b", "echo", {}, {"a"});
  // Step a ends as succeeded, so this renders "no", which truthy rejects, and b is skipped. Had a
  // ended otherwise, the text would be empty and just as falsey.
  b.Condition = "{{ if eq .steps.a.status \"succeeded\" }}no{{ end }}";
  // b is listed first but depends on a, so a has to run first while the record keeps b at index 0.
  auto [ex, err] = h.Run(RB({b, a}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ex.ID, "exec-1");
  EXPECT_EQ(ex.Status, kSucceeded);
  EXPECT_THAT(TrailText(ex), ElementsAre("|pending|running|execution started", "a|pending|running|step started",
                                         "a|running|succeeded|ok (attempt 2)", "b|pending|skipped|condition falsey",
                                         "|running|succeeded|all steps succeeded"));
  // Clock readings: 1 start, 2 machine record, 3 trail; step a: 4
  // started-at, 5 trail, wait 100ms, 106 duration, 107 trail; step b: 108
  // started-at, 109 duration, 110 trail; 111 machine record, 112 trail,
  // 113 end.
  std::vector<int64_t> at_ms;
  for (const TrailEntry& t : ex.Trail) at_ms.push_back(t.At.Sub(kStart) / 1ms);
  EXPECT_THAT(at_ms, ElementsAre(3, 5, 107, 110, 112));
  EXPECT_EQ(ex.StartedAt.Sub(kStart), 1ms);
  EXPECT_EQ(ex.EndedAt.Sub(kStart), 113ms);
  EXPECT_THAT(h.waits, ElementsAre(100ms));
  // File order in the record.
  ASSERT_EQ(ex.Steps.size(), 2u);
  EXPECT_EQ(ex.Steps[0].Name, "b");
  EXPECT_EQ(ex.Steps[0].Status, kSkipped);
  // The condition is judged before the first attempt, so a skipped step has made none.
  EXPECT_EQ(ex.Steps[0].Attempts, 0);
  EXPECT_EQ(ex.Steps[1].Status, kSucceeded);
  EXPECT_EQ(ex.Steps[1].Attempts, 2);
  // Reading 106 less reading 4: the 100 ms wait plus two clock readings. The duration spans all
  // attempts and the waits between them.
  EXPECT_EQ(ex.Steps[1].Duration, 102ms);
  ASSERT_TRUE(ex.Steps[1].Output.has_value());
  EXPECT_EQ(ex.Steps[1].Output->count("discarded"), 0u);
  EXPECT_EQ(ex.Steps[1].Output->at("call"), Value(2));
}

// Attempts are retries plus one, with a wait only between attempts, so n attempts give n - 1
// waits. A base or cap of 0 selects the defaults of 100 ms and 30 s. With base 20s the second wait
// would double to 40s and is cut to 30s; with base 1s and cap 3s the third would be 4s and is cut
// to 3s.
TEST(Execute, AttemptsAndWaits) {
  struct Case {
    std::string name;
    int64_t retries, max_retries;
    std::chrono::nanoseconds base, cap;
    int64_t want_attempts;
    std::vector<std::chrono::nanoseconds> want_waits;
  };
  const Case cases[] = {
      {"step_zero_uses_runbook_default", 0, 2, 0ns, 0ns, 3, {100ms, 200ms}},
      {"step_retries_win", 1, 5, 0ns, 0ns, 2, {100ms}},
      {"four_attempts_doubling", 3, 0, 0ns, 0ns, 4, {100ms, 200ms, 400ms}},
      {"base_above_default_cap", 3, 0, 20s, 0ns, 4, {20s, 30s, 30s}},
      {"own_cap", 4, 0, 1s, 3s, 5, {1s, 2s, 3s, 3s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ex.BackoffBase = c.base;
    h.ex.BackoffCap = c.cap;
    Step s = S("s", "flaky");
    s.Retries = c.retries;
    Runbook rb = RB({s});
    // Applies only where the step's own retries are 0: 0 with a default of 2 gives three attempts,
    // while 1 with a default of 5 gives two.
    rb.Spec.MaxRetries = c.max_retries;
    auto [ex, err] = h.Run(rb);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrExecutionFailed));
    EXPECT_EQ(ex.Steps[0].Attempts, c.want_attempts);
    EXPECT_EQ(h.waits, c.want_waits);
    // The message carries the error of the last attempt, not of the first.
    EXPECT_EQ(err.Message(), Sprintf("runbook: execution failed: attempt %d failed", c.want_attempts));
    EXPECT_FALSE(ex.Steps[0].Output.has_value());
  }
}

TEST(Executor, BackoffSaturatesAtTheCap) {
  Executor ex;
  EXPECT_EQ(ex.Backoff(1), 100ms);
  // 100 ms doubled eight times is 25.6 s, the last value below the cap; the ninth doubling would
  // be 51.2 s.
  EXPECT_EQ(ex.Backoff(9), 25600ms);
  EXPECT_EQ(ex.Backoff(10), 30s);
  EXPECT_EQ(ex.Backoff(64), 30s);
  EXPECT_EQ(ex.Backoff(std::numeric_limits<int64_t>::max()), 30s);
  // With the cap at the largest representable duration, the cap no longer hides an overflow: 199
  // doublings must stop at the maximum and not wrap to a negative or small wait.
  ex.BackoffCap = std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ex.Backoff(200), std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
}

// With retries at the int64 maximum, retries plus one does not fit in an int64, so the attempt
// limit must not be computed that way. The second wait fails to end the run after two attempts.
TEST(Execute, HugeRetryCountDoesNotOverflow) {
  Harness h;
  h.fail_wait = 2;
  h.sleep_err = Error::New("stop waiting");
  Step s = S("s", "flaky");
  s.Retries = std::numeric_limits<int64_t>::max();
  auto [ex, err] = h.Run(RB({s}));
  EXPECT_EQ(ex.Steps[0].Attempts, 2);
  // An interrupted wait ends the retries. The step's error keeps the last attempt's text and
  // appends the reason for the interruption.
  EXPECT_EQ(err.Message(), "runbook: execution failed: attempt 2 failed (backoff interrupted: stop waiting)");
}

TEST(Execute, BackoffInterruptedByCancellation) {
  Harness h;
  h.ex.Sleep = nullptr;  // the real context-aware wait
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Cancelled before the run starts. "flaky" ignores its context, so attempt 1 still runs, and the
  // cancellation first shows in the wait after it.
  cancel();
  Step s = S("s", "flaky");
  s.Retries = 5;
  auto [ex, err] = h.Run(RB({s}), {}, ctx);
  EXPECT_EQ(ex.Steps[0].Attempts, 1);
  EXPECT_EQ(err.Message(), "runbook: execution failed: attempt 1 failed (backoff interrupted: context canceled)");
}

TEST(Execute, PerAttemptTimeoutEndsOnlyTheAttempt) {
  Harness h;
  std::vector<bool> had_deadline;
  (void)h.reg->Register("slow", MakeStepFunc([&](const context::Context& ctx, const StepContext&, StepOutput*) {
    // Recorded per attempt: two true values show that the retry got a deadline too, although the
    // first attempt had used up its own.
    had_deadline.push_back(ctx.Deadline().has_value());
    // Blocks for real time, about 20 ms per attempt, because the harness clock does not drive
    // context deadlines.
    ctx.Wait();  // ends by the attempt's time-out
    return ctx.Err();
  }));
  Step s = S("s", "slow");
  s.Timeout = "20ms";
  s.Retries = 1;
  Runbook rb = RB({s});
  rb.Spec.Timeout = "1h";
  auto [ex, err] = h.Run(rb);
  EXPECT_EQ(ex.Steps[0].Attempts, 2);
  EXPECT_THAT(had_deadline, ElementsAre(true, true));
  EXPECT_TRUE(err.Is(context::DeadlineExceeded));

  // A zero step time-out means none, not the runbook default.
  Harness h2;
  // Starts as true so that the final check also fails if the step never runs.
  bool deadline = true;
  (void)h2.reg->Register("peek", MakeStepFunc([&](const context::Context& ctx, const StepContext&, StepOutput*) {
    deadline = ctx.Deadline().has_value();
    return Error();
  }));
  Step p = S("p", "peek");
  p.Timeout = "0";
  Runbook rb2 = RB({p});
  rb2.Spec.Timeout = "1h";
  EXPECT_FALSE(h2.Run(rb2).second);
  EXPECT_FALSE(deadline);
}

// The text is trimmed and compared without regard to case against whole words. "offline", "nope"
// and "00" are therefore true although they begin with a falsey word.
TEST(Truthy, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {{"", false},    {"  ", false},     {"0", false},   {"false", false}, {" OFF ", false},
                        {"No", false},  {"FaLsE\n", false}, {"1", true},    {"yes", true},    {"True", true},
                        {"on", true},   {"offline", true},  {"nope", true}, {"00", true}};
  for (const Case& c : cases) EXPECT_EQ(truthy(c.text), c.want) << textfmt::Quote(c.text);
}

// b has not run when a's condition is rendered, so the data has no entry for it. Were a missing
// key rendered as empty text, the condition would be falsey and the mistake would pass as a skip.
TEST(Execute, ConditionNamingLaterStepFailsInsteadOfSkipping) {
  Harness h;
  Step a = S("a", "echo");
  a.Condition = "{{ .steps.b.status }}";
  auto [ex, err] = h.Run(RB({a, S("b", "echo")}));
  ASSERT_TRUE(err);
  EXPECT_EQ(ex.Steps[0].Status, kFailed);
  // Rendering the condition fails before any attempt, so the step is failed with a count of 0.
  EXPECT_EQ(ex.Steps[0].Attempts, 0);
  EXPECT_THAT(err.Message(), HasSubstr("runbook: execution failed: runbook: render: statemgmt: render: execute: "));
  EXPECT_THAT(err.Message(), HasSubstr("map has no entry for key \"b\""));
  EXPECT_EQ(ex.Steps[1].Status, kPending);
  EXPECT_EQ(h.calls["b"], 0);
}

// Inputs are resolved before the execution starts, so a failure here leaves no trail, no step
// records and no resolved inputs.
TEST(Execute, InputResolution) {
  struct Case {
    std::string name;
    value::Map supplied;
    std::string want_err;
    value::Map want_inputs;
  };
  const Case cases[] = {
      {"unknown_input", {{"nope", Value("x")}}, "runbook: unknown input: \"nope\"", {}},
      {"missing_required", {}, "runbook: missing required input: \"host\"", {}},
      {"defaults_and_supplied_null",
       {{"host", Value("h")}, {"opt", Value()}},
       "",
       {{"host", Value("h")}, {"opt", Value()}, {"port", Value(8080)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Runbook rb = RB({S("a", "echo")});
    InputSpec host{"host", "", true, std::nullopt, false};
    // Required, yet a default satisfies it: the missing-input case complains about host only.
    InputSpec port{"port", "", true, Value(8080), false};
    // Supplied as null in the last case, and the null is kept as a value.
    InputSpec opt{"opt", "", false, std::nullopt, false};
    // A null default counts as no default, so this input does not appear among the resolved ones.
    InputSpec none{"none", "", false, Value(), false};
    rb.Spec.Inputs = {host, port, opt, none};
    auto [ex, err] = h.Run(rb, c.supplied);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_TRUE(ex.Inputs.has_value());
      EXPECT_EQ(Value(*ex.Inputs), Value(c.want_inputs));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want_err);
      // ErrExecutionFailed is kept for runs that started and had a step fail, so callers can tell
      // the two apart.
      EXPECT_FALSE(err.Is(ErrExecutionFailed));
      EXPECT_EQ(ex.Status, kFailed);
      EXPECT_TRUE(ex.Trail.empty());
      EXPECT_TRUE(ex.Steps.empty());
      EXPECT_FALSE(ex.Inputs.has_value());
      EXPECT_EQ(ex.Error, err);
    }
  }
}

TEST(Execute, CycleFailsBeforeAnyStep) {
  Harness h;
  auto [ex, err] = h.Run(RB({S("a", "echo", {}, {"b"}), S("b", "echo", {}, {"a"})}));
  EXPECT_EQ(err.Message(), "runbook: step dependency cycle: a -> b -> a");
  EXPECT_TRUE(ex.Trail.empty());
  EXPECT_TRUE(ex.Steps.empty());
  EXPECT_TRUE(h.calls.empty());
}

// on_success and on_failure name steps of the same runbook. On success z_notify runs in the main
// order and again in the chain, hence two calls. On failure the main order stops at a, so z_notify
// runs only if the failure chain names it.
TEST(Execute, Chains) {
  struct Case {
    std::string name;
    bool fail_main;
    std::vector<std::string> on_success, on_failure;
    int want_notify_calls;
    Status want_notify_status;
  };
  // Steps: a (echo), fails? (boom when fail_main), then z_notify after it in the order.
  const Case cases[] = {
      {"success_runs_notify_twice", false, {"z_notify"}, {}, 2, kSucceeded},
      {"failure_skips_unreached_notify", true, {"z_notify"}, {}, 0, kPending},
      {"failure_chain_runs_notify_once", true, {}, {"z_notify"}, 1, kSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Runbook rb = RB({S("a", c.fail_main ? "boom" : "echo"), S("z_notify", "echo", {}, {"a"})});
    rb.Spec.OnSuccess = c.on_success;
    rb.Spec.OnFailure = c.on_failure;
    auto [ex, err] = h.Run(rb);
    EXPECT_EQ(static_cast<bool>(err), c.fail_main);
    EXPECT_EQ(h.calls["z_notify"], c.want_notify_calls);
    // A step that was never reached stays pending; it is not marked as skipped.
    EXPECT_EQ(ex.Steps[1].Status, c.want_notify_status);
  }
}

// cleanup depends on the failed step and still runs, as the failure chain does not wait for
// dependencies to succeed. Its own failure goes into its record and the trail but does not replace
// the error returned.
TEST(Execute, FailingFailureChainKeepsFirstError) {
  Harness h;
  Runbook rb = RB({S("a", "boom", {{"message", Value("first")}}), S("cleanup", "boom", {{"message", Value("second")}}, {"a"})});
  rb.Spec.OnFailure = {"cleanup"};
  auto [ex, err] = h.Run(rb);
  EXPECT_EQ(err.Message(), "runbook: execution failed: first");
  EXPECT_EQ(ex.Error, err);
  EXPECT_EQ(ex.Status, kFailed);
  EXPECT_EQ(ex.Steps[1].Status, kFailed);
  EXPECT_EQ(ex.Steps[1].Error.Message(), "second");
  EXPECT_THAT(TrailText(ex), ElementsAre("|pending|running|execution started", "a|pending|running|step started",
                                         "a|running|failed|first", "|running|failed|a step failed",
                                         "cleanup|pending|running|step started", "cleanup|running|failed|second"));
}

// Strings are rendered at any depth of lists and maps, while numbers pass through with their type
// intact. pub's output already holds "hi BOB", which use then reads through .steps.
TEST(Execute, ConfigRenderingAndTemplateData) {
  Harness h;
  Step pub = S("pub", "echo", {{"greeting", Value("hi {{ .inputs.who | upper }}")}});
  Step use = S("use", "echo",
               {{"list", Value(value::List{Value("{{ .steps.pub.outputs.greeting }}"), Value(7), Value("x")})},
                {"n", Value(42)},
                {"f", Value(1.5)},
                {"nested", Value(value::Map{{"s", Value("{{ .steps.pub.status }}")}})}},
               {"pub"});
  Runbook rb = RB({pub, use});
  rb.Spec.Inputs = {InputSpec{"who", "", true, std::nullopt, false}};
  auto [ex, err] = h.Run(rb, {{"who", Value("bob")}});
  ASSERT_FALSE(err) << err.Message();
  const value::Map& out = *ex.Steps[1].Output;
  EXPECT_EQ(out.at("list"), Value(value::List{Value("hi BOB"), Value(7), Value("x")}));
  EXPECT_EQ(out.at("n"), Value(42));
  EXPECT_EQ(out.at("f"), Value(1.5));
  EXPECT_EQ(out.at("nested"), Value(value::Map{{"s", Value("succeeded")}}));
}

// A step type sees the results of the steps before it as a snapshot; one
// that keeps it sees it unchanged while later steps run.
TEST(Execute, StepsSeeASnapshotOfEarlierResults) {
  Harness h;
  std::vector<StepViews> kept;
  (void)h.reg->Register("peek", MakeStepFunc([&kept](const context::Context&, const StepContext& sc, StepOutput*) {
                          // Copies the views, which is what a step type does when it keeps them
                          // beyond its own call.
                          kept.push_back(sc.Steps);
                          return Error();
                        }));
  auto [ex, err] = h.Run(RB({S("a", "echo", {{"x", Value(1)}}), S("b", "peek", {}, {"a"}),
                             S("c", "echo", {{"y", Value(2)}}, {"b"}), S("d", "peek", {}, {"c"})}));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(kept.size(), 2u);
  auto names = [](const StepViews& v) {
    std::vector<std::string> out;
    for (const auto& [name, view] : v) out.push_back(name + "=" + view.Status);
    return out;
  };
  // The first "peek" ran as b, so it sees a but neither itself nor the later steps, even though
  // two more results came in before this check.
  EXPECT_EQ(names(kept[0]), (std::vector<std::string>{"a=succeeded"}));
  EXPECT_EQ(names(kept[1]), (std::vector<std::string>{"a=succeeded", "b=succeeded", "c=succeeded"}));
  ASSERT_NE(kept[1].Find("c"), nullptr);
  EXPECT_EQ(kept[1].Find("c")->Outputs, (value::Map{{"y", Value(2)}}));
  EXPECT_EQ(kept[1].Find("d"), nullptr);
  EXPECT_EQ(kept[1].count("a"), 1u);
}

// Handing the snapshot to an attempt copies nothing, whatever the number of
// steps before it: copies share one map until a result comes in while a
// copy is held.
TEST(StepViews, CopiesShareTheirMapUntilOneChanges) {
  StepViews views;
  views.Set("a", StepView{{{"k", Value(1)}}, "succeeded"});
  StepViews copy = views;
  ASSERT_NE(copy.Find("a"), nullptr);
  EXPECT_EQ(copy.Find("a"), views.Find("a"));  // the same element, not a copy of it
  // copy still shares the map, so this Set has to give views a map of its own first; otherwise "b"
  // would appear in copy too.
  views.Set("b", StepView{{}, "failed"});
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.Find("b"), nullptr);
  EXPECT_EQ(views.size(), 2u);
  // Held by nobody else, the map takes further results in place.
  const StepView* a = views.Find("a");
  views.Set("c", StepView{{}, "skipped"});
  EXPECT_EQ(views.Find("a"), a);
  views.Set("a", StepView{{}, "failed"});
  EXPECT_EQ(views.Find("a")->Status, "failed");
  EXPECT_EQ(copy.Find("a")->Status, "succeeded");
  EXPECT_TRUE(StepViews().empty());
}

// Each level adds its part of the path: "config.outer", then "config.inner" for the nested map,
// then "[1]" for the second list item, since indexes start at 0.
TEST(Execute, ConfigRenderErrorNamesThePath) {
  Harness h;
  Step s = S("s", "echo",
             {{"outer", Value(value::Map{{"inner", Value(value::List{Value("ok"), Value("{{ .inputs.nope }}")})}})}});
  auto [ex, err] = h.Run(RB({s}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              HasSubstr("runbook: execution failed: config.outer: config.inner: [1]: runbook: render: statemgmt: "
                        "render: execute: "));
  // The render error comes before the step is called, so a step never sees a half-rendered config.
  EXPECT_EQ(h.calls["s"], 0);
}

// The type is looked up before the step is announced, so the trail has no "step started" entry and
// goes straight to failed.
TEST(Execute, UnregisteredTypeFailsWithZeroAttempts) {
  Harness h;
  auto [ex, err] = h.Run(RB({S("first", "teleport")}));
  EXPECT_EQ(err.Message(), "runbook: execution failed: runbook: unknown step type: \"teleport\"");
  EXPECT_TRUE(err.Is(ErrUnknownStepType));
  EXPECT_EQ(ex.Steps[0].Attempts, 0);
  EXPECT_THAT(TrailText(ex), ElementsAre("|pending|running|execution started",
                                         "first|running|failed|runbook: unknown step type: \"teleport\"",
                                         "|running|failed|a step failed"));
}

// The value of a sensitive input is replaced by *** in the returned error, the step record, the
// trail and the observer events. The user input is not marked sensitive and stays readable.
TEST(Execute, SensitiveInputsAreMasked) {
  struct Recorder : Observer {
    std::vector<std::string> notes;
    void OnTransition(const context::Context&, const ObserverEvent& ev) override {
      notes.push_back(ev.ExecutionID + ":" + ev.Runbook + ":" + ev.Note);
    }
  };
  Harness h;
  auto rec = std::make_shared<Recorder>();
  h.ex.Observer = rec;
  Runbook rb = RB({S("login", "boom", {{"message", Value("token {{ .inputs.token }} refused for {{ .inputs.user }}")}})});
  rb.Spec.Inputs = {InputSpec{"token", "", true, std::nullopt, true}, InputSpec{"user", "", true, std::nullopt, false}};
  auto [ex, err] = h.Run(rb, {{"token", Value("s3cr3t")}, {"user", Value("amy")}});
  EXPECT_EQ(err.Message(), "runbook: execution failed: token *** refused for amy");
  EXPECT_TRUE(err.Is(ErrExecutionFailed));
  EXPECT_EQ(ex.Steps[0].Error.Message(), "token *** refused for amy");
  for (const TrailEntry& t : ex.Trail) EXPECT_EQ(t.Note.find("s3cr3t"), std::string::npos) << t.Note;
  EXPECT_THAT(rec->notes, ElementsAre("exec-1:rb:execution started", "exec-1:rb:step started",
                                      "exec-1:rb:token *** refused for amy", "exec-1:rb:a step failed"));
}

TEST(Registry, RegisterErrorsAndReplacement) {
  auto reg = NewRegistry();
  EXPECT_EQ(reg->Register("", MakeStepFunc([](auto&, auto&, auto*) { return Error(); })).Message(),
            "runbook: empty step type");
  EXPECT_EQ(reg->Register("x", nullptr).Message(), "runbook: nil executor for step type \"x\"");
  // The refused registration must leave no entry behind.
  EXPECT_EQ(reg->Lookup("x"), nullptr);
  auto a = MakeStepFunc([](auto&, auto&, auto*) { return Error(); });
  auto b = MakeStepFunc([](auto&, auto&, auto*) { return Error(); });
  EXPECT_FALSE(reg->Register("x", a));
  // Registering a type again is no error; the later executor takes the place of the earlier one.
  EXPECT_FALSE(reg->Register("x", b));
  EXPECT_EQ(reg->Lookup("x"), b);
}

}  // namespace
}  // namespace zeltra::runbook
