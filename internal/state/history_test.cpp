/*
 * Runs the history adapter against a SQLite store in a temporary directory: runs are written
 * through the store and read back through the engine's interface. It covers filtering, order,
 * field and time conversion, and a refused sort column.
 */
#include "internal/state/history.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

TEST(StoreHistory, ServesTheEngineFromTheStore) {
  // Declared first so it is destroyed last, after the store that has its database file inside it.
  testsupport::TempDir dir;
  Config cfg{.Backend = "sqlite", .SQLite = {.Path = dir.Join("s.db")}};
  auto opened = NewStore(&cfg);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<Store> store = std::move(*opened);
  for (int i = 0; i < 3; ++i) {
    StateRunRecord r{.ID = "r" + std::to_string(i), .Mode = "apply", .Source = "s", .ClusterID = "c", .AgentID = "a",
                     .StartedAt = Time::Date(2026, 1, 1, 0, 0, i), .Status = i == 1 ? "failed" : "completed",
                     .DeclarationsJSON = "[{\"ID\":\"d\"}]"};
    ASSERT_TRUE(store->CreateStateRun(Ctx(), &r).ok());
  }
  StoreHistory h(store);
  // r1 is "failed" and drops out; of r0 and r2, descending start time puts r2, started at second
  // 2, first.
  auto runs = h.ListStateRuns(Ctx(), {.agent_id = "a", .status = "completed", .limit = 200,
                                      .sort_column = "started_at", .sort_desc = true});
  ASSERT_TRUE(runs.ok()) << runs.error().Message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0]->id, "r2");
  EXPECT_EQ((*runs)[0]->cluster_id, "c");
  EXPECT_EQ((*runs)[0]->declarations_json, "[{\"ID\":\"d\"}]");
  EXPECT_EQ((*runs)[0]->started_at, Time::Date(2026, 1, 1, 0, 0, 2).ToTimePoint());
  // EndedAt was not set on the record, so it comes back as the clock's epoch.
  EXPECT_EQ((*runs)[0]->ended_at, std::chrono::system_clock::time_point{});
  auto bad = h.ListStateRuns(Ctx(), {.sort_column = "hostname"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "state: sort column \"hostname\" not allowed; allowed: [id mode status agent_id started_at ended_at]");
}

}  // namespace
}  // namespace zeltra::state
