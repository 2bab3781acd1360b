/*
 * Runs InOrder with and without workers and checks what callers rely on: order of use, the
 * window's bound, which error wins, and a clean end while makers are blocked. The tests hold for
 * whatever way the threads interleave, because they check only what the pipeline orders and not
 * which worker made an item. Makers share state through atomics or a mutex.
 */
#include "pkg/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace zeltra::pipeline {
namespace {

// Counts default constructions, which shows how many slots InOrder set up.
struct Item {
  static inline std::atomic<int> made{0};
  Item() { ++made; }
  std::string text;
};

TEST(Pipeline, ItemsAreUsedInOrderWithinTheWindow) {
  struct Case {
    int workers, window;
    int64_t count;
  };
  // The rows include no workers, more workers than slots ({3, 2} and {8, 3}), no items at all, and
  // a single item, for which no thread is started.
  const Case cases[] = {{0, 1, 5}, {0, 3, 7}, {1, 1, 20}, {2, 4, 200}, {3, 2, 100}, {8, 3, 50}, {2, 4, 0}, {2, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, window " << c.window << ", " << c.count << " items");
    // The counter is static and would carry over from the row before.
    Item::made = 0;
    std::atomic<int> live{0}, most{0};
    std::vector<std::string> used;
    Error err = InOrder<Item>(
        c.count, {.workers = c.workers, .window = c.window},
        [&](int64_t i, Item& item) {
          // Counts items from the start of their making until `use` is done with them. The drop
          // comes before the slot is released, so a maker let in by that release cannot push the
          // count past the window.
          const int now = ++live;
          // Raises `most` to `now`; a failed exchange reloads m, so the loop ends once another
          // thread has stored a higher value.
          for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          // Later items are often ready first.
          if (i % 3 == 0) std::this_thread::yield();
          item.text = "item " + std::to_string(i);
          return Error();
        },
        [&](int64_t i, Item& item) {
          EXPECT_EQ(item.text, "item " + std::to_string(i));
          // Needs no lock, as `use` runs on the calling thread alone.
          used.push_back(item.text);
          --live;
          return Error();
        });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(used.size(), static_cast<size_t>(c.count));
    for (int64_t i = 0; i < c.count; ++i) EXPECT_EQ(used[static_cast<size_t>(i)], "item " + std::to_string(i));
    EXPECT_LE(most.load(), c.window);
    // One item per slot, reused.
    EXPECT_EQ(Item::made.load(), c.window);
  }
}

TEST(Pipeline, TheFirstErrorInOrderEndsTheRun) {
  struct Case {
    std::string name;
    int workers;
    int64_t failing_make;  // -1: none
    int64_t failing_use;   // -1: none
    std::string want;
    int64_t want_used;
  };
  // With window 4, items up to 10 may be made while 7 is in use, so make 9 may already have failed
  // when use 7 does. Its error waits in its slot and "use 7" is still returned. want_used equals
  // the failing index, as just the items before it are recorded.
  const Case cases[] = {
      {"make fails", 2, 10, -1, "make 10", 10},
      {"make fails inline", 0, 10, -1, "make 10", 10},
      {"use fails", 3, -1, 7, "use 7", 7},
      {"use fails before a later make fails", 3, 9, 7, "use 7", 7},
      {"make fails before a later use fails", 3, 5, 7, "make 5", 5},
      {"the first item", 2, 0, -1, "make 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<int64_t> used;
    Error err = InOrder<std::string>(
        100, {.workers = c.workers, .window = 4},
        [&](int64_t i, std::string& s) {
          if (i == c.failing_make) return Error::New("make " + std::to_string(i));
          s = std::to_string(i);
          return Error();
        },
        [&](int64_t i, std::string& s) {
          EXPECT_EQ(s, std::to_string(i));
          if (i == c.failing_use) return Error::New("use " + std::to_string(i));
          std::lock_guard<std::mutex> lock(mu);
          used.push_back(i);
          return Error();
        });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_EQ(used.size(), static_cast<size_t>(c.want_used));
    for (int64_t i = 0; i < c.want_used; ++i) EXPECT_EQ(used[static_cast<size_t>(i)], i);
  }
}

TEST(Pipeline, MemoryRunningOutIsAnError) {
  for (int workers : {0, 2}) {
    SCOPED_TRACE(workers);
    int64_t used = 0;
    Error err = InOrder<std::string>(
        8, {.workers = workers, .window = 2},
        [&](int64_t i, std::string&) -> Error {
          // Thrown on a worker's thread when there are workers, where an exception that got out
          // would end the process.
          if (i == 3) throw std::bad_alloc();
          return {};
        },
        [&](int64_t, std::string&) {
          ++used;
          return Error();
        });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "out of memory");
    // Items 0, 1 and 2 are used before the error of item 3 is taken.
    EXPECT_EQ(used, 3);
  }
}

// Makers waiting on something outside (here a gate that opens only when
// the run ends) are let go by `ended`, so that the run can end early
// without waiting for them.
TEST(Pipeline, EndedLetsWaitingMakersGo) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int ended = 0;
  Error err = InOrder<int64_t>(
      1000, {.workers = 3, .window = 4},
      [&](int64_t i, int64_t& item) -> Error {
        item = i;
        // Items 0 and 1 must get through, or `use` would never reach the error that ends the run.
        if (i < 2) return {};
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return open; });
        // Stays in its slot: the run has ended by then, so this error is not the one returned.
        return Error::New("let go");
      },
      [&](int64_t i, int64_t& item) -> Error {
        EXPECT_EQ(item, i);
        return i == 1 ? Error::New("done at 1") : Error();
      },
      [&] {
        // Setting `open` under the lock keeps a maker that has just found it false from missing
        // the wake-up.
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        ++ended;
        cv.notify_all();
      });
  EXPECT_EQ(err.Message(), "done at 1");
  // Can be read without the lock, since the workers have been joined when InOrder returns.
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace zeltra::pipeline
