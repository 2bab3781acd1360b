/*
 * Exercises saga runs against fake modules and an in-memory run history. A typical test records
 * past runs, scripts a later declaration to fail, and then reads from the World's call list which
 * declarations were applied a second time. The last tests cover the history store's filtering and
 * the decoder of recorded declarations by themselves.
 */
#include "internal/statemgmt/saga.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/fake_module_test.h"

namespace zeltra::statemgmt {
namespace {

using testing::FakeDecl;
using testing::RecordingObserver;
using testing::Script;
using testing::World;

// A fixed base plus a small offset, so the offset alone orders the runs: At(2) is one second after
// At(1).
std::chrono::system_clock::time_point At(int seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + seconds));
}

// The defaults match the fixture's agent and the status the lookup asks for, so a test names just
// the field that should rule a run out.
StateRunRecord PastRun(std::string id, int at, std::string json, std::string agent = "agent-1",
                   std::string cluster = "c1", std::string status = "completed") {
  StateRunRecord r;
  r.id = std::move(id);
  r.started_at = At(at);
  r.declarations_json = std::move(json);
  r.agent_id = std::move(agent);
  r.cluster_id = std::move(cluster);
  r.status = std::move(status);
  return r;
}

// A list with one declaration, with the ID "fake:" plus the name. The marker tells which recording
// was applied, and the requisite is there so that a test can see it being removed.
std::string DeclJSON(const std::string& name, const std::string& marker) {
  return "[{\"ID\":\"fake:" + name + "\",\"Module\":\"fake\",\"State\":\"present\",\"Name\":\"" + name +
         "\",\"Params\":{\"marker\":\"" + marker + "\",\"require\":[{\"fake\":\"z\"}]}}]";
}

// `history` and config.history are the same store, so runs added by a test are seen by the saga.
// The cluster ID stays empty, which turns cluster matching off unless a test sets it.
class SagaTest : public ::testing::Test {
 protected:
  SagaTest() : world(std::make_shared<World>()), observer(std::make_shared<RecordingObserver>()) {
    runner.registry = testing::FakeRegistry(world);
    runner.observer = observer;
    history = std::make_shared<MemoryHistoryStore>();
    config.history = history;
    config.agent_id = "agent-1";
  }
  std::shared_ptr<World> world;
  std::shared_ptr<RecordingObserver> observer;
  std::shared_ptr<MemoryHistoryStore> history;
  SagaConfig config;
  Runner runner;
  context::Context ctx;
};

// The missing store is refused before a report exists, hence the null report.
TEST_F(SagaTest, RequiresHistory) {
  auto r = runner.RunSaga(ctx, {FakeDecl("a")}, SagaConfig{});
  EXPECT_EQ(r.report, nullptr);
  EXPECT_EQ(r.error.Message(), "statemgmt: RunSaga requires SagaConfig.History");
}

TEST_F(SagaTest, EmptyList) {
  auto r = runner.RunSaga(ctx, {}, config);
  ASSERT_TRUE(r.report);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.report->total, 0);
}

// Each declaration is looked up separately: b is found in "newer", while a is not there and is
// found in "old". c fails, so b and then a are applied again, and d is never started.
TEST_F(SagaTest, FailureRollsBackChangedDeclarationsInReverse) {
  history->Add(PastRun("old", 1, DeclJSON("a", "a-old") ));
  history->Add(PastRun("newer", 2, DeclJSON("b", "b-prev")));
  world->scripts = {{"c", Script{.apply_error = Error::New("boom")}}};
  auto r = runner.RunSaga(ctx, {FakeDecl("a"), FakeDecl("b"), FakeDecl("c"), FakeDecl("d")}, config);
  EXPECT_EQ(r.error.Message(), "apply: boom");
  ASSERT_EQ(r.report->total, 4);
  // The forward part calls Check, Apply and Test; the last two entries are the rollbacks, which
  // consist of Apply alone.
  EXPECT_EQ(world->calls, (std::vector<std::string>{"Check a", "Apply a", "Test a", "Check b", "Apply b", "Test b",
                                                    "Check c", "Apply c", "Apply b", "Apply a"}));
  // The rollbacks applied the recorded forms, without their requisites.
  EXPECT_EQ(world->seen_params.back(), (std::vector<std::string>{"marker"}));
  const auto& res = r.report->results;
  EXPECT_TRUE(res[0].compensated);
  EXPECT_TRUE(res[1].compensated);
  EXPECT_FALSE(res[2].compensated);
  EXPECT_EQ(res[2].outcome, Outcome::Failed);
  EXPECT_EQ(res[3].outcome, Outcome::Skipped);
  EXPECT_EQ(res[3].error.Message(), "apply: boom");
  // Being rolled back does not take a and b out of the changed count.
  EXPECT_EQ(r.report->changed, 2);
  EXPECT_EQ(r.report->failed, 1);
  EXPECT_EQ(r.report->skipped, 1);
  EXPECT_EQ(observer->events.back(), "Skip fake:d (apply: boom)");
}

// a matches at its check and so is unchanged. Although the history holds an older form of it, the
// failure of b must not cause an Apply of a.
TEST_F(SagaTest, OnlyChangedDeclarationsAreRolledBack) {
  history->Add(PastRun("r", 1, DeclJSON("a", "old")));
  world->scripts = {{"a", Script{.matches = true}}, {"b", Script{.test_value = false}}};
  auto r = runner.RunSaga(ctx, {FakeDecl("a"), FakeDecl("b")}, config);
  EXPECT_EQ(r.error.Message(), "post-apply Test returned false");
  EXPECT_FALSE(r.report->results[0].compensated);
  EXPECT_EQ(r.report->results[0].compensate_note, "not rolled back: unchanged by this run");
  EXPECT_EQ(std::count(world->calls.begin(), world->calls.end(), "Apply a"), 0);
}

// The history holds the same declaration ID for another host. Without an agent ID that form must
// not be used, so the single "Apply a" is the forward one.
TEST_F(SagaTest, EmptyAgentIdLooksUpNothing) {
  history->Add(PastRun("other-host", 1, DeclJSON("a", "theirs"), "agent-9"));
  config.agent_id.clear();
  world->scripts = {{"b", Script{.apply_error = Error::New("x")}}};
  auto r = runner.RunSaga(ctx, {FakeDecl("a"), FakeDecl("b")}, config);
  EXPECT_EQ(r.error.Message(), "apply: x");
  EXPECT_FALSE(r.report->results[0].compensated);
  EXPECT_NE(r.report->results[0].compensate_note.find("no agent ID"), std::string::npos);
  EXPECT_EQ(std::count(world->calls.begin(), world->calls.end(), "Apply a"), 1);
}

// Read from the newest run back: 6 belongs to another agent, 5 failed, 4 is of another cluster, 3
// cannot be decoded and 2 is taken, so 1 is never reached.
TEST_F(SagaTest, PriorStateSelection) {
  // Newest completed run of this agent and cluster wins; broken JSON and
  // other clusters are passed over.
  history->Add(PastRun("oldest", 1, DeclJSON("a", "oldest")));
  history->Add(PastRun("wanted", 2, DeclJSON("a", "wanted")));
  history->Add(PastRun("broken", 3, "{not json"));
  history->Add(PastRun("other-cluster", 4, DeclJSON("a", "other"), "agent-1", "c2"));
  history->Add(PastRun("failed", 5, DeclJSON("a", "failed-run"), "agent-1", "c1", "failed"));
  history->Add(PastRun("other-agent", 6, DeclJSON("a", "agent-2"), "agent-2"));
  config.cluster_id = "c1";

  // Keeps the marker of the last declaration applied that has one, in a string shared with the
  // test because the registry makes the module instances.
  struct Spy final : public Module {
    std::shared_ptr<std::string> marker;
    explicit Spy(std::shared_ptr<std::string> m) : marker(std::move(m)) {}
    ApplyReply Apply(const context::Context&, const Declaration* d) override {
      if (auto it = d->params.find("marker"); it != d->params.end()) *marker = it->second.as_string();
      // This reply has to count as a change, since an unchanged declaration would not be rolled
      // back.
      return {StateResult{true, true, "", "applied", {}}, {}};
    }
    CheckReply Check(const context::Context&, const Declaration*) override { return {ModuleCheckResult{}, {}}; }
    std::string Name() const override { return "fake"; }
    Result<bool> Test(const context::Context&, const Declaration*) override { return true; }
    std::vector<std::string> ValidStates() const override { return {"present"}; }
  };
  auto marker = std::make_shared<std::string>();
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->Register("fake", [marker] { return std::make_unique<Spy>(marker); }));
  ASSERT_FALSE(reg->Register("bad", [] { return std::unique_ptr<Module>(); }));
  runner.registry = reg;
  // No module is registered as "missing", so x fails at its lookup and thereby triggers the
  // rollback of a.
  auto r = runner.RunSaga(ctx, {FakeDecl("a"), FakeDecl("x", "missing")}, config);
  EXPECT_EQ(*marker, "wanted");
  EXPECT_TRUE(r.report->results[0].compensated);
  EXPECT_FALSE(r.report->results[0].compensate_error);
}

// With an empty history the rollback counts as done and without error, but nothing is applied: the
// one "Apply a" is from the run itself.
TEST_F(SagaTest, NeverRecordedIsRolledBackWithoutHostChange) {
  world->scripts = {{"b", Script{.apply_error = Error::New("x")}}};
  auto r = runner.RunSaga(ctx, {FakeDecl("a"), FakeDecl("b")}, config);
  EXPECT_EQ(r.error.Message(), "apply: x");
  EXPECT_TRUE(r.report->results[0].compensated);
  EXPECT_FALSE(r.report->results[0].compensate_error);
  EXPECT_EQ(std::count(world->calls.begin(), world->calls.end(), "Apply a"), 1);
}

// Two rollbacks fail for different reasons: the recorded form of a names a module that is not
// registered, and b's second apply returns an error. The failure of b must not keep a from being
// tried.
TEST_F(SagaTest, CompensationFailuresAreJoined) {
  // The first item has no State, which the decoder accepts, so the lookup of the module is what
  // fails.
  history->Add(PastRun("r", 1,
                   "[{\"ID\":\"fake:a\",\"Module\":\"gone\",\"Name\":\"a\"},"
                   "{\"ID\":\"fake:b\",\"Module\":\"fake\",\"Name\":\"b\",\"State\":\"present\"}]"));
  world->scripts = {{"c", Script{.apply_error = Error::New("boom")}}};
  // The rollback of b fails in its apply: scripts are by name, so make b's
  // second apply fail by changing its script once the run has applied it.
  class FailSecond final : public RunObserver {
   public:
    explicit FailSecond(std::shared_ptr<World> w) : w_(std::move(w)) {}
    void Done(const context::Context&, const DeclarationResult& r) override {
      // Done for c comes after b was applied and before any rollback, so the changed script hits
      // the second apply of b and not the first.
      if (r.decl_id == "fake:c") w_->scripts["b"].apply_error = Error::New("no space");
    }
   private:
    std::shared_ptr<World> w_;
  };
  runner.observer = std::make_shared<FailSecond>(world);
  auto r = runner.RunSaga(ctx, {FakeDecl("a"), FakeDecl("b"), FakeDecl("c")}, config);
  ASSERT_TRUE(r.error);
  // The failed action comes first, followed by the rollback errors in the order they were tried,
  // last step first. The prefix with the declaration ID is found in the run's error alone; the
  // result holds its error without it.
  EXPECT_EQ(r.error.Message(),
            "apply: boom\n"
            "compensate \"fake:b\": rollback apply: no space\n"
            "compensate \"fake:a\": rollback module \"gone\": statemgmt: module not found: \"gone\"");
  EXPECT_EQ(r.report->results[1].compensate_error.Message(), "rollback apply: no space");
  EXPECT_TRUE(r.report->results[0].compensate_error.Is(ErrModuleNotFound));
  // The declarations keep their outcomes.
  EXPECT_EQ(r.report->results[0].outcome, Outcome::Changed);
}

// The store checks the filter it is given before it fails, so this test also fixes how the lookup
// asks: completed runs of this agent, newest first, at most 200.
TEST_F(SagaTest, HistoryErrorIsALookupFailure) {
  class Broken final : public StateHistoryStore {
   public:
    Result<std::vector<StateRunPtr>> ListStateRuns(const context::Context&, const StateRunFilter& f) override {
      EXPECT_EQ(f.agent_id, "agent-1");
      EXPECT_EQ(f.status, "completed");
      EXPECT_EQ(f.limit, 200);
      EXPECT_EQ(f.sort_column, "started_at");
      EXPECT_TRUE(f.sort_desc);
      return Error::New("state: ListStateRuns: db closed");
    }
  };
  config.history = std::make_shared<Broken>();
  world->scripts = {{"b", Script{.apply_error = Error::New("x")}}};
  auto r = runner.RunSaga(ctx, {FakeDecl("a"), FakeDecl("b")}, config);
  // A failing store leaves the rollback undone and is reported beside the error that started it,
  // not in its place.
  EXPECT_EQ(r.error.Message(), "apply: x\ncompensate \"fake:a\": lookup prior state: state: ListStateRuns: db closed");
}

// The cancellation comes once a is done, so a is changed, b is skipped, and a still has to be
// rolled back.
TEST_F(SagaTest, CancelledRunStillCompensates) {
  history->Add(PastRun("r", 1, DeclJSON("a", "old")));
  auto [c, cancel] = context::WithCancel(ctx);
  class CancelAfterA final : public RunObserver {
   public:
    explicit CancelAfterA(context::CancelFunc f) : f_(std::move(f)) {}
    // Runs inside the saga, between the end of a and the start of b.
    void Done(const context::Context&, const DeclarationResult&) override { f_(); }
   private:
    context::CancelFunc f_;
  };
  runner.observer = std::make_shared<CancelAfterA>(cancel);
  auto r = runner.RunSaga(c, {FakeDecl("a"), FakeDecl("b")}, config);
  EXPECT_TRUE(r.error.Is(context::Canceled));
  EXPECT_TRUE(r.report->results[0].compensated);
  EXPECT_EQ(r.report->results[1].outcome, Outcome::Skipped);
  EXPECT_EQ(world->calls.back(), "Apply a");
  // The rollback ran under a context that the cancellation did not end.
  EXPECT_FALSE(world->contexts.back().Done());
}

// Odd numbers go to agent "x" and even ones to "y", which leaves r0, r2 and r4 for the filter.
TEST(MemoryHistoryStore, FilterSortAndLimit) {
  MemoryHistoryStore s;
  for (int i = 0; i < 5; ++i) s.Add(PastRun("r" + std::to_string(i), i, "", i % 2 ? "x" : "y"));
  context::Context ctx;
  StateRunFilter f;
  f.agent_id = "y";
  auto all = s.ListStateRuns(ctx, f);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]->id, "r4");  // started_at descending by default
  // Of three IDs the one at offset 1 is r2 in either sort direction, so this checks column, limit
  // and offset without depending on the default direction.
  f.sort_column = "id";
  f.limit = 1;
  f.offset = 1;
  EXPECT_EQ((*s.ListStateRuns(ctx, f))[0]->id, "r2");
  // An unknown column is an error that lists the permitted ones, rather than being ignored.
  f.sort_column = "nope";
  EXPECT_EQ(s.ListStateRuns(ctx, f).error().Message(),
            "state: sort column \"nope\" not allowed; allowed: [id mode status agent_id started_at ended_at]");
}

// A null Params and a missing State are accepted. Refused are a top level that is no list, an item
// that is no object, a number as ID and a list as Params.
TEST(DecodeDeclarationsJSON, Shapes) {
  auto ok = DecodeDeclarationsJSON("[{\"ID\":\"f:a\",\"Module\":\"f\",\"Name\":\"a\",\"Params\":null}]");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0]->id, "f:a");
  EXPECT_FALSE(DecodeDeclarationsJSON("{}").ok());
  EXPECT_FALSE(DecodeDeclarationsJSON("[1]").ok());
  EXPECT_FALSE(DecodeDeclarationsJSON("[{\"ID\":3}]").ok());
  EXPECT_FALSE(DecodeDeclarationsJSON("[{\"Params\":[]}]").ok());
}

}  // namespace
}  // namespace zeltra::statemgmt
