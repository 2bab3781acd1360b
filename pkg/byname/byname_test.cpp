/*
 * Pins down the rules of the name table: the first value stays under Add, the last under Set,
 * lookups hand out copies and names come back in byte order. The first three tests use one thread;
 * the last lets four readers and a writer share one table, so the locking is exercised too.
 */
#include "pkg/byname/byname.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zeltra::byname {
namespace {

TEST(Registry, AddRefusesANameTakenAndKeepsTheFirst) {
  Registry<int> r;
  EXPECT_TRUE(r.Add("git", 1));
  EXPECT_FALSE(r.Add("git", 2));
  EXPECT_EQ(r.Find("git"), 1);
  EXPECT_TRUE(r.Add("", 3)) << "the owner decides whether an empty name is allowed";
  EXPECT_EQ(r.Find(""), 3);
}

TEST(Registry, SetReplaces) {
  Registry<std::shared_ptr<int>> r;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  r.Set("k8s", a);
  r.Set("k8s", b);
  // Two shared_ptr are equal only when they hold the same pointer, so this tells b from a by
  // identity.
  EXPECT_EQ(r.Find("k8s"), b);
  EXPECT_EQ(r.Names(), std::vector<std::string>{"k8s"});
}

TEST(Registry, FindHasAndNames) {
  Registry<std::string> r;
  EXPECT_EQ(r.Find("x"), std::nullopt);
  EXPECT_FALSE(r.Has("x"));
  EXPECT_TRUE(r.Names().empty());
  // Byte order: upper case before lower case, "a" before "a-b" before "ab".
  for (const char* name : {"ab", "a-b", "B", "a"}) EXPECT_TRUE(r.Add(name, std::string("v:") + name));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"B", "a", "a-b", "ab"}));
  EXPECT_TRUE(r.Has("a-b"));
  EXPECT_FALSE(r.Has("A"));
  // A copy: changing it leaves the stored value alone.
  std::optional<std::string> got = r.Find("ab");
  ASSERT_TRUE(got);
  *got = "changed";
  EXPECT_EQ(r.Find("ab"), "v:ab");
}

TEST(Registry, ReadersAndAWriterAtOnce) {
  Registry<int> r;
  ASSERT_TRUE(r.Add("fixed", 7));
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&r] {
      for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(r.Find("fixed"), 7);
        (void)r.Names();
      }
    });
  }
  // The index cycles through n0 to n49, so the first 50 calls insert and the rest replace; with
  // "fixed" that makes 51 names.
  for (int i = 0; i < 2000; ++i) r.Set("n" + std::to_string(i % 50), i);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(r.Names().size(), 51u);
}

}  // namespace
}  // namespace zeltra::byname
