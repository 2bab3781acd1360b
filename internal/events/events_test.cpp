/*
 * Fixes the event vocabulary by spelling out names, order and counts as literals, separately from
 * the tables they check. Adding or renaming a category, type or severity therefore needs a
 * matching change here. The tests go from single names, through the severity conversions, to the
 * agreement between the flat list of types and the index by category.
 */
#include "internal/events/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zeltra::events {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Splitting does not depend on validity: "agent..x" is invalid, yet it still yields "agent" and
// ".x", because the cut is at the first dot.
TEST(EventType, CategorySubtypeAndValidity) {
  struct Case {
    std::string name;
    std::string category;
    std::string subtype;
    bool valid;
  };
  const Case cases[] = {
      {"agent.heartbeat_failed", "agent", "heartbeat_failed", true},
      {"state.apply.start", "state", "apply.start", true},
      {"webhook.test", "webhook", "test", true},
      {"webhook", "", "", false},
      {".agent", "", "agent", false},
      {"agent.", "agent", "", false},
      {"agent..x", "agent", ".x", false},
      {"Agent.Connect", "Agent", "Connect", false},
      {"agent.con nect", "agent", "con nect", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventType t(c.name);
    EXPECT_EQ(t.Category().String(), c.category);
    EXPECT_EQ(t.Subtype(), c.subtype);
    EXPECT_EQ(t.IsValid(), c.valid);
    EXPECT_EQ(t.String(), c.name);
  }
}

TEST(Category, KnownSetInDeclarationOrder) {
  std::vector<std::string> names;
  for (const Category& c : KnownCategories()) {
    EXPECT_TRUE(c.IsKnown()) << c.String();
    names.push_back(c.String());
  }
  EXPECT_THAT(names, ElementsAre("agent", "job", "state", "system", "user", "policy", "runbook", "gitops"));
  EXPECT_FALSE(Category("webhook").IsKnown());
  // A well-formed event type may belong to an unknown category, so the two checks are separate.
  EXPECT_FALSE(EventType("webhook.test").Category().IsKnown());
  EXPECT_FALSE(Category("").IsKnown());
  EXPECT_FALSE(Category("Agent").IsKnown());
}

TEST(Severity, NamesAndTextCodec) {
  const std::pair<Severity, std::string> named[] = {
      {Severity::Unknown, "unknown"}, {Severity::Debug, "debug"}, {Severity::Info, "info"},
      {Severity::Warn, "warn"},       {Severity::Error, "error"}, {Severity::Critical, "critical"},
  };
  for (const auto& [s, name] : named) {
    EXPECT_TRUE(IsValid(s));
    EXPECT_EQ(String(s), name);
    auto text = MarshalText(s);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, name);
    auto back = UnmarshalText(name);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  // The first value above Critical. The cast is well defined because the enum has a fixed
  // underlying type.
  const auto six = static_cast<Severity>(6);
  EXPECT_FALSE(IsValid(six));
  EXPECT_EQ(String(six), "severity(6)");
  EXPECT_EQ(MarshalText(six).error().Message(), "events: severity 6 out of range");
  // Near misses show that matching is exact: no case folding, no longer spellings, no trimming of
  // spaces.
  for (const char* bad : {"", "Info", "warning", " info"}) {
    auto r = UnmarshalText(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "events: unknown severity \"" + std::string(bad) + "\"");
  }
}

TEST(Canonical, IndexByCategory) {
  EXPECT_EQ(CanonicalTypes().size(), 30u);
  for (const EventType& t : CanonicalTypes()) {
    EXPECT_TRUE(t.IsValid()) << t.String();
    EXPECT_TRUE(t.Category().IsKnown()) << t.String();
  }
  const auto& index = CanonicalByCategory();
  // An event type with an unlisted category would add a ninth key and fail here.
  ASSERT_EQ(index.size(), 8u);
  EXPECT_THAT(index.at(CategoryGitOps), IsEmpty());
  std::vector<std::string> runbook;
  for (const EventType& t : index.at(CategoryRunbook)) runbook.push_back(t.String());
  EXPECT_THAT(runbook,
              ElementsAre("runbook.execute.start", "runbook.execute.done", "runbook.execute.fail", "runbook.step.start",
                          "runbook.step.done", "runbook.step.fail", "runbook.step.skip"));
  // The counts add up as 5 + 4 + 5 + 4 + 3 + 2 + 7 + 0 = 30, the size of the flat list, so the
  // index neither loses nor repeats a type.
  const std::pair<Category, size_t> counts[] = {
      {CategoryAgent, 5}, {CategoryJob, 4},    {CategoryState, 5},   {CategorySystem, 4},
      {CategoryUser, 3},  {CategoryPolicy, 2}, {CategoryRunbook, 7}, {CategoryGitOps, 0},
  };
  size_t total = 0;
  for (const auto& [c, n] : counts) {
    EXPECT_EQ(index.at(c).size(), n) << c.String();
    for (const EventType& t : index.at(c)) EXPECT_EQ(t.Category(), c);
    total += n;
  }
  EXPECT_EQ(total, CanonicalTypes().size());
}

TEST(AuditFields, TheSixStandardNames) {
  // A std::set iterates in sorted order, so the names are expected alphabetically and not as the
  // table lists them.
  EXPECT_THAT(AuditFields(), ElementsAre("action", "actor", "outcome", "reason", "resource", "resource_type"));
}

}  // namespace
}  // namespace zeltra::events
