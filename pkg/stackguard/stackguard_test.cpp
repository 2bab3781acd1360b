#include "pkg/stackguard/stackguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

namespace zeltra::stackguard {
namespace {

// Recurses until the limit says stop; each level keeps a buffer live so
// the compiler cannot fold the frames away. Returns the depth reached.
[[gnu::noinline]] int Dive(const Limit& limit, int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (limit.Exceeded()) return depth;
  int r = Dive(limit, depth + 1);
  return r + (pad[0] & 0);
}

// Needs about `levels` half-kilobyte frames, checking nothing.
[[gnu::noinline]] int Unchecked(int levels) {
  volatile char pad[512];
  pad[0] = static_cast<char>(levels);
  if (levels == 0) return 0;
  return Unchecked(levels - 1) + 1 + (pad[0] & 0);
}

[[gnu::noinline]] size_t LeftBelowABuffer() {
  volatile char pad[4096];
  pad[0] = 1;
  size_t left = Left();
  pad[1] = 2;  // keeps the buffer live across the call
  return left + (pad[1] & 0);
}

TEST(StackGuard, LeftShrinksAsFramesGrowAndFitsTheThread) {
  for (size_t size : {size_t{256} << 10, size_t{2} << 20, size_t{8} << 20}) {
    size_t outer = 0, inner = 0;
    ASSERT_TRUE(OnNewThread(size, [&] {
      outer = Left();
      inner = LeftBelowABuffer();
    }));
    EXPECT_LE(outer, size) << size;
    EXPECT_GT(outer, size - (64 << 10)) << size;
    EXPECT_LT(inner, outer - 4096) << size;
  }
}

// The same limit stops the recursion on stacks of every size, deeper where
// there is more room and within the budget where the budget is smaller.
TEST(StackGuard, LimitStopsRecursionOnAnyStack) {
  struct Case {
    size_t stack, budget;
  };
  for (const Case& c : {Case{256 << 10, SIZE_MAX}, Case{2 << 20, SIZE_MAX}, Case{2 << 20, 512 << 10},
                        Case{16 << 20, 1 << 20}}) {
    int depth = 0;
    ASSERT_TRUE(OnNewThread(c.stack, [&] { depth = Dive(Limit(c.budget), 0); }));
    size_t room = std::min(c.stack - kDefaultReserve, c.budget);
    // Every level costs at least its 512-byte buffer and at most a few
    // times that; the walk ends near the room the limit gives.
    EXPECT_LE(static_cast<size_t>(depth) * 512, room) << c.stack << " " << c.budget;
    EXPECT_GE(static_cast<size_t>(depth) * 2048, room / 2) << c.stack << " " << c.budget;
  }
}

TEST(StackGuard, RunMovesDeepWorkToABigEnoughStack) {
  // About 4 MiB of frames: more than the calling thread has.
  const int levels = 4 << 10;
  int got = -1;
  bool same_thread = true;
  ASSERT_TRUE(OnNewThread(256 << 10, [&] {
    pthread_t caller = pthread_self();
    got = stackguard::Run(size_t{16} << 20, [&] {
      same_thread = pthread_equal(caller, pthread_self());
      return Unchecked(levels);
    });
  }));
  EXPECT_EQ(got, levels);
  EXPECT_FALSE(same_thread);
  // With room enough it stays on the calling thread.
  pthread_t here = pthread_self();
  bool stayed = false;
  stackguard::Run(64 << 10, [&] { stayed = pthread_equal(here, pthread_self()); });
  EXPECT_TRUE(stayed);
}

TEST(StackGuard, RunPassesResultsAndExceptionsBack) {
  ASSERT_TRUE(OnNewThread(256 << 10, [&] {
    std::string s = stackguard::Run(size_t{8} << 20, [] { return std::string("from the big stack"); });
    EXPECT_EQ(s, "from the big stack");
    EXPECT_THROW(stackguard::Run(size_t{8} << 20, []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    int calls = 0;
    stackguard::Run(size_t{8} << 20, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
  }));
}

}  // namespace
}  // namespace zeltra::stackguard
