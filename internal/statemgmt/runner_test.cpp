/*
 * Drives a Runner against scripted fake modules and compares what comes back: the report, the
 * module calls, the observer events and the metric counts. The fixture's World is shared with the
 * fake registry, so a test steers a module by putting a Script under the declaration's name and
 * afterwards reads the calls the module received. Run goes through check, apply and test, while
 * Check stops after the first of these. The records in World, observer and counter maps grow from
 * run to run, so a test that runs twice clears the ones it compares.
 */
#include "internal/statemgmt/runner.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/fake_module_test.h"

namespace zeltra::statemgmt {
namespace {

using testing::FakeDecl;
using testing::RecordingObserver;
using testing::Script;
using testing::World;

// Writes its counts into a map the test also holds. With hands out a new counter on the same map,
// so what the runner counts through a labelled counter stays visible after that counter is gone.
class CountingCounter final : public metrics::Counter {
 public:
  explicit CountingCounter(std::shared_ptr<std::map<std::string, int>> counts, std::string label = "")
      : counts_(std::move(counts)), label_(std::move(label)) {}
  // The amount is cut to a whole number: Add(1.9) adds 1, and Add(0.5) adds nothing but still
  // creates the label's entry with 0, which a comparison of whole maps would notice.
  void Add(double d) override { (*counts_)[label_] += static_cast<int>(d); }
  void Inc() override { ++(*counts_)[label_]; }
  std::shared_ptr<metrics::Counter> With(const metrics::Labels& labels) override {
    std::string l;
    // One label result=success becomes the key "result=success;". The new key replaces this
    // counter's own label rather than extending it.
    for (const auto& [k, v] : labels) l += k + "=" + v + ";";
    return std::make_shared<CountingCounter>(counts_, l);
  }

 private:
  std::shared_ptr<std::map<std::string, int>> counts_;
  std::string label_;
};

// A runner on the fake registry, with the observer and the two count maps at hand for comparison.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : world(std::make_shared<World>()), observer(std::make_shared<RecordingObserver>()) {
    runner.registry = testing::FakeRegistry(world);
    runner.observer = observer;
    // The body runs after the default initializers below, so both maps exist by now. Applies and
    // drifts go to separate maps, which lets a test show that one kind was not counted at all.
    runner.metrics = std::make_shared<Metrics>(Metrics{std::make_shared<CountingCounter>(applies),
                                                       std::make_shared<CountingCounter>(drifts)});
  }
  std::shared_ptr<World> world;
  std::shared_ptr<RecordingObserver> observer;
  std::shared_ptr<std::map<std::string, int>> applies = std::make_shared<std::map<std::string, int>>();
  std::shared_ptr<std::map<std::string, int>> drifts = std::make_shared<std::map<std::string, int>>();
  Runner runner;
  context::Context ctx;
};

// A run without declarations still yields a report with both times stamped, and no error.
TEST_F(RunnerTest, EmptyList) {
  auto r = runner.Run(ctx, {});
  ASSERT_TRUE(r.report);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.report->total, 0);
  EXPECT_NE(r.report->started_at.time_since_epoch().count(), 0);
  EXPECT_NE(r.report->ended_at.time_since_epoch().count(), 0);
  EXPECT_EQ(ToString(r.report->mode), "apply");
}

// One script for declaration "x" and the full trace it must leave behind. The error text is
// compared with both the result's error and the run's error, since a single failing declaration
// decides both.
struct OutcomeCase {
  const char* name;
  Script script;
  Outcome want;
  const char* error;  // "" when none
  std::vector<std::string> calls;
  std::vector<std::string> events;
  const char* metric;  // apply counter label, "" when none
};

TEST_F(RunnerTest, OutcomeTable) {
  // A field not named in a Script keeps its default, and the defaults lead through check, apply
  // and test to Changed. Change is observed even where the test then fails, so that event speaks
  // of the apply and not of the final outcome.
  const OutcomeCase cases[] = {
      {"matches", Script{.matches = true}, Outcome::Unchanged, "", {"Check x"},
       {"Start fake:x", "Done fake:x unchanged"}, "result=no_change;"},
      {"changed", Script{}, Outcome::Changed, "", {"Check x", "Apply x", "Test x"},
       {"Start fake:x", "Drift fake:x", "Change fake:x", "Done fake:x changed"}, "result=success;"},
      {"no-op", Script{.changed = false}, Outcome::NoOp, "", {"Check x", "Apply x", "Test x"},
       {"Start fake:x", "Drift fake:x", "Done fake:x no-op"}, "result=no_change;"},
      {"absent check result applies without drift", Script{.check_absent = true}, Outcome::Changed, "",
       {"Check x", "Apply x", "Test x"}, {"Start fake:x", "Change fake:x", "Done fake:x changed"}, "result=success;"},
      {"check error", Script{.check_error = Error::New("probe")}, Outcome::Failed, "check: probe", {"Check x"},
       {"Start fake:x", "Done fake:x failed"}, "result=failed;"},
      {"apply error", Script{.apply_error = Error::New("boom")}, Outcome::Failed, "apply: boom",
       {"Check x", "Apply x"}, {"Start fake:x", "Drift fake:x", "Done fake:x failed"}, "result=failed;"},
      {"test error", Script{.test_error = Error::New("t")}, Outcome::Failed, "test: t",
       {"Check x", "Apply x", "Test x"}, {"Start fake:x", "Drift fake:x", "Change fake:x", "Done fake:x failed"},
       "result=failed;"},
      {"test false", Script{.test_value = false}, Outcome::Failed, "post-apply Test returned false",
       {"Check x", "Apply x", "Test x"}, {"Start fake:x", "Drift fake:x", "Change fake:x", "Done fake:x failed"},
       "result=failed;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives for the whole table, so calls, events and counts of the previous row would
    // otherwise be added to this one's.
    world->calls.clear();
    world->scripts = {{"x", c.script}};
    observer->events.clear();
    applies->clear();
    auto r = runner.Run(ctx, {FakeDecl("x")});
    ASSERT_EQ(r.report->results.size(), 1u);
    const auto& res = r.report->results[0];
    EXPECT_EQ(res.outcome, c.want);
    EXPECT_EQ(res.error ? res.error.Message() : "", c.error);
    EXPECT_EQ(r.error ? r.error.Message() : "", c.error);
    EXPECT_EQ(world->calls, c.calls);
    EXPECT_EQ(observer->events, c.events);
    // Comparing the whole map also shows that no second label was counted.
    EXPECT_EQ(*applies, (std::map<std::string, int>{{c.metric, 1}}));
    // The apply reply is kept once Apply has been called, even when it failed. Check is the first
    // call, so more than one call means that Apply was reached: "check error" has one call and no
    // reply, "apply error" has two and a reply.
    EXPECT_EQ(res.apply.has_value(), c.calls.size() > 1);
    EXPECT_NE(res.started_at.time_since_epoch().count(), 0);
  }
}

// The null entry is dropped and takes no place in the report: five inputs give a total of 4, with
// b at index 1 and the skipped c and d at 2 and 3.
TEST_F(RunnerTest, FirstFailureSkipsTheRest) {
  world->scripts = {{"b", Script{.apply_error = Error::New("disk full")}}};
  auto r = runner.Run(ctx, {FakeDecl("a"), nullptr, FakeDecl("b"), FakeDecl("c"), FakeDecl("d")});
  EXPECT_EQ(r.error.Message(), "apply: disk full");
  ASSERT_EQ(r.report->total, 4);
  EXPECT_EQ(r.report->changed, 1);
  EXPECT_EQ(r.report->failed, 1);
  EXPECT_EQ(r.report->skipped, 2);
  for (int i : {2, 3}) {
    const auto& s = r.report->results[i];
    EXPECT_EQ(s.outcome, Outcome::Skipped);
    // A skipped declaration carries the error of the one that failed, and its zero start time and
    // duration show that it never began.
    EXPECT_EQ(s.error, r.report->results[1].error);
    EXPECT_EQ(s.started_at.time_since_epoch().count(), 0);
    EXPECT_EQ(s.duration.count(), 0);
  }
  EXPECT_EQ(world->calls, (std::vector<std::string>{"Check a", "Apply a", "Test a", "Check b", "Apply b"}));
  EXPECT_EQ(observer->events.back(), "Skip fake:d (apply: disk full)");
}

// An unknown module is a failure of that declaration, found before any module is called. The
// wrapped error still answers to ErrModuleNotFound.
TEST_F(RunnerTest, UnregisteredModuleFailsLookup) {
  auto r = runner.Run(ctx, {FakeDecl("x", "pkgx"), FakeDecl("y")});
  EXPECT_EQ(r.error.Message(), "module lookup: statemgmt: module not found: \"pkgx\"");
  EXPECT_TRUE(r.error.Is(ErrModuleNotFound));
  EXPECT_EQ(r.report->results[1].outcome, Outcome::Skipped);
  EXPECT_TRUE(world->calls.empty());
}

// Drift does not end a check run. Declaration d has no script and drifts by default, so a and d
// make up the 2 drifted; b matches and c, whose check result is absent, counts as unchanged.
TEST_F(RunnerTest, CheckModeReportsDriftAndGoesOn) {
  world->scripts = {{"a", Script{}}, {"b", Script{.matches = true}}, {"c", Script{.check_absent = true}}};
  auto r = runner.Check(ctx, {FakeDecl("a"), FakeDecl("b"), FakeDecl("c"), FakeDecl("d")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(ToString(r.report->mode), "check");
  EXPECT_EQ(r.report->drifted, 2);
  EXPECT_EQ(r.report->unchanged, 2);
  EXPECT_EQ(r.report->results[0].outcome, Outcome::DriftDetected);
  EXPECT_EQ(r.report->results[2].outcome, Outcome::Unchanged);
  EXPECT_EQ(world->calls, (std::vector<std::string>{"Check a", "Check b", "Check c", "Check d"}));
  // Check mode tells the observer about drift but touches neither counter.
  EXPECT_TRUE(applies->empty());
  EXPECT_TRUE(drifts->empty());
  EXPECT_EQ(std::count(observer->events.begin(), observer->events.end(), "Drift fake:a"), 1);
}

// Unlike drift, a failed check does end a check run, and the next declaration is skipped.
TEST_F(RunnerTest, CheckModeStopsOnCheckError) {
  world->scripts = {{"a", Script{.check_error = Error::New("x")}}};
  auto r = runner.Check(ctx, {FakeDecl("a"), FakeDecl("b")});
  EXPECT_EQ(r.error.Message(), "check: x");
  EXPECT_EQ(r.report->results[1].outcome, Outcome::Skipped);
}

// With the context ended beforehand no module is called, yet both declarations are reported and
// observed once each.
TEST_F(RunnerTest, CancelledBeforeStartSkipsEverything) {
  auto [c, cancel] = context::WithCancel(ctx);
  cancel();
  auto r = runner.Run(c, {FakeDecl("a"), FakeDecl("b")});
  EXPECT_TRUE(r.error.Is(context::Canceled));
  EXPECT_EQ(r.report->skipped, 2);
  EXPECT_TRUE(world->calls.empty());
  EXPECT_EQ(observer->events.size(), 2u);
}

// The module gets a view of the declaration without its requisites, so b's module sees "mode"
// alone, while the observer still gets the declaration with "require" in it.
TEST_F(RunnerTest, ModulesSeeTheViewObserversTheDeclaration) {
  value::Map params{{"require", value::Value(value::List{value::Value(value::Map{{"fake", value::Value("a")}})})},
                    {"mode", value::Value("x")}};
  auto r = runner.Run(ctx, {FakeDecl("a"), FakeDecl("b", "fake", params)});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(world->seen_params.back(), (std::vector<std::string>{"mode"}));
  EXPECT_NE(std::find(observer->events.begin(), observer->events.end(), "Start fake:b +require"),
            observer->events.end());
  EXPECT_EQ(world->instances, 2);  // a fresh module per declaration
}

// The limit holds for one module call, not for the declaration: Check, Apply and Test give three
// contexts. Each has a deadline and has ended by the time the run returns, while the caller's
// context goes on.
TEST_F(RunnerTest, EachCallGetsItsOwnTimeLimitedContext) {
  runner.decl_timeout = std::chrono::seconds(30);
  auto r = runner.Run(ctx, {FakeDecl("a")});
  ASSERT_FALSE(r.error);
  ASSERT_EQ(world->contexts.size(), 3u);
  for (const auto& c : world->contexts) {
    EXPECT_TRUE(c.Deadline().has_value());
    EXPECT_TRUE(c.Done());  // ended as soon as its call returned
  }
  EXPECT_FALSE(ctx.Done());

  // Contexts of the first run have deadlines and would fail the loop below. A limit of zero means
  // that calls get no deadline.
  world->contexts.clear();
  runner.decl_timeout = std::chrono::nanoseconds(0);
  ASSERT_FALSE(runner.Run(ctx, {FakeDecl("a")}).error);
  for (const auto& c : world->contexts) EXPECT_FALSE(c.Deadline().has_value());
}

TEST_F(RunnerTest, ExpiredCallShowsAsThatCallsError) {
  // Check blocks until its context ends. The caller's context has no deadline, so the 20 ms limit
  // set below is what ends the wait.
  class Slow final : public Module {
   public:
    ApplyReply Apply(const context::Context&, const Declaration*) override { return {}; }
    CheckReply Check(const context::Context& c, const Declaration*) override {
      c.Wait();  // a module that waits on the host until its context ends
      return {std::nullopt, c.Err()};
    }
    std::string Name() const override { return "slow"; }
    Result<bool> Test(const context::Context&, const Declaration*) override { return true; }
    std::vector<std::string> ValidStates() const override { return {"present"}; }
  };
  ASSERT_FALSE(runner.registry->Register("slow", [] { return std::make_unique<Slow>(); }));
  runner.decl_timeout = std::chrono::milliseconds(20);
  auto r = runner.Run(ctx, {FakeDecl("s", "slow"), FakeDecl("a")});
  EXPECT_TRUE(r.error.Is(context::DeadlineExceeded));
  // The expiry gets the prefix of the call it hit, as an ordinary check error would, and can still
  // be recognised by its cause.
  EXPECT_EQ(r.error.Message(), "check: " + context::DeadlineExceeded.Message());
  EXPECT_EQ(r.report->results[1].outcome, Outcome::Skipped);
}

// Both counters write to one map here, and the label names keep them apart. An empty severity is
// not counted, and a null Metrics is accepted by both helpers.
TEST(Metrics, RecordHelpers) {
  auto counts = std::make_shared<std::map<std::string, int>>();
  Metrics m{std::make_shared<CountingCounter>(counts), std::make_shared<CountingCounter>(counts)};
  RecordApply(&m, ApplyResult::Success);
  RecordDrift(&m, "high");
  RecordDrift(&m, "");
  RecordApply(nullptr, ApplyResult::Failed);
  RecordDrift(nullptr, "low");
  EXPECT_EQ(*counts, (std::map<std::string, int>{{"result=success;", 1}, {"severity=high;", 1}}));
}

// A value outside the enumeration prints as its number instead of failing.
TEST(Texts, OutcomeNames) {
  EXPECT_EQ(ToString(Outcome::Unchanged), "unchanged");
  EXPECT_EQ(ToString(Outcome::NoOp), "no-op");
  EXPECT_EQ(ToString(Outcome::DriftDetected), "drift-detected");
  EXPECT_EQ(ToString(Outcome::Skipped), "skipped");
  EXPECT_EQ(ToString(static_cast<Outcome>(9)), "Outcome(9)");
  EXPECT_EQ(ToString(ApplyResult::NoChange), "no_change");
}

}  // namespace
}  // namespace zeltra::statemgmt
