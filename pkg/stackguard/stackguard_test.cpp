#include "pkg/stackguard/stackguard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>

#include <functional>
#include <vector>

namespace zeltra::stackguard {
namespace {

// Runs fn on a new thread whose stack is `size` bytes.
void OnStackOf(size_t size, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t t;
  auto* call = new std::function<void()>(fn);
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                call),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Recurses until the floor is reached; returns the depth and the room left
// there. Each level holds a buffer so that levels cost real stack.
[[gnu::noinline]] int Descend(const char* floor, size_t* left_at_bottom) {
  volatile char pad[512];
  pad[0] = 1;
  if (Below(floor)) {
    *left_at_bottom = Remaining();
    return pad[0] - 1;
  }
  return Descend(floor, left_at_bottom) + pad[0];
}

TEST(StackGuard, RoomFollowsTheThreadsStackSize) {
  struct Case {
    size_t stack;
    size_t reserve;
  } cases[] = {{size_t{2} << 20, size_t{256} << 10}, {size_t{512} << 10, size_t{64} << 10}};
  for (const auto& c : cases) {
    size_t first = 0, bottom = 0;
    int depth = 0;
    OnStackOf(c.stack, [&] {
      first = Remaining();
      depth = Descend(Floor(c.reserve), &bottom);
    });
    // The thread library may hand out a larger cached stack, never a smaller one.
    EXPECT_GT(first, c.stack - (64 << 10)) << c.stack;
    // The recursion stopped within a level of the reserve, having used the rest.
    EXPECT_LE(bottom, c.reserve) << c.stack;
    EXPECT_GT(bottom, c.reserve - 2048) << c.stack;
    EXPECT_GT(depth, 100) << c.stack;
  }
}

TEST(StackGuard, ReserveLargerThanTheRoomStopsAtOnce) {
  OnStackOf(size_t{256} << 10, [] {
    size_t bottom = 0;
    EXPECT_EQ(Descend(Floor(size_t{1} << 30), &bottom), 0);
  });
}

TEST(StackGuard, UnknownStackIsReportedAsUnknown) {
  // A stack of our own, unknown to the thread library.
  static std::vector<char> stack(256 << 10);
  static ucontext_t main_ctx, co_ctx;
  static size_t remaining = 0;
  static const char* floor = reinterpret_cast<const char*>(1);
  ASSERT_EQ(getcontext(&co_ctx), 0);
  co_ctx.uc_stack.ss_sp = stack.data();
  co_ctx.uc_stack.ss_size = stack.size();
  co_ctx.uc_link = &main_ctx;
  makecontext(&co_ctx, [] {
    remaining = Remaining();
    floor = Floor(4096);
  }, 0);
  ASSERT_EQ(swapcontext(&main_ctx, &co_ctx), 0);
  EXPECT_EQ(remaining, SIZE_MAX);
  EXPECT_EQ(floor, nullptr);
  EXPECT_FALSE(Below(floor));
}

}  // namespace
}  // namespace zeltra::stackguard
