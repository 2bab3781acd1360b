/*
 * Exercises the context tree through its public calls: cancellation and deadlines that flow from
 * parent to child, causes, values looked up along the chain, callbacks, blocking waits and a
 * context driven by signals. A typical test builds a small tree from Context::Background(),
 * triggers one event, then reads Done, Err and Cause on the contexts around it. Where a context
 * must stay live, a 1h deadline keeps the clock from interfering; where it must finish by itself,
 * the wait is bounded by kEventually. The signal tests change process-wide handlers, so they also
 * check that Stop puts the default action back.
 */
#include "pkg/context/context.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace zeltra::context {
namespace {

using namespace std::chrono_literals;

// Generous bound for "this must happen": never a speed check, only keeps a
// broken implementation from hanging the suite.
constexpr auto kEventually = 60s;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_TRUE(bg.Cause().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  // WaitFor tells whether the context finished, so false means the whole 1ms went by; Sleep gives
  // an error only when it is cut short, so ok means the same.
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_TRUE(bg.Sleep(1ms).ok());
}

TEST(ContextTest, ErrorTexts) {
  EXPECT_EQ(Canceled.Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A value context sits between child and grandchild and has no cancel function of its own, so
  // the test also shows that cancellation passes through such a link.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, Key<int>{"k"}, 1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Cancelling in the middle of the tree tells the directions apart: down to the grandchild, but
  // neither up to the parent nor across to the sibling.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_EQ(grandchild.Err(), Canceled);

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err(), Canceled);
  // Both contexts already ended through an ancestor, so these calls run cancel on a finished
  // context.
  cancel_grandchild();
  cancel_sibling();
}

// The parent ends before the child exists, so no later event will reach the child: WithCancel has
// to take over the finished state, cause included, while creating it. Err stays the general
// Canceled; the caller's reason shows only in Cause.
TEST(ContextTest, ChildOfCancelledParentIsBornDone) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  errors::Error why = errors::Error::New("shutting down");
  cancel(why);
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(child.Cause(), why);
  cancel_child();
}

TEST(ContextTest, FirstCauseWins) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  errors::Error first = errors::Error::New("first");
  errors::Error second = errors::Error::New("second");
  cancel(first);
  cancel(second);
  EXPECT_EQ(ctx.Err(), Canceled);
  EXPECT_EQ(ctx.Cause(), first);
}

// An empty error gives no reason, so Cause falls back to what Err reports. A plain WithCancel,
// whose cancel function takes no reason, ends up the same.
TEST(ContextTest, CauseDefaultsToErr) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  cancel(errors::Error());
  EXPECT_EQ(ctx.Cause(), Canceled);

  auto [plain, cancel_plain] = WithCancel(Context::Background());
  cancel_plain();
  EXPECT_EQ(plain.Cause(), Canceled);
}

TEST(ContextTest, ChildSeesParentCause) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  // The child has its own timer, but at 1h it can't fire during the test, so Canceled and the
  // cause can only have come from the parent.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  errors::Error why = errors::Error::New("operator abort");
  cancel(why);
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(child.Cause(), why);
  cancel_child();
}

TEST(ContextTest, DeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // ASSERT rather than EXPECT: if the wait fails, the Err and Cause checks below would be reading
  // a context that is still live.
  ASSERT_TRUE(ctx.WaitFor(kEventually));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), DeadlineExceeded);
  cancel();  // after expiry, cancelling changes nothing
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
}

// Done is read without waiting, so an expired deadline must be settled during creation and not
// left to a timer that fires a moment later.
TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  cancel();
}

// The counterpart of DeadlineFires: whichever event comes first decides Err for good.
TEST(ContextTest, CancelBeforeDeadlineReportsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  cancel();
  EXPECT_EQ(ctx.Err(), Canceled);
}

// A child's deadline is the earlier of its own and its parent's. With the parent at T+1h, a child
// asking for T+2h gets T+1h and one asking for T+30min keeps it; children that set none, value
// contexts included, report the parent's.
TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto deadline = Clock::now() + 1h;
  auto [parent, cancel] = WithDeadline(Context::Background(), deadline);
  auto [later, cancel_later] = WithDeadline(parent, deadline + 1h);
  auto [earlier, cancel_earlier] = WithDeadline(parent, deadline - 30min);
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(*later.Deadline(), deadline);
  EXPECT_EQ(*earlier.Deadline(), deadline - 30min);
  EXPECT_EQ(*plain.Deadline(), deadline);
  EXPECT_EQ(*WithValue(parent, Key<int>{"k"}, 1).Deadline(), deadline);
  cancel_later();
  cancel_earlier();
  cancel_plain();
  cancel();
}

TEST(ContextTest, ParentDeadlineReachesChild) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 10ms);
  // The child has no timer of its own, yet must report DeadlineExceeded and not Canceled: the
  // parent's error is handed down as it is.
  auto [child, cancel_child] = WithCancel(parent);
  ASSERT_TRUE(child.WaitFor(kEventually));
  EXPECT_EQ(child.Err(), DeadlineExceeded);
  cancel_child();
  cancel();
}

inline const Key<std::string> kName{"name"};
// Not stored by any test, so looking it up shows the miss: a null pointer.
inline const Key<std::string> kOther{"other"};
inline const Key<int> kNumber{"number"};

TEST(ContextTest, ValuesLookUpThroughTheChain) {
  Context a = WithValue(Context::Background(), kName, std::string("outer"));
  Context b = WithValue(a, kNumber, 42);
  auto [c, cancel] = WithCancel(b);
  // Hides the outer entry for `d` alone. A lookup starts at the context asked and walks towards
  // the root, so `c` still finds "outer", and `d` reaches 42 by going past `c`, which holds no
  // value.
  Context d = WithValue(c, kName, std::string("inner"));

  ASSERT_NE(d.Value(kName), nullptr);
  EXPECT_EQ(*d.Value(kName), "inner");
  EXPECT_EQ(*c.Value(kName), "outer");
  ASSERT_NE(d.Value(kNumber), nullptr);
  EXPECT_EQ(*d.Value(kNumber), 42);
  EXPECT_EQ(d.Value(kOther), nullptr);
  EXPECT_EQ(Context::Background().Value(kName), nullptr);
  cancel();
}

TEST(ContextTest, WithoutCancelKeepsValuesDropsCancellation) {
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), kName, std::string("v")), 1h);
  // The parent carries both a value and a 1h deadline: the detached context keeps the first and
  // loses the second along with cancellation. A child made under it can still be cancelled by
  // itself.
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(child.Done());
  ASSERT_NE(detached.Value(kName), nullptr);
  EXPECT_EQ(*detached.Value(kName), "v");
  int calls = 0;
  // Registered after the parent's cancel. On a finished context the callback would run at once, so
  // a count of 0 shows that `detached` is still live.
  Registration r = detached.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  cancel_child();
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, OnDoneRunsExactlyOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Registration r = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  // `calls` is a plain int read right after this call, so the callback must have run before cancel
  // returns.
  cancel();
  EXPECT_EQ(calls, 1);
  cancel();
  EXPECT_EQ(calls, 1);

  // Registering on a finished context runs the callback at once.
  int late = 0;
  Registration r2 = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, OnDoneSeesValueContextsCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context v = WithValue(ctx, kNumber, 1);
  int calls = 0;
  Registration r = v.OnDone([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, RegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0;
  int dropped = 0;
  int reset = 0;
  Registration keep = ctx.OnDone([&] { ++kept; });
  { Registration gone = ctx.OnDone([&] { ++dropped; }); }
  Registration r = ctx.OnDone([&] { ++reset; });
  r.Reset();
  Registration moved_to;
  {
    Registration moved_from = ctx.OnDone([&] { ++kept; });
    moved_to = std::move(moved_from);
  }
  cancel();
  // Two: `keep`, and the registration moved into `moved_to`, whose source object was destroyed
  // before the cancel without dropping the callback.
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(reset, 0);
}

// The callback captures locals by reference, so Reset must not return while it is running, or it
// could write to variables that are gone. The callback is held open on the canceller thread while
// this thread calls Reset; a Reset that didn't wait would find `finished` still false.
TEST(ContextTest, ResetWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  Registration r = ctx.OnDone([&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  // The init-capture gives the thread its own copy of the cancel function; C++17 doesn't let a
  // lambda capture a structured binding by its plain name.
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // Another thread has to let the callback go, since this one is blocked in Reset by then.
  std::thread releaser([&] {
    std::this_thread::sleep_for(5ms);
    release = true;
  });
  r.Reset();
  // Reset returned, so the callback has completed and its captures may go.
  EXPECT_TRUE(finished);
  canceller.join();
  releaser.join();
}

TEST(ContextTest, SleepAndWaitWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  // Asks for an hour but ends after about 5ms with the context's error. Wait and a zero WaitFor
  // then return at once, the latter acting as a poll.
  errors::Error err = ctx.Sleep(1h);
  EXPECT_EQ(err, Canceled);
  ctx.Wait();
  EXPECT_TRUE(ctx.WaitFor(0ns));
  t.join();

  auto [live, cancel_live] = WithCancel(Context::Background());
  EXPECT_TRUE(live.Sleep(1ms).ok());
  EXPECT_FALSE(live.WaitFor(1ms));
  cancel_live();
}

TEST(ContextTest, SleepWithTakesTheInjectedWaitElseTheContexts) {
  const errors::Error stopped = errors::Error::New("stopped");
  std::vector<std::chrono::nanoseconds> asked;
  // Records the duration and returns at once, so the 3s are never spent; the distinct error shows
  // that the fake's result is passed through.
  SleepFunc fake = [&](const Context&, std::chrono::nanoseconds d) {
    asked.push_back(d);
    return stopped;
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(SleepWith(fake, ctx, 3s), stopped);
  EXPECT_EQ(asked, std::vector<std::chrono::nanoseconds>{3s});

  // With nothing to wait for, a live context gives ok, for a negative duration too.
  EXPECT_TRUE(SleepWith(nullptr, ctx, 0ns).ok());
  EXPECT_TRUE(SleepWith(nullptr, ctx, -1s).ok());
  cancel();
  // Unset: the context's own wait, which a cancelled context ends at once.
  EXPECT_EQ(SleepWith(nullptr, ctx, 1h), Canceled);
  // A cancelled context wins even over a zero wait, so the context is consulted before the
  // duration.
  EXPECT_EQ(SleepWith(nullptr, ctx, 0ns), Canceled);
}

TEST(ContextTest, NowWithTakesTheInjectedClockElseTheSteadyOne) {
  const Clock::time_point fixed = Clock::time_point(42s);
  EXPECT_EQ(NowWith([&] { return fixed; }), fixed);
  const Clock::time_point before = Clock::now();
  // Without an injected clock the reading must come from Clock, which doesn't run backwards, so it
  // can't be below `before`.
  EXPECT_GE(NowWith(nullptr), before);
}

TEST(ContextTest, ConcurrentCancelRegisterAndChildren) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancelCause(Context::Background());
    std::atomic<int> calls{0};
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::vector<std::thread> threads;
    // Sized up front, with each thread writing only to its own slot, so the outer vectors need no
    // lock.
    std::vector<std::vector<Context>> children(kThreads);
    std::vector<std::vector<Registration>> regs(kThreads);
    // Holds the threads back until all are started, so that the cancel lands among the
    // registrations.
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, root = root] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          auto [child, cancel_child] = WithTimeout(root, 1h);
          // The handle is stored because dropping it would unregister the callback and lose a
          // count.
          regs[t].push_back(child.OnDone([&] { calls.fetch_add(1); }));
          children[t].push_back(child);
          if (i % 3 == 0) cancel_child();
          // Dropped registrations and contexts must unhook cleanly too.
          if (i % 5 == 0) {
            Registration tmp = root.OnDone([&] {});
          }
        }
      });
    }
    errors::Error why = errors::Error::New("stop");
    std::thread canceller([&, c = cancel] {
      while (!go) std::this_thread::yield();
      c(why);
    });
    go = true;
    for (auto& t : threads) t.join();
    canceller.join();
    // 8 * 50 = 400 in each round. A child may end by its own cancel, by the root's, or be born
    // done, but its callback runs once in each case. The joins come first so that no callback is
    // still running when the count is read.
    EXPECT_EQ(calls.load(), kThreads * kPerThread);
    for (auto& list : children) {
      for (auto& c : list) {
        ASSERT_TRUE(c.Done());
        EXPECT_EQ(c.Err(), Canceled);
      }
    }
  }
}

// Linux lists one directory per thread here; "." and ".." are skipped. Gives 0 if the directory
// can't be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

TEST(ContextTest, ManyDeadlinesShareOneTimer) {
  // Thousands of armed contexts cost at most the one shared timer thread.
  int before = ThreadCount();
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  for (int i = 0; i < 5000; ++i) ctxs.push_back(WithTimeout(Context::Background(), 1ms + std::chrono::microseconds(i)));
  // The extra one allows for the timer thread starting here; if an earlier test already started
  // it, `before` includes it.
  EXPECT_LE(ThreadCount(), before + 1);
  for (auto& [c, cancel] : ctxs) {
    ASSERT_TRUE(c.WaitFor(kEventually));
    EXPECT_EQ(c.Err(), DeadlineExceeded);
  }
}

TEST(SignalContextTest, FirstSignalCancelsAndIsRecorded) {
  {
    SignalContext sc;
    EXPECT_FALSE(sc.context().Done());
    EXPECT_EQ(sc.received(), 0);
    // The signal is delivered before raise returns, but the context may be finished from
    // elsewhere, hence the bounded wait. The signal number must be recorded before the waiter
    // wakes, as it is read straight after.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_TRUE(sc.context().WaitFor(kEventually));
    EXPECT_EQ(sc.received(), SIGINT);
    EXPECT_EQ(sc.context().Err(), Canceled);
    // A second signal is absorbed while the handler is installed.
    ASSERT_EQ(::raise(SIGTERM), 0);
    sc.Stop();
    EXPECT_EQ(sc.received(), SIGINT);
  }
  // With a null new action sigaction only reads the current one. This is done after the block so
  // that the SignalContext is already destroyed.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalContextTest, ParentCancellationAndStop) {
  auto [parent, cancel] = WithCancel(Context::Background());
  SignalContext sc(parent, {SIGUSR1});
  cancel();
  EXPECT_TRUE(sc.context().Done());
  // Zero tells an end through the parent, or through Stop, from one caused by a signal.
  EXPECT_EQ(sc.received(), 0);
  sc.Stop();
  sc.Stop();  // idempotent
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalContextTest, StopReleasesWaiters) {
  SignalContext sc(Context::Background(), {SIGUSR2});
  sc.Stop();
  EXPECT_TRUE(sc.context().Done());
  EXPECT_EQ(sc.received(), 0);
}

}  // namespace
}  // namespace zeltra::context
