/*
 * Runs the bootstrap manager against a recording handler and checks the calls, the events in the
 * history, the final state and the exact error texts. Make builds a manager with a quiet logger
 * and links it back to its Recorder, so the handler can note the state seen during a phase. Seed
 * supplies the configuration, and Events reduces the history to event names. Several tests swap in
 * a checkpointer of their own to start from a saved state or to make loading or saving fail.
 */
#include "internal/selfmgmt/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zeltra::selfmgmt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The manager passes the seed on to the handler without validating it, and Recorder ignores it, so
// these values do not affect the results.
SeedConfig Seed() {
  SeedConfig s;
  s.Mode = "development";
  s.ClusterName = "dev";
  s.NodeRole = "seed";
  s.Storage = {"sqlite", "/var/lib/zeltra.db"};
  s.NATS = {"embedded", {}};
  s.TLSStrategy = "self-signed";
  return s;
}

// Records every call; fails the phase named by fail_phase.
struct Recorder : PhaseHandler {
  std::vector<std::string> calls;
  // Holds a phase name as passed to Do, for example "install"; left empty, it matches no phase and
  // all of them succeed.
  std::string fail_phase;
  // Kept as a field so that a test can check with Is that Run's error still wraps this very error.
  Error phase_err = Error::New("disk on fire");
  Error rollback_err;
  BootstrapState rollback_at;
  // Set by Make once the manager exists. It stays null for a Recorder handed straight to
  // NewBootstrapManager, and then no states are recorded. It does not own the manager, which
  // itself shares ownership of the handler.
  BootstrapManager* mgr = nullptr;
  std::vector<std::string> seen_states;

  Error Do(const std::string& name) {
    calls.push_back(name);
    if (mgr) seen_states.push_back(mgr->State().value);  // outside the machine's lock
    return name == fail_phase ? phase_err : Error();
  }
  Error ApplyDorozarazs(const context::Context&, const SeedConfig&) override { return Do("blueprints"); }
  Error Configure(const context::Context&, const SeedConfig&) override { return Do("configure"); }
  Error Detect(const context::Context&, const SeedConfig&) override { return Do("detect"); }
  Error Install(const context::Context&, const SeedConfig&) override { return Do("install"); }
  Error Validate(const context::Context&, const SeedConfig&) override { return Do("validate"); }
  Error Verify(const context::Context&, const SeedConfig&) override { return Do("verify"); }
  Error Rollback(const context::Context&, const SeedConfig&, const BootstrapState& at) override {
    // Does not go through Do, so a rollback appears in calls but not in seen_states, and
    // fail_phase has no influence on it.
    calls.push_back("rollback");
    rollback_at = at;
    return rollback_err;
  }
};

std::vector<std::string> Events(const BootstrapManager& m) {
  std::vector<std::string> out;
  for (const auto& r : m.History()) out.push_back(r.Event.value);
  return out;
}

const context::Context kCtx;

std::unique_ptr<BootstrapManager> Make(const SeedConfig& seed, std::shared_ptr<Recorder> h,
                                       std::vector<ManagerOption> opts = {}) {
  // Static, because the loggers keep writing to it after Make has returned.
  static std::ostringstream sink;
  // Goes in front of the caller's options, so that a logger given by a test would be applied later
  // and win.
  opts.insert(opts.begin(), WithLogger(std::make_shared<logging::Logger>(
                                logging::NewTextHandler(sink, {logging::Level::Info, nullptr}))));
  auto m = NewBootstrapManager(&seed, h, std::move(opts));
  EXPECT_TRUE(m.ok()) << m.error().Message();
  h->mgr = m->get();
  return std::move(m).value();
}

TEST(Bootstrap, AllPhasesSucceed) {
  SeedConfig seed = Seed();
  auto h = std::make_shared<Recorder>();
  auto m = Make(seed, h);
  EXPECT_FALSE(m->Run(kCtx));
  EXPECT_EQ(m->State().value, "verified");
  EXPECT_THAT(h->calls, ElementsAre("detect", "configure", "validate", "install", "blueprints", "verify"));
  EXPECT_THAT(h->seen_states,
              ElementsAre("detecting", "configuring", "validating", "installing", "applying_blueprints", "verifying"));
  // Six phases with two events each give the twelve records that the second run below must leave
  // unchanged.
  EXPECT_THAT(Events(*m), ElementsAre("start_detect", "detect_done", "start_configure", "configure_done",
                                      "start_validate", "validate_done", "start_install", "install_done",
                                      "start_blueprints", "blueprints_done", "start_verify", "verify_done"));
  // A second run is a no-op.
  h->calls.clear();
  EXPECT_FALSE(m->Run(kCtx));
  EXPECT_TRUE(h->calls.empty());
  EXPECT_EQ(m->History().size(), 12u);
}

// Fails the fourth phase, install, with three outcomes: undone, undo failed, and undo switched
// off. Only the first may leave "failed", since the rollback event is fired after a successful
// undo.
TEST(Bootstrap, FailedPhase) {
  struct Case {
    std::string name;
    Error rollback_err;
    bool auto_rollback;
    std::string want_state;
    // The last events of the history. Three finished phases give six events before start_install,
    // so the full history has nine entries with a rollback and eight without.
    std::vector<std::string> want_tail;
    std::string want_msg;
  };
  const Case cases[] = {
      {"rolled_back", {}, true, "rolled_back", {"start_install", "install_fail", "rollback"},
       "selfmgmt: bootstrap failed at install: disk on fire"},
      {"rollback_fails", Error::New("cannot undo"), true, "failed", {"start_install", "install_fail"},
       "selfmgmt: bootstrap failed at install: disk on fire\nselfmgmt: rollback: cannot undo"},
      {"no_auto_rollback", {}, false, "failed", {"start_install", "install_fail"},
       "selfmgmt: bootstrap failed at install: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedConfig seed = Seed();
    auto h = std::make_shared<Recorder>();
    h->fail_phase = "install";
    h->rollback_err = c.rollback_err;
    auto m = Make(seed, h, {withAutoRollback(c.auto_rollback)});
    Error e = m->Run(kCtx);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want_msg);
    // The sentinel and the handler's error must both be found, also when a rollback error has been
    // joined to them.
    EXPECT_TRUE(e.Is(ErrBootstrapFailed));
    EXPECT_TRUE(e.Is(h->phase_err));
    EXPECT_EQ(m->State().value, c.want_state);
    auto ev = Events(*m);
    std::vector<std::string> tail(ev.end() - static_cast<long>(c.want_tail.size()), ev.end());
    EXPECT_EQ(tail, c.want_tail);
    // The handler gets the phase's transient state, not "failed", though the machine has already
    // moved on by then.
    if (c.auto_rollback) EXPECT_EQ(h->rollback_at.value, "installing");
    EXPECT_EQ(h->calls.back(), c.auto_rollback ? "rollback" : "install");

    // Run again: from "failed" a refused no-op, from "rolled_back" nothing.
    h->calls.clear();
    size_t records = m->History().size();
    // This run first restores the checkpoint written by the last transition, so it meets "failed"
    // or "rolled_back" again. Neither may reach the handler or add a record.
    Error again = m->Run(kCtx);
    if (c.want_state == "failed") {
      EXPECT_EQ(again.Message(), "selfmgmt: bootstrap failed: bootstrap is in failed; rerun is a no-op");
      EXPECT_TRUE(again.Is(ErrBootstrapFailed));
    } else {
      EXPECT_FALSE(again);
    }
    EXPECT_TRUE(h->calls.empty());
    EXPECT_EQ(m->History().size(), records);
  }
}

TEST(Bootstrap, ResumesInTheMiddleOfAPhase) {
  SeedConfig seed = Seed();
  auto cp = statemachine::NewMemoryCheckpointer<BootstrapState, BootstrapEvent>();
  // Imitates a process that stopped during configure: the start event was fired and saved, the
  // done event was not. The history is left empty, so the events seen later come from this run.
  ASSERT_FALSE(cp->Save(kCtx, {BootstrapState("configuring"), {}}));
  auto h = std::make_shared<Recorder>();
  auto m = Make(seed, h, {withCheckpointer(cp)});
  EXPECT_FALSE(m->Run(kCtx));
  // Detect is skipped, while configure is called again because its done event is absent.
  EXPECT_THAT(h->calls, ElementsAre("configure", "validate", "install", "blueprints", "verify"));
  auto ev = Events(*m);
  ASSERT_FALSE(ev.empty());
  // The machine is already in "configuring", so start_configure is not fired a second time.
  EXPECT_EQ(ev.front(), "configure_done");
  // The checkpoint follows every transition.
  auto saved = cp->Load(kCtx);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->snapshot.State.value, "verified");
  // One event for configure and two for each of the four later phases make nine, and the saved
  // history must hold them all.
  EXPECT_EQ(saved->snapshot.History.size(), ev.size());

  // A manager restored from that checkpoint has nothing left to do.
  auto h2 = std::make_shared<Recorder>();
  auto m2 = Make(seed, h2, {withCheckpointer(cp)});
  EXPECT_FALSE(m2->Run(kCtx));
  EXPECT_TRUE(h2->calls.empty());
}

// Covers two ways a restore can stop a run: the store returns an error, or it returns a state the
// machine does not know.
TEST(Bootstrap, RestoreFailuresAndUnknownStates) {
  struct Broken : BootstrapCheckpointer {
    Result<Loaded> Load(const context::Context&) override { return Error::New("store offline"); }
    Error Save(const context::Context&, const statemachine::Snapshot<BootstrapState, BootstrapEvent>&) override {
      return {};
    }
  };
  SeedConfig seed = Seed();
  auto m = Make(seed, std::make_shared<Recorder>(), {withCheckpointer(std::make_shared<Broken>())});
  EXPECT_EQ(m->Run(kCtx).Message(), "selfmgmt: restore checkpoint: store offline");

  auto cp = statemachine::NewMemoryCheckpointer<BootstrapState, BootstrapEvent>();
  // "sideways" occurs in no transition. The restore itself refuses it, so Run's own message about
  // an unhandled state is not reached.
  ASSERT_FALSE(cp->Save(kCtx, {BootstrapState("sideways"), {}}));
  auto m2 = Make(seed, std::make_shared<Recorder>(), {withCheckpointer(cp)});
  Error e = m2->Run(kCtx);
  EXPECT_EQ(e.Message(), "selfmgmt: restore checkpoint: statemachine: state not known to machine: sideways");
}

TEST(Bootstrap, CheckpointFailureStopsAfterTheTransition) {
  struct FailingSave : BootstrapCheckpointer {
    // An empty Loaded lets the run begin at "not_started", so the first save, after start_detect,
    // is the first thing to fail.
    Result<Loaded> Load(const context::Context&) override { return Loaded{}; }
    Error Save(const context::Context&, const statemachine::Snapshot<BootstrapState, BootstrapEvent>&) override {
      return Error::New("read-only");
    }
  };
  SeedConfig seed = Seed();
  auto h = std::make_shared<Recorder>();
  auto m = Make(seed, h, {withCheckpointer(std::make_shared<FailingSave>())});
  EXPECT_EQ(m->Run(kCtx).Message(), "selfmgmt: checkpoint after start_detect: read-only");
  // The transition is not taken back when its save fails, and the run ends before the handler is
  // called.
  EXPECT_EQ(m->State().value, "detecting");
  EXPECT_TRUE(h->calls.empty());
}

TEST(Bootstrap, Constructor) {
  SeedConfig seed = Seed();
  // With both arguments null the seed is reported, as it is checked first.
  auto r = NewBootstrapManager(nullptr, nullptr);
  EXPECT_EQ(r.error().Message(), "selfmgmt: NewBootstrapManager: seed must not be nil");
  r = NewBootstrapManager(&seed, nullptr);
  EXPECT_EQ(r.error().Message(), "selfmgmt: NewBootstrapManager: handler must not be nil");
  // A null logger is ignored and the default kept, so construction succeeds.
  r = NewBootstrapManager(&seed, std::make_shared<Recorder>(), {WithLogger(nullptr)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->State().value, "not_started");
  EXPECT_TRUE(BootstrapState("verified").IsTerminal());
  EXPECT_TRUE(BootstrapState("rolled_back").IsTerminal());
  EXPECT_FALSE(BootstrapState("failed").IsTerminal());
}

// Runs the same bootstrap at two log levels: the phase message must carry the transient state at
// debug, and a successful run must print nothing at info.
TEST(Bootstrap, PhaseStartingOnlyAtDebug) {
  SeedConfig seed = Seed();
  for (auto level : {logging::Level::Debug, logging::Level::Info}) {
    std::ostringstream out;
    auto logger = std::make_shared<logging::Logger>(logging::NewTextHandler(out, {level, nullptr}));
    auto m = NewBootstrapManager(&seed, std::make_shared<Recorder>(), {WithLogger(logger)});
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE((*m)->Run(kCtx));
    if (level == logging::Level::Debug) {
      EXPECT_THAT(out.str(), HasSubstr("msg=\"selfmgmt: phase starting\" phase=detect state=detecting"));
      EXPECT_THAT(out.str(), HasSubstr("phase=verify state=verifying"));
    } else {
      EXPECT_EQ(out.str(), "");
    }
  }
}

}  // namespace
}  // namespace zeltra::selfmgmt
