/*
 * Runs blueprint apply, rollback, the in-memory run store and runbook-backed hooks against a
 * manifest written to a temporary directory. Fixture wires an Executor to fakes that log what
 * reaches them, so tests can compare the exact declarations, hook calls and stored runs as well as
 * the error texts. Run IDs and the clock are scripted, which keeps records predictable. The main
 * rule under test is where a failure falls: up to the pre_apply hooks it leaves no record, from
 * resolving the entrypoint onwards it leaves a failed one. The runbook tests replace the fake
 * hooks with the real runbook executor.
 */
#include "internal/dorozaraz/executor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/runbook/executor.h"
#include "tests/support/tempdir.h"

namespace zeltra::dorozaraz {
namespace {

// Records the declarations it is given; answers with a scripted report.
class FakeRunner final : public StateRunner {
 public:
  // One inner list per Run call, so after an apply and a rollback runs[0] holds the apply's
  // declarations and runs[1] the rollback's.
  std::vector<std::vector<std::string>> runs;
  // Reaches the caller only through the report, while error below is returned beside it. Tests can
  // therefore script either way of failing on its own.
  int failed = 0;
  Error error;
  statemgmt::RunResult Run(const context::Context&, const std::vector<statemgmt::DeclarationPtr>& decls) override {
    std::vector<std::string> ids;
    // Flattens a declaration to its ID, plus "=" and the content when it has that parameter:
    // "file:/x/main=9090-t", but plain "file:/x/extra". One string thus checks ID, namespace and
    // rendered template together.
    for (auto& d : decls) ids.push_back(d->id + (d->params.count("content") ? "=" + d->params.at("content").as_string() : ""));
    runs.push_back(ids);
    auto rep = std::make_shared<statemgmt::RunReport>();
    rep->total = static_cast<int>(decls.size());
    rep->failed = failed;
    rep->changed = rep->total - failed;
    return {rep, error};
  }
};

// Logs phase, name and namespace of each hook call, then fails the one hook whose name equals
// fail_on.
class FakeHooks final : public HookRunner {
 public:
  std::vector<std::string> calls;
  std::string fail_on;
  Error RunHook(const context::Context&, const HookContext& hc) override {
    // Logged before the outcome is decided, so a failing hook is counted too and a test can tell
    // whether the hooks after it were reached.
    calls.push_back(hc.Phase + ":" + hc.Name + " ns=" + hc.Namespace);
    if (hc.Name == fail_on) return Error::New("boom");
    return {};
  }
};

// Gives the same answer for any reference and keeps the references it was asked for, which shows
// which parameters were sent to the resolver.
class FakeSecrets final : public SecretResolver {
 public:
  std::vector<std::string> refs;
  Result<std::string> ResolveSecret(const context::Context&, std::string_view ref) override {
    refs.emplace_back(ref);
    return std::string("tok-resolved");
  }
};

// NewID captures this, so a Fixture has to stay where it was constructed; a copy's executor would
// still count on the first object's ids.
struct Fixture {
  testsupport::TempDir tmp;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<MemoryAppliedStore> store = NewMemoryAppliedStore();
  Executor ex;
  int ids = 0;

  // The extra text lands right after the outputs block. Text indented by two spaces adds another
  // output, text starting at column zero opens a new top-level key such as hooks.
  explicit Fixture(const std::string& manifest_extra = "") {
    // Only token is declared with source: secret, and its default "t" is a plain value that needs
    // no resolver. The feature extra is off by default and gates file:/x/extra. The output named
    // empty has no value, to show that such an output is left out of the results.
    tmp.WriteFile("bp/dorozaraz.yaml",
                  "metadata:\n  name: web\n  version: 1.0.0\n"
                  "parameters:\n"
                  "  port: {type: integer, default: 8080}\n"
                  "  token: {type: string, sensitive: true, source: secret, default: t}\n"
                  "  note: {type: string, default: n}\n"
                  "features:\n  extra: {default: false, states: ['file:/x/extra']}\n"
                  "entrypoints:\n  default: apply.yaml\n  rollback: undo.yaml\n"
                  "outputs:\n  url: {value: 'http://h:{{ .Params.port }}'}\n  empty: {description: none}\n" +
                      manifest_extra);
    // Port and token are joined in one content string, so the defaults give "8080-t" and a changed
    // parameter shows up in the recorded declaration.
    tmp.WriteFile("bp/apply.yaml",
                  "file:\n  /x/main:\n    state: present\n    content: '{{ .Params.port }}-{{ .Params.token }}'\n"
                  "  /x/extra:\n    state: present\n");
    tmp.WriteFile("bp/undo.yaml", "file:\n  /x/main:\n    state: absent\n");
    ex.StateRunner = runner;
    ex.Hooks = hooks;
    ex.Store = store;
    // Without a resolver an ordinary apply still works; a test that passes a secret reference for
    // token has to install one first.
    ex.Secrets = nullptr;
    // Numbers follow the order of calls, so the first recorded run is "run-1", the ID the rollback
    // tests ask for.
    ex.NewID = [this] { return "run-" + std::to_string(++ids); };
    ex.Clock = [] { return timeutil::Time::FromUnix(1700000000, 0); };
  }
  // Reads the manifest from disk on each call. A load error marks the test as failed and yields an
  // empty Manifest, so the failed result is not dereferenced.
  Manifest Load() {
    // The qualifier is needed because the member Load hides the namespace's function of the same
    // name.
    auto m = dorozaraz::Load(tmp.Join("bp"));
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? *m : Manifest();
  }
  std::vector<AppliedRun> Runs() { return *store->List(context::Context::Background()); }
};

const context::Context kCtx = context::Context::Background();

TEST(Apply, SuccessRecordsAndRendersOutputs) {
  Fixture f("hooks:\n  pre_apply: [a.yaml]\n  post_apply: [b.yaml]\n");
  Manifest m = f.Load();
  auto [res, err] = f.ex.Apply(kCtx, m, {{"port", "9090"}}, {"extra"}, {}, "", "");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status, "succeeded");
  EXPECT_EQ(res->RunID, "run-1");
  // Only url appears: the output without a value is skipped and does not become an empty string.
  EXPECT_EQ(res->Outputs, (std::map<std::string, std::string>{{"url", "http://h:9090"}}));
  // A single Run call gets both declarations in file order. The content is the overridden port and
  // the default token, and file:/x/extra is there because its feature was enabled.
  EXPECT_EQ(f.runner->runs, (std::vector<std::vector<std::string>>{{"file:/x/main=9090-t", "file:/x/extra"}}));
  EXPECT_EQ(f.hooks->calls, (std::vector<std::string>{"pre_apply:a.yaml ns=", "post_apply:b.yaml ns="}));
  auto runs = f.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "succeeded");
  // The record holds the path from the manifest, not the requested name, which was "" here.
  EXPECT_EQ(runs[0].Entrypoint, "apply.yaml");
  EXPECT_EQ(runs[0].Dorozaraz, "web");
  EXPECT_EQ(runs[0].Params.at("port").as_int(), 9090);
  EXPECT_TRUE(runs[0].Features.at("extra"));
}

TEST(Apply, FeatureOffAndNamespace) {
  Fixture f;
  auto [res, err] = f.ex.Apply(kCtx, f.Load(), {}, {}, {}, "blue", "");
  ASSERT_FALSE(err) << err.Message();
  // The gated declaration is gone although the namespace changes IDs, so filtering has to happen
  // on the original IDs. The double slash is the separator after "blue" followed by the absolute
  // path "/x/main".
  EXPECT_EQ(f.runner->runs[0], std::vector<std::string>{"file:blue//x/main=8080-t"});
  EXPECT_EQ(f.Runs()[0].Namespace, "blue");
}

// Each case stops before the state runner is called, so neither a run record nor a runner call may
// exist afterwards.
TEST(Apply, EarlyFailuresLeaveNoRecord) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> raw;
    std::vector<std::string> enable;
    std::string hooks, fail_on, message;
  } cases[] = {
      {"secret without resolver", {{"token", "secret://vault/x"}}, {}, "", "",
       "dorozaraz: secret resolver required for source:secret parameter (parameter \"token\")"},
      {"bad parameter", {{"port", "x"}}, {}, "", "",
       "dorozaraz: parameter coercion failed: parameter \"port\": \"x\" is not an integer"},
      {"unknown feature", {}, {"nope"}, "", "", "dorozaraz: unknown feature: \"nope\""},
      {"pre_apply fails", {}, {}, "hooks:\n  pre_apply: [a.yaml, b.yaml]\n", "a.yaml",
       "dorozaraz: pre_apply hook \"a.yaml\": boom"},
  };
  for (const auto& c : cases) {
    Fixture f(c.hooks);
    f.hooks->fail_on = c.fail_on;
    auto [res, err] = f.ex.Apply(kCtx, f.Load(), c.raw, c.enable, {}, "", "");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_FALSE(res);
    EXPECT_TRUE(f.Runs().empty()) << c.name;
    EXPECT_TRUE(f.runner->runs.empty()) << c.name;
    // Two hooks are declared and the first one fails; a single logged call proves that b.yaml was
    // not started.
    if (!c.fail_on.empty()) EXPECT_EQ(f.hooks->calls.size(), 1u);
  }
}

// From resolving the entrypoint onwards the run is stored even when it fails. The table covers a
// missing entrypoint, an error from the runner, failures present only in the report, and a failing
// post_apply hook.
TEST(Apply, LateFailuresAreRecordedAsFailed) {
  struct Case {
    std::string name, hooks, entrypoint, fail_on, outputs;
    int failed_decls = 0;
    Error runner_error;
    std::string message, recorded_entrypoint;
    // True only for failed declarations, the one case here where the caller gets a result and an
    // error together.
    bool result = false;
  } cases[] = {
      {"entrypoint not defined", "", "nope", "", "", 0, {}, "dorozaraz: entrypoint not defined: \"nope\"", "", false},
      {"runner error", "", "", "", "", 0, Error::New("file:/x/main failed"),
       "dorozaraz: run entrypoint \"\": file:/x/main failed", "apply.yaml", false},
      {"failed declarations", "hooks:\n  post_apply: [p.yaml]\n", "", "", "", 2, {},
       "dorozaraz: apply failed: 2 declaration(s) failed", "apply.yaml", true},
      {"post_apply fails", "hooks:\n  post_apply: [p.yaml]\n", "", "p.yaml", "", 0, {},
       "dorozaraz: post_apply hook \"p.yaml\": boom", "apply.yaml", false},
  };
  for (const auto& c : cases) {
    Fixture f(c.hooks);
    f.hooks->fail_on = c.fail_on;
    f.runner->failed = c.failed_decls;
    f.runner->error = c.runner_error;
    auto [res, err] = f.ex.Apply(kCtx, f.Load(), {}, {}, {}, "", c.entrypoint);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_EQ(static_cast<bool>(res), c.result) << c.name;
    if (res) EXPECT_EQ(res->Status, "failed");
    auto runs = f.Runs();
    ASSERT_EQ(runs.size(), 1u) << c.name;
    EXPECT_EQ(runs[0].Status, "failed");
    // Empty when the name could not be resolved, since no path was known by then; otherwise the
    // path is kept even though the run failed.
    EXPECT_EQ(runs[0].Entrypoint, c.recorded_entrypoint) << c.name;
    EXPECT_EQ(runs[0].EndedAt.Unix(), 1700000000);
    // The manifest of this case declares just a post_apply hook, so an empty log means that failed
    // declarations suppress it.
    if (c.failed_decls) EXPECT_TRUE(f.hooks->calls.empty());
  }
}

// The extra line is indented and so becomes one more output. It refers to a missing parameter,
// which comes to light only after the declarations have run, so the run must still be recorded.
TEST(Apply, OutputFailureAfterChangesIsRecorded) {
  Fixture f("  bad: {value: '{{ .Params.missing }}'}\n");
  auto [res, err] = f.ex.Apply(kCtx, f.Load(), {}, {}, {}, "", "");
  ASSERT_TRUE(err);
  // Finding the text at position 0 makes this a prefix check; the renderer's own wording after it
  // is left open.
  EXPECT_EQ(err.Message().rfind("dorozaraz: render output \"bad\": dorozaraz: render state: ", 0), 0u) << err.Message();
  EXPECT_FALSE(res);
  ASSERT_EQ(f.Runs().size(), 1u);
  EXPECT_EQ(f.Runs()[0].Status, "failed");
}

TEST(Apply, SecretsAndRunnerRequired) {
  Fixture f;
  auto secrets = std::make_shared<FakeSecrets>();
  f.ex.Secrets = secrets;
  // Both values look like secret references, but only token is declared with source: secret. The
  // resolver must see one reference, and note must keep its text as an ordinary string.
  auto [res, err] = f.ex.Apply(kCtx, f.Load(), {{"token", "secret://vault/x"}, {"note", "secret://plain"}}, {}, {}, "", "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(secrets->refs, std::vector<std::string>{"secret://vault/x"});
  EXPECT_EQ(f.runner->runs[0][0], "file:/x/main=8080-tok-resolved");
  EXPECT_EQ(f.Runs()[0].Params.at("note").as_string(), "secret://plain");

  Executor none;
  // A missing state runner is reported ahead of other problems: the rollback below gets this error
  // for an unknown run ID, not ErrAppliedRunNotFound.
  EXPECT_EQ(none.Apply(kCtx, Manifest(), {}, {}, {}, "", "").error, ErrNoStateRunner);
  EXPECT_EQ(none.Rollback(kCtx, "x").error, ErrNoStateRunner);

  // A hook runner is required only when the manifest declares hooks for the phase, so g fails
  // while h, which has none, applies without one.
  Fixture g("hooks:\n  pre_apply: [a.yaml]\n");
  g.ex.Hooks = nullptr;
  auto r2 = g.ex.Apply(kCtx, g.Load(), {}, {}, {}, "", "");
  EXPECT_EQ(r2.error.Message(), "dorozaraz: hook runner required (manifest declares hooks) (pre_apply)");
  Fixture h;
  h.ex.Hooks = nullptr;
  EXPECT_FALSE(h.ex.Apply(kCtx, h.Load(), {}, {}, {}, "", "").error);
}

// A rollback takes namespace and parameters from the stored run, runs the rollback entrypoint with
// its own pair of hooks, and stores a new run that points to its parent.
TEST(Rollback, ReloadsAndRecordsChild) {
  Fixture f("hooks:\n  pre_rollback: [r1.yaml]\n  post_rollback: [r2.yaml]\n");
  auto applied = f.ex.Apply(kCtx, f.Load(), {{"port", "1"}}, {}, {}, "blue", "");
  ASSERT_FALSE(applied.error) << applied.error.Message();
  auto [res, err] = f.ex.Rollback(kCtx, "run-1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res->Status, "succeeded");
  // The manifest declares url, yet a rollback returns no outputs.
  EXPECT_TRUE(res->Outputs.empty());
  EXPECT_EQ(f.runner->runs[1], std::vector<std::string>{"file:blue//x/main"});
  EXPECT_EQ(f.hooks->calls, (std::vector<std::string>{"pre_rollback:r1.yaml ns=blue", "post_rollback:r2.yaml ns=blue"}));
  auto runs = f.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].ParentID, "run-1");
  EXPECT_EQ(runs[1].Entrypoint, "undo.yaml");
  EXPECT_EQ(runs[1].Params.at("port").as_int(), 1);

  // An unknown ID adds no record, as the count of three further down confirms.
  EXPECT_EQ(f.ex.Rollback(kCtx, "nope").error, ErrAppliedRunNotFound);

  // Without a rollback entrypoint: a failed record with no entrypoint.
  f.tmp.WriteFile("bp/dorozaraz.yaml", "metadata: {name: web, version: 1.0.0}\nentrypoints: {default: apply.yaml}\n"
                                       "parameters:\n  port: {type: integer}\n  token: {type: string}\n");
  // The manifest was just rewritten on disk and the new version takes effect, so a rollback loads
  // it again. The same run may also be rolled back a second time.
  auto again = f.ex.Rollback(kCtx, "run-1");
  EXPECT_EQ(again.error.Message(), "dorozaraz: entrypoint not defined: \"rollback\"");
  runs = f.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].Status, "failed");
  EXPECT_EQ(runs[2].Entrypoint, "");
}

TEST(MemoryAppliedStore, SaveReplacesInPlace) {
  MemoryAppliedStore s;
  EXPECT_EQ(s.Save(kCtx, AppliedRun{}).Message(), "dorozaraz: applied run has no ID");
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the save succeeded.
  ASSERT_FALSE(s.Save(kCtx, AppliedRun{.ID = "a", .Status = "failed"}));
  ASSERT_FALSE(s.Save(kCtx, AppliedRun{.ID = "b"}));
  // The second save of "a" must update the status without adding an entry or moving it behind "b".
  ASSERT_FALSE(s.Save(kCtx, AppliedRun{.ID = "a", .Status = "succeeded"}));
  auto list = *s.List(kCtx);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "a");
  EXPECT_EQ(list[0].Status, "succeeded");
  EXPECT_EQ(s.Get(kCtx, "c").error(), ErrAppliedRunNotFound);

  // No store: nothing survives the call.
  Fixture f;
  f.ex.Store = nullptr;
  ASSERT_FALSE(f.ex.Apply(kCtx, f.Load(), {}, {}, {}, "", "").error);
  EXPECT_EQ(f.ex.Rollback(kCtx, "run-1").error, ErrAppliedRunNotFound);
}

// Hooks through the real runbook executor.
struct RunbookHooks {
  // The registry supplies two step types: one keeps the inputs it received, the other always
  // fails. The first captures this, so the object must not be moved after construction.
  std::shared_ptr<runbook::Registry> reg = runbook::NewRegistry();
  std::vector<value::Map> seen;
  std::shared_ptr<RunbookHookRunner> runner;
  RunbookHooks() {
    EXPECT_FALSE(reg->Register("record", runbook::MakeStepFunc([this](const context::Context&, const runbook::StepContext& sc,
                                                                        runbook::StepOutput*) -> Error {
      seen.push_back(sc.Inputs);
      return {};
    })));
    EXPECT_FALSE(reg->Register("fail", runbook::MakeStepFunc([](const context::Context&, const runbook::StepContext&,
                                                                 runbook::StepOutput*) -> Error {
      return Error::New("step broke");
    })));
    auto ex = std::make_shared<runbook::Executor>();
    ex->Registry = reg;
    runner = NewRunbookHookRunner(ex);
  }
};

// A hook gets params and features only if its runbook declares them. The three files declare one,
// both and neither, and are run in manifest order, which is the order of rh.seen.
TEST(RunbookHookRunner, InputsFilteredByDeclaration) {
  Fixture f("hooks:\n  pre_apply: [hooks/features.yaml, hooks/both.yaml, hooks/none.yaml]\n");
  f.tmp.WriteFile("bp/hooks/features.yaml",
                  "metadata: {name: f}\nspec:\n  inputs: [{name: features}]\n  steps: [{name: s, type: record}]\n");
  f.tmp.WriteFile("bp/hooks/both.yaml",
                  "metadata: {name: b}\nspec:\n  inputs: [{name: params}, {name: features}, {name: other, default: 1}]\n"
                  "  steps: [{name: s, type: record}]\n");
  f.tmp.WriteFile("bp/hooks/none.yaml", "metadata: {name: n}\nspec:\n  steps: [{name: s, type: record}]\n");
  RunbookHooks rh;
  f.ex.Hooks = rh.runner;
  auto [res, err] = f.ex.Apply(kCtx, f.Load(), {{"port", "7"}}, {"extra"}, {}, "", "");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(rh.seen.size(), 3u);
  // Just features was declared, so params is held back and the map has one entry.
  EXPECT_EQ(rh.seen[0].size(), 1u);
  EXPECT_TRUE(rh.seen[0].at("features").as_map().at("extra").as_bool());
  EXPECT_EQ(rh.seen[1].at("params").as_map().at("port").as_int(), 7);
  // This value comes from the runbook's own default, which stays in force beside the inputs passed
  // in.
  EXPECT_EQ(rh.seen[1].at("other").as_int(), 1);
  EXPECT_TRUE(rh.seen[2].empty());
}

TEST(RunbookHookRunner, Failures) {
  struct Case {
    // An empty file text means the hook file is not written; fragment need only occur somewhere in
    // the message.
    std::string hook, file, fragment;
  } cases[] = {
      {"missing.yaml", "", "dorozaraz: pre_apply hook \"missing.yaml\": dorozaraz: hook pre_apply/\"missing.yaml\": "},
      {"bad.yaml", "metadata: {name: b}\nspec:\n  steps: [{name: s, type: fail}]\n",
       "dorozaraz: pre_apply hook \"bad.yaml\": dorozaraz: hook pre_apply/\"bad.yaml\": "},
      {"../out.yaml", "", "leaves the blueprint directory"},
      {"pipe.yaml", "", "not a regular file"},
  };
  for (const auto& c : cases) {
    Fixture f("hooks:\n  pre_apply: ['" + c.hook + "']\n");
    if (!c.file.empty()) f.tmp.WriteFile("bp/" + c.hook, c.file);
    // A plain blocking open of a FIFO waits for a writer, so the hook has to be refused by its
    // file type; reading it first would hang the test.
    if (c.hook == "pipe.yaml") ASSERT_EQ(::mkfifo(f.tmp.Join("bp/pipe.yaml").c_str(), 0600), 0);
    RunbookHooks rh;
    f.ex.Hooks = rh.runner;
    auto [res, err] = f.ex.Apply(kCtx, f.Load(), {}, {}, {}, "", "");
    ASSERT_TRUE(err) << c.hook;
    EXPECT_NE(err.Message().find(c.fragment), std::string::npos) << err.Message();
    EXPECT_TRUE(f.Runs().empty());
  }
  RunbookHookRunner empty;
  // Without an executor the error comes back before the context is used, whose Manifest pointer is
  // null here.
  EXPECT_EQ(empty.RunHook(kCtx, HookContext{}), ErrHookRunnerRequired);
}

}  // namespace
}  // namespace zeltra::dorozaraz
