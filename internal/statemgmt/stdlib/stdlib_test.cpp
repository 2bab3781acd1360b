/*
 * Checks the built-in table against a real Registry and then the walk that fills one. The first
 * tests need the shipped modules, while the RegisterEntries tests pass small tables of Dummy
 * factories, so their refusals do not depend on what the list holds. Apart from the
 * default-registry test, each builds its own Registry.
 */
#include "internal/statemgmt/stdlib/stdlib.h"

#include <gtest/gtest.h>

#include <set>

namespace zeltra::statemgmt::stdlib {
namespace {

TEST(Table, KeysAreUniqueSortedAndRegistered) {
  // The set sorts by byte and drops duplicates, so the comparison with List() below holds just
  // when that list is sorted and free of repeats.
  std::set<std::string> seen;
  for (const auto& e : Table()) {
    EXPECT_TRUE(seen.insert(std::string(e.key)).second) << "duplicate key " << e.key;
    EXPECT_TRUE(static_cast<bool>(e.factory)) << e.key;
  }
  EXPECT_EQ(List(), std::vector<std::string>(seen.begin(), seen.end()));

  Registry r;
  ASSERT_FALSE(RegisterAll(&r));
  EXPECT_EQ(r.List(), List());
  // Package directory names are not keys.
  for (const char* dir : {"kmod", "pkg", "timer", "pki"}) {
    EXPECT_FALSE(r.Has(dir)) << dir;
    EXPECT_FALSE(Has(dir)) << dir;
  }
}

TEST(Table, EveryModuleNamesItselfByItsKeyAndIsDocumented) {
  Registry r;
  ASSERT_FALSE(RegisterAll(&r));
  auto docs = Docs();
  for (const auto& key : List()) {
    auto m = r.Get(key);
    ASSERT_TRUE(m.ok()) << key;
    EXPECT_EQ((*m)->Name(), key);
    EXPECT_FALSE((*m)->ValidStates().empty()) << key;
    ASSERT_EQ(docs.count(key), 1u) << key << " does not document itself";
    EXPECT_FALSE(docs[key].summary.empty()) << key;
    EXPECT_FALSE(docs[key].category.empty()) << key;
  }
}

// Name() stays "dummy" under whatever key the factory is registered: the registry goes by the key
// it is given.
class Dummy final : public Module {
 public:
  ApplyReply Apply(const context::Context&, const Declaration*) override { return {}; }
  CheckReply Check(const context::Context&, const Declaration*) override { return {}; }
  std::string Name() const override { return "dummy"; }
  Result<bool> Test(const context::Context&, const Declaration*) override { return true; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
};

TEST(RegisterAll, RefusalEndsTheWalkWithTheKey) {
  if (Table().empty()) GTEST_SKIP() << "no built-in module in the table yet";
  Registry r;
  std::string first(Table().front().key);
  // Taking the table's first key beforehand makes RegisterAll fail on its first entry, so the
  // registry ends with that single key.
  ASSERT_FALSE(r.Register(first, [] { return std::make_unique<Dummy>(); }));
  Error err = RegisterAll(&r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrModuleAlreadyRegistered));
  EXPECT_EQ(err.Message(), "stdlib: register " + first + ": statemgmt: module already registered: \"" + first + "\"");
  EXPECT_EQ(r.List(), std::vector<std::string>{first});
}

Factory DummyFactory() {
  return [] { return std::make_unique<Dummy>(); };
}

TEST(RegisterEntries, FirstRefusalStopsTheWalk) {
  // With bond already taken, archive goes in, bond is refused and cmd is not reached.
  const std::vector<Entry> table = {{"archive", DummyFactory()}, {"bond", DummyFactory()}, {"cmd", DummyFactory()}};
  Registry r;
  ASSERT_FALSE(r.Register("bond", DummyFactory()));
  Error err = detail::RegisterEntries(table, &r);
  EXPECT_EQ(err.Message(), "stdlib: register bond: statemgmt: module already registered: \"bond\"");
  EXPECT_TRUE(err.Is(ErrModuleAlreadyRegistered));
  // Entries before the refusal stay registered; the rest are not.
  EXPECT_EQ(r.List(), (std::vector<std::string>{"archive", "bond"}));

  // A null factory is refused by Register itself; the walk only adds its prefix.
  const std::vector<Entry> nil = {{"x", nullptr}};
  EXPECT_EQ(detail::RegisterEntries(nil, &r).Message(), "stdlib: register x: statemgmt: nil module factory: \"x\"");
}

TEST(RegisterEntries, NullRegistryMeansTheDefault) {
  // This entry goes into the shared default registry and is not removed here, hence a key that no
  // real module would use.
  const std::vector<Entry> table = {{"stdlib-test-only-key", DummyFactory()}};
  ASSERT_FALSE(detail::RegisterEntries(table, nullptr));
  EXPECT_TRUE(DefaultRegistry().Has("stdlib-test-only-key"));
}

TEST(RegisterAll, TwiceFails) {
  if (Table().empty()) GTEST_SKIP() << "no built-in module in the table yet";
  Registry r;
  ASSERT_FALSE(RegisterAll(&r));
  EXPECT_TRUE(RegisterAll(&r).Is(ErrModuleAlreadyRegistered));
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib
