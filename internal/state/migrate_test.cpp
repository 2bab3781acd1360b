// The migrator against a private PostgreSQL server.
#include "internal/state/migrate.h"

#include <gtest/gtest.h>

#include "pkg/dbutil/dbutil.h"
#include "tests/support/postgres.h"
#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::PostgresCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(pg_.Start().ok()) << pg_.Log();
    ASSERT_TRUE(pg_.CreateDatabase("t").ok());
    Config s{.Backend = "sqlite", .SQLite = {.Path = dir_.Join("s.db")}};
    auto src = NewStore(&s);
    ASSERT_TRUE(src.ok());
    src_ = std::move(*src);
    Config d{.Backend = "postgresql", .PostgreSQL = {.DSN = pg_.ConnString("t") + " sslmode=disable"}};
    auto dst = NewStore(&d);
    ASSERT_TRUE(dst.ok()) << dst.error().Message();
    dst_ = std::move(*dst);
  }
  void Agents(Store& s, int n, const std::string& prefix = "a") {
    for (int i = 0; i < n; ++i) {
      AgentRecord a{.ID = prefix + std::to_string(i), .Hostname = "h", .OS = "l", .Architecture = "x", .Status = "s",
                    .RegisteredAt = Time::Date(2026, 1, 1)};
      ASSERT_TRUE(s.CreateAgent(Ctx(), &a).ok());
    }
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    std::string text = dir_.ReadFile("tx.jsonl"), line;
    for (char c : text) {
      if (c == '\n') out.push_back(line), line.clear();
      else line.push_back(c);
    }
    return out;
  }
  testsupport::TempDir dir_;
  testsupport::PostgresCluster pg_;
  std::unique_ptr<Store> src_, dst_;
};

TEST_F(MigratorTest, EmptySourceAndExactPages) {
  std::vector<ProgressUpdate> updates;
  Migrator m(src_.get(), dst_.get());
  auto [stats, err] = m.Migrate(Ctx(), {.Progress = [&](const ProgressUpdate& u) { updates.push_back(u); },
                                        .TxLogPath = dir_.Join("tx.jsonl")});
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Tables.size(), 5u);
  EXPECT_EQ(stats->Tables["agents"].Read, 0);
  ASSERT_EQ(updates.size(), 5u);
  EXPECT_EQ(updates[0].RowsTotal, 0);
  EXPECT_EQ(updates[0].ETA.count(), 0);
  EXPECT_EQ(LogLines().size(), 5u);  // a checkpoint per table

  Agents(*src_, 4);
  updates.clear();
  auto [s2, e2] = m.Migrate(Ctx(), {.BatchSize = 2, .Progress = [&](const ProgressUpdate& u) { updates.push_back(u); }});
  ASSERT_TRUE(e2.ok()) << e2.Message();
  EXPECT_EQ(s2->Tables["agents"].Written, 4);
  // Two full pages, then the empty page that ends the table.
  EXPECT_EQ(updates[0].RowsCompleted, 2);
  EXPECT_EQ(updates[1].RowsCompleted, 4);
  EXPECT_EQ(updates[2].RowsCompleted, 4);
}

TEST_F(MigratorTest, DryRunSkipExistingAndErrors) {
  Agents(*src_, 3);
  BatchJobRecord j{.ID = "j", .Command = "c", .Status = "done"};
  ASSERT_TRUE(src_->CreateBatchJob(Ctx(), &j).ok());
  BatchAgentResultRecord r{.BatchJobID = "j", .AgentID = "a1", .Success = true};
  ASSERT_TRUE(src_->CreateBatchAgentResult(Ctx(), &r).ok());
  Migrator m(src_.get(), dst_.get());
  auto [dry, derr] = m.Migrate(Ctx(), {.DryRun = true, .TxLogPath = dir_.Join("tx.jsonl")});
  ASSERT_TRUE(derr.ok());
  EXPECT_EQ(dry->Tables["agents"].Written, 3);
  EXPECT_TRUE(dst_->ListAgents(Ctx(), {})->empty());
  EXPECT_NE(LogLines()[0].find("\"status\":\"dryrun\""), std::string::npos);
  EXPECT_NE(dir_.ReadFile("tx.jsonl").find("\"id\":\"j/a1\""), std::string::npos);

  Agents(*dst_, 1);  // a0 is already there
  auto [fail, ferr] = m.Migrate(Ctx(), {});
  ASSERT_TRUE(ferr);
  EXPECT_NE(ferr.Message().find("unique constraint"), std::string::npos) << ferr.Message();
  EXPECT_EQ(fail->Tables["agents"].Errored, 1);
  EXPECT_EQ(fail->Tables.count("commands"), 0u);

  auto [skip, serr] = m.Migrate(Ctx(), {.SkipExisting = true});
  ASSERT_TRUE(serr.ok()) << serr.Message();
  EXPECT_EQ(skip->Tables["agents"].Skipped, 1);
  EXPECT_EQ(skip->Tables["agents"].Written, 2);
  EXPECT_EQ(skip->Tables["batch_agent_results"].Written, 1);

  auto v = m.ValidateMigration(Ctx());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(v->Match);
  EXPECT_EQ(v->NotMigrated.size(), 6u);
  EXPECT_FALSE(m.Migrate(Ctx(), {.TxLogPath = dir_.path()}).first.has_value());
}

TEST_F(MigratorTest, ContinueOnErrorRecordsEveryFailureInOrder) {
  Agents(*src_, 5);
  ASSERT_TRUE(dst_->db()->Exec(Ctx(), "ALTER TABLE agents ADD CONSTRAINT no_odd CHECK (id NOT IN ('a1', 'a3'))").ok());
  Migrator m(src_.get(), dst_.get());
  auto [stats, err] = m.Migrate(Ctx(), {.BatchSize = 10, .ContinueOnError = true});
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(stats->Errors.size(), 2u);
  EXPECT_EQ(stats->Errors[0].ID, "a1");
  EXPECT_EQ(stats->Errors[1].ID, "a3");
  EXPECT_EQ(stats->Tables["agents"].Written, 3);
  EXPECT_EQ(dst_->ListAgents(Ctx(), {})->size(), 3u);
}

}  // namespace
}  // namespace zeltra::state
