/*
 * Exercises the rollback engine with an in-memory store, a scripted executor and a fixed verifier,
 * all without outside services. The fixture joins them to an engine whose clock and ids are
 * counters, so times and ids can be compared exactly. Tests then follow records through approval,
 * rejection, execution and verification, and look at the returned record, the stored one and the
 * sequence of saved states. Store failures are injected by save count, which makes it possible to
 * stop a rollback at a chosen step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/gitops/rollback/executors.h"
#include "internal/gitops/rollback/rollback.h"

namespace zeltra::gitops::rollback {
namespace {

using ::testing::ElementsAre;

// Keeps copies of every save, so the test can see each intermediate state.
class MemoryStore final : public RollbackStore {
 public:
  // Returns a copy, so changes the engine makes to a loaded record reach the store only through
  // Save.
  errors::Result<std::optional<Rollback>> Get(const context::Context&, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = rows.find(id);
    if (it == rows.end()) return std::optional<Rollback>();
    return std::optional<Rollback>(it->second);
  }
  errors::Result<std::vector<Rollback>> List(const context::Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Rollback> out;
    // The map sorts by id; `order` keeps the sequence in which records were first saved.
    for (const auto& id : order) out.push_back(rows[id]);
    return out;
  }
  Error Save(const context::Context&, const Rollback& rb) override {
    std::lock_guard<std::mutex> lock(mu);
    // `saves` counts successful saves only, so failAfter = 2 lets two through and refuses the
    // third and later ones. A refused save changes nothing in the store.
    if (failAfter >= 0 && static_cast<int>(saves.size()) >= failAfter) return Error::New("disk full");
    // Tested before the row is written, because afterwards the id would be present and a new
    // record would not get its place in `order`.
    if (!rows.count(rb.ID)) order.push_back(rb.ID);
    rows[rb.ID] = rb;
    saves.push_back(rb.State);
    return {};
  }
  std::mutex mu;
  std::map<std::string, Rollback> rows;
  std::vector<std::string> order;
  // The state at each successful save, over all records, oldest first.
  std::vector<std::string> saves;
  // Negative means that saves do not fail.
  int failAfter = -1;
};

// An executor scripted by its config: "outcome" is ok, fail-error or
// fail-message; it resolves its target like the real ones.
class Scripted final : public Executor {
 public:
  Result Execute(const context::Context& ctx, const Config& config, const Request& req) override {
    const auto start = context::Clock::now();
    // Noted before the target is resolved, so calls that fail on the strategy are counted too.
    calls.push_back(config);
    auto target = resolveTarget(ctx, *this, config, req);
    if (!target.ok()) return failf(start, target.error(), "scripted: resolve target: " + target.error().Message());
    std::string outcome = config.count("outcome") ? config.at("outcome").as_string() : "ok";
    // This outcome has both an error and a message, the next only a message; the engine picks the
    // record's text differently for the two.
    if (outcome == "fail-error") return failf(start, Error::New("boom"), "scripted: exploded");
    if (outcome == "fail-message") return failf(start, Error(), "scripted: no luck");
    Result r;
    r.Success = true;
    r.Message = "done";
    r.FromRevision = "r2";
    // Shows which way the target was resolved: "r1" for previous, "good" for last known good, or
    // the request's own revision.
    r.ToRevision = *target;
    return r;
  }
  errors::Result<std::string> GetLastKnownGood(const context::Context&, const Config&, const Request&) override {
    return std::string("good");
  }
  errors::Result<std::string> GetPreviousRevision(const context::Context&, const Config&, const Request&) override {
    return std::string("r1");
  }
  std::string Type() const override { return "scripted"; }
  // The config of each Execute call in order; empty proves that the executor was not run.
  std::vector<Config> calls;
};

// Answers with the given error if there is one and otherwise with `pass`, so `pass` has no effect
// beside an error.
class FixedVerifier final : public PostVerifier {
 public:
  FixedVerifier(bool pass, Error err) : pass_(pass), err_(std::move(err)) {}
  errors::Result<bool> Verify(const context::Context&, const Rollback&) override {
    if (err_) return err_;
    return pass_;
  }

 private:
  bool pass_;
  Error err_;
};

// The clock and id functions hold a pointer to the fixture, so it must stay in place and outlive
// use of the engine.
struct Fixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Scripted> executor = std::make_shared<Scripted>();
  std::unique_ptr<Engine> engine;
  int ticks = 0;
  int ids = 0;

  explicit Fixture(std::shared_ptr<PostVerifier> pv = nullptr) {
    EngineOptions o;
    o.PostVerifier = std::move(pv);
    // Each reading is one second later than the last. The zone is two hours ahead, so noon shows
    // as 14:00:00+02:00 and the next reading as 14:00:01+02:00.
    o.Clock = [this] { return timeutil::Time::Date(2024, 5, 1, 12, 0, ticks++).In(std::chrono::hours(2)); };
    o.NewID = [this] { return "id-" + std::to_string(++ids); };
    engine = NewEngine(store, std::move(o));
    // An empty Error converts to false, so this expects the registration to succeed.
    EXPECT_FALSE(engine->RegisterExecutor(executor));
  }
};

// Writes each transition as from-event->to, for example "pending-approve->approved", so a whole
// history fits one matcher.
std::vector<std::string> Events(const Rollback& rb) {
  std::vector<std::string> out;
  for (const auto& t : rb.Transitions) out.push_back(t.From + "-" + t.Event + "->" + t.To);
  return out;
}

// Makes the config that scripts the executor. Within this namespace the name hides the engine's
// Outcome type, which is why the tests hold results with auto.
Config Outcome(std::string o) { return Config{{"outcome", value::Value(std::move(o))}}; }

TEST(RollbackEngine, UnknownKindMakesNoRecord) {
  Fixture f;
  auto out = f.engine->Execute(context::Context(), "ftp", {}, "web", "previous", "", "", false);
  EXPECT_FALSE(out.Record);
  EXPECT_TRUE(out.Err.Is(ErrUnknownExecutorType));
  EXPECT_EQ(out.Err.Message(), "rollback: unknown executor type: \"ftp\"");
  // The type is checked before the first save, so the store has seen nothing.
  EXPECT_TRUE(f.store->saves.empty());
}

// Runs each strategy and each kind of failure without an approval step. A failed rollback still
// returns no error, since the failure belongs to the record.
TEST(RollbackEngine, WithoutApprovalRunsThrough) {
  struct Case {
    std::string name;
    Config config;
    std::string strategy, revision;
    std::string state;
    std::string error;
    std::string to;
  };
  for (const Case& c : {
           Case{"works", {}, "previous", "", "completed", "", "r1"},
           Case{"last known good", {}, "last-known-good", "", "completed", "", "good"},
           Case{"specific", {}, "specific", "abc", "completed", "", "abc"},
           Case{"failure with an error keeps the error's text", Outcome("fail-error"), "previous", "", "failed", "boom",
                ""},
           Case{"failure with only a message", Outcome("fail-message"), "previous", "", "failed", "scripted: no luck",
                ""},
           Case{"specific without a revision", {}, "specific", "", "failed",
                "rollback: invalid executor config: strategy=specific requires a revision", ""},
           Case{"a strategy outside the three reaches the executor", {}, "newest", "", "failed",
                "rollback: invalid executor config: unknown strategy \"newest\"", ""},
       }) {
    Fixture f;
    auto out = f.engine->Execute(context::Context(), "scripted", c.config, "web", c.strategy, c.revision, "", false);
    ASSERT_FALSE(out.Err) << c.name << ": " << out.Err.Message();
    ASSERT_TRUE(out.Record) << c.name;
    const Rollback& rb = *out.Record;
    EXPECT_EQ(rb.ID, "id-1");
    EXPECT_EQ(rb.State, c.state) << c.name;
    EXPECT_EQ(rb.Error, c.error) << c.name;
    EXPECT_EQ(rb.ToRevision, c.to) << c.name;
    // Approval was automatic, so nobody is named as approver.
    EXPECT_EQ(rb.Approver, "");
    std::string last = c.state == "completed" ? "in_progress-complete->completed" : "in_progress-fail->failed";
    EXPECT_THAT(Events(rb), ElementsAre("pending-approve->approved", "approved-start->in_progress", last)) << c.name;
    // Saved when made and after each transition.
    EXPECT_THAT(f.store->saves, ElementsAre("pending", "approved", "in_progress", c.state)) << c.name;
    ASSERT_TRUE(rb.Result);
    EXPECT_EQ(rb.Result->Success, c.state == "completed");
    // Times come from the engine's clock, in its zone.
    EXPECT_EQ(rb.CreatedAt.FormatRFC3339(), "2024-05-01T14:00:00+02:00");
    // The clock is read once for creation and once per transition: 0 when made, 1 approve, 2
    // start, 3 for the last, hence second 03.
    EXPECT_EQ(rb.Transitions.back().At.FormatRFC3339(), "2024-05-01T14:00:03+02:00");
    EXPECT_EQ(rb.UpdatedAt, rb.Transitions.back().At);
  }
}

// A rollback that needs approval must not touch the executor until it is approved, and must then
// run from the record in the store.
TEST(RollbackEngine, ApprovalWaitsThenRunsWithTheStoredConfig) {
  Fixture f;
  Config cfg{{"repo_url", value::Value("http://127.0.0.1/r.git")}, {"auth_token", value::Value("s3cret")}};
  auto out = f.engine->Execute(context::Context(), "scripted", cfg, "web", "previous", "", "bad deploy", true);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Record->State, "pending");
  EXPECT_TRUE(out.Record->Transitions.empty());
  EXPECT_TRUE(f.executor->calls.empty());

  auto approved = f.engine->ApproveRollback(context::Context(), "id-1", "alice");
  ASSERT_FALSE(approved.Err) << approved.Err.Message();
  EXPECT_EQ(approved.Record->State, "completed");
  EXPECT_EQ(approved.Record->Approver, "alice");
  EXPECT_EQ(approved.Record->Reason, "bad deploy");
  ASSERT_EQ(f.executor->calls.size(), 1u);
  // ApproveRollback is given no config, so this value can only have come from the saved record.
  EXPECT_EQ(f.executor->calls[0].at("auth_token").as_string(), "s3cret");
  auto stored = f.engine->GetRollback(context::Context(), "id-1");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->State, "completed");

  // Approving again is a refused transition; the stored record stays.
  auto again = f.engine->ApproveRollback(context::Context(), "id-1", "bob");
  EXPECT_TRUE(again.Err.Is(ErrInvalidStateTransition));
  EXPECT_EQ(again.Err.Message(), "rollback: invalid state transition: state=completed event=approve");
  // The second approver was put on a loaded copy; the refused transition returned before saving,
  // so the first name remains.
  EXPECT_EQ((*f.engine->GetRollback(context::Context(), "id-1"))->Approver, "alice");
}

// Rejection ends a rollback: neither a second rejection nor a later approval moves it, and the
// executor is not run at any point.
TEST(RollbackEngine, Rejection) {
  Fixture f;
  (void)f.engine->Execute(context::Context(), "scripted", {}, "web", "previous", "", "", true);
  auto rejected = f.engine->RejectRollback(context::Context(), "id-1", "carol", "not now");
  ASSERT_FALSE(rejected.Err);
  EXPECT_EQ(rejected.Record->State, "rejected");
  EXPECT_EQ(rejected.Record->Error, "rejected: not now");
  EXPECT_EQ(rejected.Record->Approver, "carol");
  EXPECT_THAT(Events(*rejected.Record), ElementsAre("pending-reject->rejected"));
  EXPECT_TRUE(IsTerminal(rejected.Record->State));

  auto twice = f.engine->RejectRollback(context::Context(), "id-1", "carol", "");
  // A refused transition still returns the record, unlike an unknown id, which returns only the
  // error.
  ASSERT_TRUE(twice.Record);
  EXPECT_EQ(twice.Err.Message(), "rollback: invalid state transition: state=rejected event=reject");

  auto approve = f.engine->ApproveRollback(context::Context(), "id-1", "dave");
  EXPECT_TRUE(approve.Err.Is(ErrInvalidStateTransition));
  EXPECT_TRUE(f.executor->calls.empty());

  // Both calls load the record first, so they fail the same way for an id the store lacks.
  for (auto out : {f.engine->ApproveRollback(context::Context(), "nope", "x"),
                   f.engine->RejectRollback(context::Context(), "nope", "x", "y")}) {
    EXPECT_FALSE(out.Record);
    EXPECT_TRUE(out.Err.Is(ErrNotFound));
    EXPECT_EQ(out.Err.Message(), "rollback: not found: nope");
  }
}

// Covers a verifier that passes, one that says no and one that fails itself. The last two end in
// the same state and differ in the error text.
TEST(RollbackEngine, PostVerification) {
  struct Case {
    bool pass;
    Error err;
    std::string state, error;
  };
  for (const Case& c : {Case{true, Error(), "verified", ""}, Case{false, Error(), "verification_failed", ""},
                        Case{true, Error::New("probe down"), "verification_failed", "verification error: probe down"}}) {
    Fixture f(std::make_shared<FixedVerifier>(c.pass, c.err));
    auto out = f.engine->Execute(context::Context(), "scripted", {}, "web", "previous", "", "", false);
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Record->State, c.state);
    EXPECT_EQ(out.Record->Error, c.error);
    // Approve, start, complete, verify and the verdict make five, which puts "verify" at index 3.
    EXPECT_EQ(out.Record->Transitions.size(), 5u);
    EXPECT_EQ(out.Record->Transitions[3].Event, "verify");
  }
}

// Stops the store at three different saves, because what the caller gets back depends on which one
// fails.
TEST(RollbackEngine, StoreFailures) {
  Fixture first;
  // Even the pending record cannot be saved, so there is no record to return and nothing runs.
  first.store->failAfter = 0;
  auto out = first.engine->Execute(context::Context(), "scripted", {}, "web", "previous", "", "", false);
  EXPECT_FALSE(out.Record);
  EXPECT_EQ(out.Err.Message(), "disk full");
  EXPECT_TRUE(first.executor->calls.empty());

  // A failure while driving ends the drive: the record is returned in its
  // new state, without an error.
  Fixture later;
  // The pending and approved saves succeed and the third fails, which is before the executor would
  // be called.
  later.store->failAfter = 2;  // the save after "start"
  out = later.engine->Execute(context::Context(), "scripted", {}, "web", "previous", "", "", false);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Record->State, "in_progress");
  EXPECT_TRUE(later.executor->calls.empty());

  // The approval's own save failing is an error with the record.
  Fixture approve;
  // Only the pending save succeeds.
  approve.store->failAfter = 1;
  out = approve.engine->Execute(context::Context(), "scripted", {}, "web", "previous", "", "", false);
  EXPECT_EQ(out.Err.Message(), "disk full");
  ASSERT_TRUE(out.Record);
  // The returned copy already has the new state, while the last state saved in the store is
  // pending.
  EXPECT_EQ(out.Record->State, "approved");
}

// Names are matched exactly: a capital letter or underscores in place of hyphens make a strategy
// invalid.
TEST(RollbackModel, StatesAndStrategies) {
  for (std::string s : {"failed", "rejected", "verified", "verification_failed"}) EXPECT_TRUE(IsTerminal(s)) << s;
  for (std::string s : {"pending", "approved", "in_progress", "completed", "verifying"}) {
    EXPECT_FALSE(IsTerminal(s)) << s;
  }
  for (std::string s : {"previous", "specific", "last-known-good"}) EXPECT_TRUE(Valid(s)) << s;
  for (std::string s : {"Previous", "", "last_known_good", "latest"}) EXPECT_FALSE(Valid(s)) << s;
}

TEST(RollbackRegistry, RegisterAndLookup) {
  Registry reg;
  EXPECT_EQ(reg.Register(nullptr).Message(), "rollback: nil executor");
  // The smallest executor that can be built with an empty type; the registry refuses it before its
  // other methods matter.
  class Nameless final : public Executor {
   public:
    Result Execute(const context::Context&, const Config&, const Request&) override { return {}; }
    errors::Result<std::string> GetLastKnownGood(const context::Context&, const Config&, const Request&) override {
      return std::string();
    }
    errors::Result<std::string> GetPreviousRevision(const context::Context&, const Config&, const Request&) override {
      return std::string();
    }
    std::string Type() const override { return ""; }
  };
  EXPECT_EQ(reg.Register(std::make_shared<Nameless>()).Message(), "rollback: executor reports empty type");
  auto a = std::make_shared<GitRevertExecutor>();
  auto b = std::make_shared<GitRevertExecutor>();
  EXPECT_FALSE(reg.Register(a));
  EXPECT_FALSE(reg.Register(b));
  // Both executors report "git", and the one registered last is found.
  EXPECT_EQ(reg.Lookup("git").first, b);
  EXPECT_FALSE(reg.Lookup("k8s").second);
}

}  // namespace
}  // namespace zeltra::gitops::rollback
