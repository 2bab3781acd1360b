/*
 * Checks a string-keyed state machine from declaration to restore: what firing an event changes,
 * what a rejected event leaves alone, in which order guards and hooks run, and how snapshots move
 * through a checkpointer. Most checks are lambdas in one table that a single parameterized test
 * runs by name, and each lambda makes its own builder, so the cases can run in any order. Separate
 * tests cover a failing checkpointer, firing from several threads and the process exit of
 * MustBuild. Many expectations compare the full message text, so rewording an error in the machine
 * breaks them.
 */
#include "pkg/statemachine/statemachine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zeltra::statemachine {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using M = Machine<std::string, std::string>;
using B = Builder<std::string, std::string>;
using T = Transition<std::string, std::string>;

// At namespace scope, so the captureless lambdas in kCases can use it without capturing anything.
const context::Context kCtx;

// Gives the same instant at every call, so a test can predict the At of a history entry simply by
// calling it again.
timeutil::Time FixedClock() { return timeutil::Time::Date(2026, 1, 2, 3, 4, 5); }

// a --go--> b --go--> c ; "stop" is declared only from b.
B Basic() {
  // Returns the builder and not a machine, so a case can still add a checkpointer before
  // MustBuild. The chained calls must change b itself, since b and not the result of the chain is
  // returned.
  B b = NewBuilder<std::string, std::string>("a");
  b.Transition("a", "go", "b").Transition("b", "go", "c").Transition("b", "stop", "a").Clock(FixedClock);
  return b;
}

// The name ends up in the test's full name, and check holds the whole body of the case.
struct EdgeCase {
  std::string name;
  std::function<void()> check;
};

class EdgeCases : public ::testing::TestWithParam<EdgeCase> {};

// A failed ASSERT inside a lambda returns from that lambda only. Nothing follows the call here, so
// that also ends the test.
TEST_P(EdgeCases, Holds) { GetParam().check(); }

Error Fail(std::string text) { return Error::New(std::move(text)); }

// The lambdas run when the tests do, after static initialization, so they may use kCtx and the Err
// constants whatever the order in which globals are constructed.
const EdgeCase kCases[] = {
    {"unknown_event",
     [] {
       // "jump" occurs in no transition at all, which is a different error from a declared event
       // that does not leave the current state. The refusal is counted, but state and history stay
       // as they were.
       auto m = Basic().MustBuild();
       Error e = m->Fire(kCtx, "jump");
       ASSERT_TRUE(e.Is(ErrUnknownEvent));
       EXPECT_EQ(e.Message(), "statemachine: event not defined in any transition: event=jump");
       EXPECT_EQ(m->Metrics().UnknownEvent, 1u);
       EXPECT_EQ(m->Current(), "a");
       EXPECT_TRUE(m->History().empty());
     }},
    {"no_transition_from_state",
     [] {
       // The event exists, just not from a, so NoTransition goes up and UnknownEvent must stay 0:
       // one refusal moves one of these two counters.
       auto m = Basic().MustBuild();
       Error e = m->Fire(kCtx, "stop");
       ASSERT_TRUE(e.Is(ErrNoTransition));
       EXPECT_EQ(e.Message(), "statemachine: no transition from current state for event: state=a event=stop");
       EXPECT_EQ(m->Metrics().NoTransition, 1u);
       EXPECT_EQ(m->Metrics().UnknownEvent, 0u);
       EXPECT_EQ(m->Current(), "a");
     }},
    {"can_ignores_guards",
     [] {
       // Can answers from the declared transitions and runs no guard: it is true for "go" although
       // the guard would refuse it. A true result therefore does not promise that Fire succeeds.
       bool guard_ran = false;
       auto m = NewBuilder<std::string, std::string>("a")
                    .Transition("a", "go", "b",
                                {WithGuard<std::string, std::string>([&](const context::Context&, const T&) {
                                  guard_ran = true;
                                  return Fail("no");
                                })})
                    .MustBuild();
       EXPECT_TRUE(m->Can("go"));
       EXPECT_FALSE(m->Can("other"));
       EXPECT_FALSE(guard_ran);
     }},
    {"guard_rejects",
     [] {
       // A rejecting guard must stop everything after it: the second guard, all four hooks, the
       // state change and the history entry.
       Error guard_err = Fail("not today");
       int hooks = 0;
       int second_guard = 0;
       // One handler is registered in four places and captures by reference, so all of them add to
       // the same counter. The explicit return type is required because "return {}" gives nothing
       // to deduce from.
       auto count = [&](const context::Context&, const T&) -> Error {
         ++hooks;
         return {};
       };
       auto m = NewBuilder<std::string, std::string>("a")
                    .Transition("a", "go", "b",
                                {WithGuard<std::string, std::string>(
                                     [&](const context::Context&, const T& t) -> Error {
                                       // The guard is handed the proposed move, with To already
                                       // filled in, while the machine is still in a.
                                       EXPECT_EQ(t.From, "a");
                                       EXPECT_EQ(t.To, "b");
                                       EXPECT_EQ(t.Event, "go");
                                       return guard_err;
                                     }),
                                 WithGuard<std::string, std::string>([&](const context::Context&, const T&) -> Error {
                                   // Guards run in the order they are listed and the first refusal
                                   // ends the run, so this body is not reached.
                                   ++second_guard;
                                   return {};
                                 }),
                                 WithCallback<std::string, std::string>(count)})
                    .OnExit("a", count)
                    .OnEnter("b", count)
                    .OnTransition(count)
                    .MustBuild();
       Error e = m->Fire(kCtx, "go");
       // The result matches both the general rejection error and the guard's own error, so callers
       // can test for either.
       EXPECT_TRUE(e.Is(ErrGuardRejected));
       EXPECT_TRUE(e.Is(guard_err));
       EXPECT_EQ(e.Message(), "statemachine: guard rejected transition: state=a event=go: not today");
       EXPECT_EQ(hooks, 0);
       EXPECT_EQ(second_guard, 0);
       EXPECT_EQ(m->Metrics().GuardRejections, 1u);
       EXPECT_EQ(m->Current(), "a");
       EXPECT_TRUE(m->History().empty());
     }},
    {"all_hooks_fail_joined_in_order",
     [] {
       // Handlers are registered as transition, machine-wide, enter, exit, but the errors come
       // back as exit, enter, machine-wide, transition. The order thus depends on the kind of hook
       // and not on the order of registration.
       Error ex = Fail("exit failed"), en = Fail("enter failed"), mw = Fail("machine-wide failed"),
             pt = Fail("transition failed");
       // The inner lambda captures e by value, since the parameter is gone once ret returns.
       auto ret = [](Error e) { return [e](const context::Context&, const T&) { return e; }; };
       auto m = NewBuilder<std::string, std::string>("a")
                    .Transition("a", "go", "b", {WithCallback<std::string, std::string>(ret(pt))})
                    .OnTransition(ret(mw))
                    .OnEnter("b", ret(en))
                    .OnExit("a", ret(ex))
                    .Clock(FixedClock)
                    .MustBuild();
       Error e = m->Fire(kCtx, "go");
       // An Error tests true when it holds a failure. Here it does not mean that the move was
       // refused: one failing hook does not stop the others, and the machine still ends in b with
       // the transition recorded and counted.
       ASSERT_TRUE(e);
       EXPECT_EQ(e.Message(), "exit failed\nenter failed\nmachine-wide failed\ntransition failed");
       for (const Error& x : {ex, en, mw, pt}) EXPECT_TRUE(e.Is(x));
       // This is how a caller tells "moved, but hooks failed" from "did not move".
       EXPECT_FALSE(e.Is(ErrGuardRejected));
       EXPECT_EQ(m->Current(), "b");
       ASSERT_EQ(m->History().size(), 1u);
       EXPECT_EQ(m->History()[0].At, FixedClock());
       EXPECT_EQ(m->Metrics().Transitions, 1u);
     }},
    {"hooks_see_new_state_order",
     [] {
       // Declared before the machine, so it outlives the handlers that hold a reference to it.
       std::vector<std::string> seen;
       auto log = [&](std::string what) {
         return [&seen, what](const context::Context&, const T&) -> Error {
           seen.push_back(what);
           return {};
         };
       };
       // A self-loop is a full transition: exit and enter hooks of a both run and a history entry
       // from a to a is written.
       auto m = NewBuilder<std::string, std::string>("a")
                    .Transition("a", "loop", "a", {WithCallback<std::string, std::string>(log("own"))})
                    .OnEnter("a", log("enter"))
                    .OnExit("a", log("exit"))
                    .OnTransition(log("wide"))
                    .MustBuild();
       EXPECT_FALSE(m->Fire(kCtx, "loop"));
       EXPECT_EQ(seen, (std::vector<std::string>{"exit", "enter", "wide", "own"}));
       ASSERT_EQ(m->History().size(), 1u);
       EXPECT_EQ(m->History()[0].From, "a");
       EXPECT_EQ(m->History()[0].To, "a");
     }},
    {"duplicate_transition_first_wins",
     [] {
       B b = NewBuilder<std::string, std::string>("a");
       // Two pairs are declared twice. The exact message below names only a/go, the first one, so
       // the later duplicate b/x must not replace it or be appended.
       b.Transition("a", "go", "b").Transition("a", "go", "c").Transition("b", "x", "a").Transition("b", "x", "c");
       auto r = b.Build();
       ASSERT_FALSE(r.ok());
       EXPECT_TRUE(r.error().Is(ErrDuplicateTransition));
       EXPECT_EQ(r.error().Message(), "statemachine: duplicate transition for (state,event): from=a event=go");
     }},
    {"no_initial",
     [] {
       // A default-constructed builder has no initial state, and declaring a transition from a
       // does not supply one.
       B b;
       b.Transition("a", "go", "b");
       auto r = b.Build();
       ASSERT_FALSE(r.ok());
       EXPECT_EQ(r.error(), ErrNoInitial);
     }},
    {"no_checkpointer",
     [] {
       auto m = Basic().MustBuild();
       EXPECT_EQ(m->Checkpoint(kCtx), ErrNoCheckpointer);
       auto [found, err] = m->RestoreFrom(kCtx);
       EXPECT_FALSE(found);
       EXPECT_EQ(err, ErrNoCheckpointer);
     }},
    {"restore_from_empty_checkpointer",
     [] {
       auto m = Basic().Checkpointer(NewMemoryCheckpointer<std::string, std::string>()).MustBuild();
       // Moves off the initial state first; otherwise a restore that wrongly reset the machine to
       // a would go unnoticed.
       ASSERT_FALSE(m->Fire(kCtx, "go"));
       // Having nothing saved is not an error: found is false, err is empty, and the machine keeps
       // its state and history.
       auto [found, err] = m->RestoreFrom(kCtx);
       EXPECT_FALSE(found);
       EXPECT_FALSE(err);
       EXPECT_EQ(m->Current(), "b");
       EXPECT_EQ(m->History().size(), 1u);
     }},
    {"restore_unknown_state",
     [] {
       auto cp = NewMemoryCheckpointer<std::string, std::string>();
       ASSERT_FALSE(cp->Save(kCtx, {"zzz", {}}));
       auto m = Basic().Checkpointer(cp).MustBuild();
       // found and err are both set here: a snapshot was there, but its state is foreign to this
       // machine, so it is refused and the state stays a.
       auto [found, err] = m->RestoreFrom(kCtx);
       EXPECT_TRUE(found);
       EXPECT_TRUE(err.Is(ErrUnknownState));
       EXPECT_EQ(err.Message(), "statemachine: state not known to machine: zzz");
       EXPECT_EQ(m->Current(), "a");
     }},
    {"checkpoint_and_restore_in_second_machine",
     [] {
       auto cp = NewMemoryCheckpointer<std::string, std::string>();
       auto m1 = Basic().Checkpointer(cp).MustBuild();
       // The path a, b, a, b leaves three history entries and ends in a state other than the
       // initial one.
       ASSERT_FALSE(m1->Fire(kCtx, "go"));
       ASSERT_FALSE(m1->Fire(kCtx, "stop"));
       ASSERT_FALSE(m1->Fire(kCtx, "go"));
       ASSERT_FALSE(m1->Checkpoint(kCtx));
       auto m2 = Basic().Checkpointer(cp).MustBuild();
       auto [found, err] = m2->RestoreFrom(kCtx);
       EXPECT_TRUE(found);
       EXPECT_FALSE(err);
       EXPECT_EQ(m2->Current(), "b");
       auto h1 = m1->History(), h2 = m2->History();
       // Must be an ASSERT, since the loop below indexes h2 up to the size of h1.
       ASSERT_EQ(h2.size(), 3u);
       for (size_t i = 0; i < h1.size(); ++i) {
         EXPECT_EQ(h1[i].From, h2[i].From);
         EXPECT_EQ(h1[i].To, h2[i].To);
         EXPECT_EQ(h1[i].Event, h2[i].Event);
         EXPECT_EQ(h1[i].At, h2[i].At);
       }
       // Restored history is not counted again; the metric covers transitions this machine fired
       // itself.
       EXPECT_EQ(m2->Metrics().Transitions, 0u);
     }},
    {"history_is_a_copy",
     [] {
       auto cp = NewMemoryCheckpointer<std::string, std::string>();
       auto m = Basic().Checkpointer(cp).MustBuild();
       ASSERT_FALSE(m->Fire(kCtx, "go"));
       auto h = m->History();
       h.clear();
       EXPECT_EQ(m->History().size(), 1u);
       ASSERT_FALSE(m->Checkpoint(kCtx));
       auto loaded = cp->Load(kCtx);
       ASSERT_TRUE(loaded.ok());
       // Changing a loaded snapshot must not reach the stored one: the next Load still returns one
       // entry.
       loaded->snapshot.History.clear();
       EXPECT_EQ(cp->Load(kCtx)->snapshot.History.size(), 1u);
     }},
    {"states_named_only_in_state_or_hooks_are_known",
     [] {
       auto noop = [](const context::Context&, const T&) -> Error { return {}; };
       auto cp = NewMemoryCheckpointer<std::string, std::string>();
       auto m = NewBuilder<std::string, std::string>("a")
                    .Transition("a", "go", "b")
                    .State("done", "gone")
                    .OnEnter("entered", noop)
                    .OnExit("exited", noop)
                    .Checkpointer(cp)
                    .MustBuild();
       EXPECT_THAT(m->States(), UnorderedElementsAre("a", "b", "done", "gone", "entered", "exited"));
       // Saved directly, because no transition leads to "done"; a restore is the way to get there.
       ASSERT_FALSE(cp->Save(kCtx, {"done", {}}));
       auto [found, err] = m->RestoreFrom(kCtx);
       EXPECT_TRUE(found);
       EXPECT_FALSE(err);
       EXPECT_EQ(m->Current(), "done");
       // "go" is declared from a, so in "done" it is a known event without a transition.
       Error e = m->Fire(kCtx, "go");
       EXPECT_TRUE(e.Is(ErrNoTransition));
     }},
};

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique. A
// full name reads Machine/EdgeCases.Holds/unknown_event.
INSTANTIATE_TEST_SUITE_P(Machine, EdgeCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& i) { return i.param.name; });

// A checkpointer that fails passes its own error through unchanged.
struct BrokenCheckpointer final : Checkpointer<std::string, std::string> {
  // A member, so that the test can compare what the machine returns with this very error.
  Error err = Error::New("disk full");
  Result<Loaded> Load(const context::Context&) override { return err; }
  Error Save(const context::Context&, const Snapshot<std::string, std::string>&) override { return err; }
};

TEST(Machine, CheckpointerErrorsPassThrough) {
  auto cp = std::make_shared<BrokenCheckpointer>();
  auto m = Basic().Checkpointer(cp).MustBuild();
  EXPECT_EQ(m->Checkpoint(kCtx), cp->err);
  auto [found, err] = m->RestoreFrom(kCtx);
  EXPECT_FALSE(found);
  EXPECT_EQ(err, cp->err);
}

// A handler may read the machine from another thread while Fire waits on
// something of its own: operations serialize on the machine's lock.
TEST(Machine, ConcurrentFiresCountEveryTransition) {
  auto b = NewBuilder<std::string, std::string>("s");
  // With a self-loop the event is valid at any moment, so no interleaving of threads can make a
  // Fire fail for lack of a transition.
  b.Transition("s", "tick", "s");
  auto m = b.MustBuild();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The result is dropped; a failed or lost Fire shows up as a total below 4 * 250 = 1000.
      for (int j = 0; j < 250; ++j) (void)m->Fire(kCtx, "tick");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m->Metrics().Transitions, 1000u);
  EXPECT_EQ(m->History().size(), 1000u);
}

// EXPECT_DEATH runs the block in a child process and matches its stderr against the pattern.
// GoogleTest runs suites whose name ends in DeathTest first, hence before the threads of the test
// above are started.
TEST(MachineDeathTest, MustBuildStopsOnDeclarationError) {
  EXPECT_DEATH(
      {
        B b;
        b.Transition("a", "go", "b");
        b.MustBuild();
      },
      "no initial state defined");
}

}  // namespace
}  // namespace zeltra::statemachine
