#include "pkg/membudget/membudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zeltra::membudget {
namespace {

struct Text {
  explicit Text(std::string text) : held(64 + text.size()), s(std::move(text)) {}
  Held held;
  std::string s;
};

TEST(MemBudget, CountsWhatIsHeldAndGivesBackWhatIsFreed) {
  Budget budget(1000);
  EXPECT_EQ(Budget::Current(), &budget);
  auto a = std::make_shared<const Text>(std::string(100, 'a'));
  auto b = std::make_shared<const Text>(std::string(200, 'b'));
  EXPECT_EQ(budget.used(), 164u + 264u);
  auto shared = a;  // a copy of the handle holds nothing more
  a.reset();
  EXPECT_EQ(budget.used(), 164u + 264u);
  shared.reset();
  EXPECT_EQ(budget.used(), 264u);
  // Made and freed over and over, the count stays where the live values
  // keep it.
  for (int i = 0; i < 1000; ++i) std::make_shared<const Text>(std::string(500, 'c'));
  EXPECT_EQ(budget.used(), 264u);
  b.reset();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemBudget, LimitFitsAndSaturation) {
  Budget budget(100);
  EXPECT_TRUE(budget.Fits(100));
  EXPECT_FALSE(budget.Fits(101));
  budget.Add(60);
  EXPECT_TRUE(budget.Fits(40));
  EXPECT_FALSE(budget.Fits(41));
  EXPECT_FALSE(budget.Exceeded());
  budget.Add(41);
  EXPECT_TRUE(budget.Exceeded());
  EXPECT_FALSE(budget.Fits(1));
  budget.Add(UINT64_MAX);
  EXPECT_EQ(budget.used(), UINT64_MAX);
  budget.Release(UINT64_MAX);
  EXPECT_EQ(budget.used(), 0u);
  budget.Release(5);  // never below zero
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemBudget, ValuesOutsideTheirBudgetGiveNothingBack) {
  // Made with no budget current: never counted.
  auto before = std::make_shared<const Text>(std::string(10, 'x'));
  EXPECT_EQ(before->held.bytes(), 0u);
  EXPECT_EQ(Budget::Current(), nullptr);

  std::shared_ptr<const Text> result;
  {
    Budget first(1000);
    result = std::make_shared<const Text>(std::string(36, 'r'));
    EXPECT_EQ(first.used(), 100u);
  }
  EXPECT_EQ(Budget::Current(), nullptr);
  {
    // A later budget (perhaps at the same address) is not credited with a
    // value the first one made.
    Budget second(1000);
    auto mine = std::make_shared<const Text>(std::string(36, 'm'));
    result.reset();
    before.reset();
    EXPECT_EQ(second.used(), 100u);
  }

  // Nested budgets: the inner one is current while it lives, and values
  // freed then do not credit the outer one.
  Budget outer(1000);
  auto kept = std::make_shared<const Text>(std::string(36, 'o'));
  {
    Budget inner(1000);
    EXPECT_EQ(Budget::Current(), &inner);
    kept.reset();
    EXPECT_EQ(inner.used(), 0u);
  }
  EXPECT_EQ(Budget::Current(), &outer);
  EXPECT_EQ(outer.used(), 100u);

  // Freed on another thread, while that thread has a budget of its own:
  // neither budget changes.
  auto moved = std::make_shared<const Text>(std::string(36, 't'));
  EXPECT_EQ(outer.used(), 200u);
  std::optional<uint64_t> other_used;
  std::thread([&] {
    Budget other(1000);
    moved.reset();
    other_used = other.used();
  }).join();
  EXPECT_EQ(other_used, 0u);
  EXPECT_EQ(outer.used(), 200u);
}

}  // namespace
}  // namespace zeltra::membudget
