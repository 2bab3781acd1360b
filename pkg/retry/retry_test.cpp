/*
 * Checks the waits between attempts and the loop that makes them, without real delays. The Backoff
 * tests call After on fixed values, from the first attempt to the largest int64 and across bad
 * bases and caps. The first two Do tests pass in a Recorder's sleep function, which logs each
 * requested wait, and compare the calls made and the logged waits with the expected ones. The last
 * test passes no sleep function and so runs on a context's own wait.
 */
#include "pkg/retry/retry.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zeltra::retry {
namespace {

using namespace std::chrono_literals;

// A loop that really counted up to this attempt would not end in any useful time, so these cases
// also show that After stops early.
constexpr int64_t kMaxAttempt = std::numeric_limits<int64_t>::max();

// Attempt 9 waits 100 ms × 2^8 = 25.6 s; attempt 10 would wait 51.2 s and is cut to 30 s. With a 1
// s base and no cap, 33 doublings give about 8.6e18 ns; one more would pass the int64 limit of
// about 9.2e18, so the wait becomes Nanos::max().
TEST(Backoff, WaitsByAttempt) {
  const Backoff doubling{.Base = 100ms, .Cap = 30s};
  const Backoff linear{.Base = 100ms, .Growth = Growth::Linear};
  const Backoff uncapped{.Base = 1s};
  struct Case {
    const char* name;
    Backoff b;
    int64_t attempt;
    Nanos want;
  } cases[] = {
      {"first wait is the base", doubling, 1, 100ms},
      {"below one counts as one", doubling, 0, 100ms},
      {"negative counts as one", doubling, -7, 100ms},
      {"doubles", doubling, 3, 400ms},
      {"last below the cap", doubling, 9, 25600ms},
      {"reaches the cap", doubling, 10, 30s},
      {"stays at the cap", doubling, 64, 30s},
      {"largest attempt", doubling, kMaxAttempt, 30s},
      {"base above the cap", Backoff{.Base = 20s, .Cap = 5s}, 1, 5s},
      {"no cap doubles on", uncapped, 11, 1024s},
      {"no cap saturates", uncapped, 200, Nanos::max()},
      {"no cap, largest attempt", uncapped, kMaxAttempt, Nanos::max()},
      {"linear grows by the base", linear, 3, 300ms},
      {"linear first", linear, 1, 100ms},
      {"linear capped", Backoff{.Base = 100ms, .Cap = 250ms, .Growth = Growth::Linear}, 3, 250ms},
      {"linear saturates", linear, kMaxAttempt, Nanos::max()},
      {"zero base waits nothing", Backoff{}, 5, 0ns},
      {"negative base waits nothing", Backoff{.Base = -1s}, 5, 0ns},
      {"negative cap waits nothing", Backoff{.Base = 1s, .Cap = -1s}, 2, 0ns},
  };
  for (const Case& c : cases) EXPECT_EQ(c.b.After(c.attempt), c.want) << c.name;
}

TEST(Backoff, WithDefaultsFillsWhatIsNotPositive) {
  struct Case {
    Nanos base, cap, want_base, want_cap;
  } cases[] = {
      {0ns, 0ns, 100ms, 30s}, {-1s, -1s, 100ms, 30s}, {20s, 0ns, 20s, 30s},
      {0ns, 1s, 100ms, 1s},   {5ms, 50ms, 5ms, 50ms},
  };
  for (const Case& c : cases) {
    Backoff b = WithDefaults(c.base, c.cap);
    EXPECT_EQ(b.Base, c.want_base);
    EXPECT_EQ(b.Cap, c.want_cap);
    EXPECT_EQ(b.Growth, Growth::Doubling);
  }
  // A base of 20 s and no cap set: 20 s, then the 30 s cap.
  Backoff b = WithDefaults(20s, 0ns);
  EXPECT_EQ(b.After(1), 20s);
  // 20 s doubled is 40 s, which is cut to the cap.
  EXPECT_EQ(b.After(2), 30s);
  EXPECT_EQ(b.After(3), 30s);
}

// Records the waits instead of waiting.
struct Recorder {
  std::vector<Nanos> waits;
  Error fail_at_wait;  // returned by every wait once set
  // The returned function points at this Recorder, which must therefore stay in place and outlive
  // it. fail_at_wait is read at each wait, so it may be set before or after this call.
  context::SleepFunc Sleep() {
    return [this](const context::Context&, Nanos d) {
      waits.push_back(d);
      return fail_at_wait;
    };
  }
};

TEST(Do, MakesTheAttemptsWithTheWaitsBetween) {
  struct Case {
    const char* name;
    int64_t attempts;
    int64_t stop_at;  // the attempt that says Stop; 0: none does
    int64_t want_calls;
    std::vector<Nanos> want_waits;
  } cases[] = {
      {"every attempt fails", 4, 0, 4, {10ms, 20ms, 40ms}},
      {"the second succeeds", 4, 2, 2, {10ms}},
      {"the first succeeds", 4, 1, 1, {}},
      {"one attempt, no wait", 1, 0, 1, {}},
      {"the last succeeds", 3, 3, 3, {10ms, 20ms}},
      {"no attempts", 0, 0, 0, {}},
      {"negative attempts", -3, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    std::vector<int64_t> calls;
    Error err = Do(context::Context(), Policy{.Attempts = c.attempts, .Backoff = {.Base = 10ms}}, rec.Sleep(),
                   [&](int64_t attempt) {
                     calls.push_back(attempt);
                     return attempt == c.stop_at ? Next::Stop : Next::Again;
                   });
    // Running out of attempts is no error to Do: in the first case all four calls ask for another
    // and the result is still ok.
    EXPECT_TRUE(err.ok()) << c.name;
    EXPECT_EQ(static_cast<int64_t>(calls.size()), c.want_calls) << c.name;
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], static_cast<int64_t>(i) + 1) << c.name;
    EXPECT_EQ(rec.waits, c.want_waits) << c.name;
  }
}

TEST(Do, AWaitThatFailsEndsTheAttempts) {
  Recorder rec;
  rec.fail_at_wait = Error::New("interrupted");
  int calls = 0;
  Error err = Do(context::Context(), Policy{.Attempts = 5, .Backoff = {.Base = 1s}}, rec.Sleep(), [&](int64_t) {
    ++calls;
    return Next::Again;
  });
  EXPECT_EQ(err, rec.fail_at_wait);
  EXPECT_EQ(calls, 1);
  // The wait is logged before its error is returned, so one wait shows for the one call made.
  EXPECT_EQ(rec.waits, std::vector<Nanos>{1s});
}

TEST(Do, WithoutASleepWaitsOnTheContext) {
  auto [ctx, cancel] = context::WithCancel(context::Context());
  int calls = 0;
  // With a 24 h base, a wait that ignored the cancelled context would hang the test.
  Error err = Do(ctx, Policy{.Attempts = 3, .Backoff = {.Base = 24h}}, nullptr, [&](int64_t) {
    ++calls;
    cancel();  // the wait that follows ends at once
    return Next::Again;
  });
  EXPECT_EQ(err, context::Canceled);
  EXPECT_EQ(calls, 1);

  // A context that stays live: waits of nothing, every attempt made.
  calls = 0;
  err = Do(context::Context(), Policy{.Attempts = 3}, nullptr, [&](int64_t) {
    ++calls;
    return Next::Again;
  });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace zeltra::retry
