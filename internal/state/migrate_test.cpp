// The migrator against a private PostgreSQL server.
#include "internal/state/migrate.h"

#include <gtest/gtest.h>

#include "pkg/dbutil/dbutil.h"
#include "tests/support/postgres.h"
#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

// Each test gets its own SQLite source in a temporary directory and a database "t" on its own
// PostgreSQL server as the target, so counts in one test never depend on another. The stores are
// declared after the directory and the server, so they are destroyed first, while the file and the
// server they use still exist.
class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps gtest from running the test body, which is why the
    // tests use both stores without checking them.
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
  // Ids are the prefix and an index from 0, so filling both stores with the same prefix makes rows
  // collide: three agents in the source and one in the target share a0. A failed ASSERT leaves
  // only this helper, not the calling test.
  void Agents(Store& s, int n, const std::string& prefix = "a") {
    for (int i = 0; i < n; ++i) {
      AgentRecord a{.ID = prefix + std::to_string(i), .Hostname = "h", .OS = "l", .Architecture = "x", .Status = "s",
                    .RegisteredAt = Time::Date(2026, 1, 1)};
      ASSERT_TRUE(s.CreateAgent(Ctx(), &a).ok());
    }
  }
  // A line counts only once its newline has been seen, so an unfinished last line is dropped.
  std::vector<std::string> LogLines(const std::string& name = "tx.jsonl") {
    std::vector<std::string> out;
    std::string text = dir_.ReadFile(name), line;
    for (char c : text) {
      if (c == '\n') out.push_back(line), line.clear();
      else line.push_back(c);
    }
    return out;
  }
  // Row id to log status, from the insert lines of a log.
  std::map<std::string, std::string> LoggedStatuses(const std::string& name) {
    std::map<std::string, std::string> out;
    for (const auto& l : LogLines(name)) {
      // Skips the key and four more characters, its two quotes, the colon and the value's opening
      // quote, so "op" moves 6 on. The value ends at the next quote, which suits only values
      // without escaped quotes; a missing key gives "".
      auto field = [&](const std::string& key) {
        size_t at = l.find("\"" + key + "\":\"");
        if (at == std::string::npos) return std::string();
        at += key.size() + 4;
        return l.substr(at, l.find('"', at) - at);
      };
      // Lines with another op are left out. An id logged twice keeps its later status.
      if (field("op") == "insert") out[field("id")] = field("status");
    }
    return out;
  }
  int64_t TargetCount(const std::string& table) {
    auto row = dbutil::QueryRow(*dst_->db(), Ctx(), "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(row.ok());
    // A failed query gives -1, which no real count can equal.
    return row.ok() ? (*row)->Int(0) : -1;
  }
  testsupport::TempDir dir_;
  testsupport::PostgresCluster pg_;
  std::unique_ptr<Store> src_, dst_;
};

// An empty table must still get its statistics entry, one progress update and one checkpoint. The
// second part fills whole pages exactly, where the row count of the last full page cannot show
// that the table has ended.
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

// The runs build on each other: the dry run must leave the target empty, the failing run must
// leave only a0 there, and the skipping run then completes the copy so that the counts match.
TEST_F(MigratorTest, DryRunSkipExistingAndErrors) {
  Agents(*src_, 3);
  BatchJobRecord j{.ID = "j", .Command = "c", .Status = "done"};
  ASSERT_TRUE(src_->CreateBatchJob(Ctx(), &j).ok());
  BatchAgentResultRecord r{.BatchJobID = "j", .AgentID = "a1", .Success = true};
  ASSERT_TRUE(src_->CreateBatchAgentResult(Ctx(), &r).ok());
  Migrator m(src_.get(), dst_.get());
  auto [dry, derr] = m.Migrate(Ctx(), {.DryRun = true, .TxLogPath = dir_.Join("tx.jsonl")});
  ASSERT_TRUE(derr.ok());
  // In a dry run Written counts the rows that would have gone over, although the target stays
  // empty.
  EXPECT_EQ(dry->Tables["agents"].Written, 3);
  EXPECT_TRUE(dst_->ListAgents(Ctx(), {})->empty());
  EXPECT_NE(LogLines()[0].find("\"status\":\"dryrun\""), std::string::npos);
  // A batch agent result is identified by two ids, which the log joins as job/agent.
  EXPECT_NE(dir_.ReadFile("tx.jsonl").find("\"id\":\"j/a1\""), std::string::npos);

  Agents(*dst_, 1);  // a0 is already there
  // With default options the first refused row ends the run. That is a0, in the first table, so
  // "commands" never gets a statistics entry.
  auto [fail, ferr] = m.Migrate(Ctx(), {});
  ASSERT_TRUE(ferr);
  EXPECT_NE(ferr.Message().find("unique constraint"), std::string::npos) << ferr.Message();
  EXPECT_EQ(fail->Tables["agents"].Errored, 1);
  EXPECT_EQ(fail->Tables.count("commands"), 0u);

  auto [skip, serr] = m.Migrate(Ctx(), {.SkipExisting = true});
  ASSERT_TRUE(serr.ok()) << serr.Message();
  // Of a0 to a2 only a0 is skipped. The two written rows also show that the failed run left
  // nothing of its page behind.
  EXPECT_EQ(skip->Tables["agents"].Skipped, 1);
  EXPECT_EQ(skip->Tables["agents"].Written, 2);
  EXPECT_EQ(skip->Tables["batch_agent_results"].Written, 1);

  auto v = m.ValidateMigration(Ctx());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(v->Match);
  EXPECT_EQ(v->NotMigrated.size(), 6u);
  // A directory cannot be opened as a log file, so the run ends before there are statistics to
  // return.
  EXPECT_FALSE(m.Migrate(Ctx(), {.TxLogPath = dir_.path()}).first.has_value());
}

TEST_F(MigratorTest, ContinueOnErrorRecordsEveryFailureInOrder) {
  Agents(*src_, 5);
  ASSERT_TRUE(dst_->db()->Exec(Ctx(), "ALTER TABLE agents ADD CONSTRAINT no_odd CHECK (id NOT IN ('a1', 'a3'))").ok());
  Migrator m(src_.get(), dst_.get());
  // The page size of 10 puts the five agents in one page, so both refusals happen within the same
  // page and must still be recorded separately, in row order.
  auto [stats, err] = m.Migrate(Ctx(), {.BatchSize = 10, .ContinueOnError = true});
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(stats->Errors.size(), 2u);
  EXPECT_EQ(stats->Errors[0].ID, "a1");
  EXPECT_EQ(stats->Errors[1].ID, "a3");
  EXPECT_EQ(stats->Tables["agents"].Written, 3);
  EXPECT_EQ(dst_->ListAgents(Ctx(), {})->size(), 3u);
}

// Pages go over in one piece; a page with a row the target refuses is
// rolled back and redone row by row, so its other rows still arrive and
// each row keeps its own outcome.
TEST_F(MigratorTest, FailingRowInsideABatch) {
  // With a page size of 4 the pages are a0-a3, a4-a7 and a8-a9: one with the duplicate, one with
  // the refused row and one with neither.
  const int kRows = 10;
  Agents(*src_, kRows);
  // a1 is already in the target; the target refuses a5 outright.
  ASSERT_TRUE(dst_->db()->Exec(Ctx(), "ALTER TABLE agents ADD CONSTRAINT no_a5 CHECK (id <> 'a5')").ok());
  struct Case {
    bool continueOnError, skipExisting;
    // Expected status of a0..a9 in order; "" for a row never read.
    std::vector<std::string> statuses;
  };
  const std::string ok = "ok", skip = "skipped", bad = "error";
  // In the second case the run stops at a1, so Read is 2, Written 1 and Errored 1; a2 and a3 do
  // not count although they share its page. In the last case a1 is skipped and a5 stops the run:
  // Read 6, Written 4, Skipped 1, Errored 1.
  const std::vector<Case> cases = {
      {true, false, {ok, bad, ok, ok, ok, bad, ok, ok, ok, ok}},
      {false, false, {ok, bad, "", "", "", "", "", "", "", ""}},
      {true, true, {ok, skip, ok, ok, ok, bad, ok, ok, ok, ok}},
      {false, true, {ok, skip, ok, ok, ok, bad, "", "", "", ""}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(testing::Message() << "case " << n);
    // CASCADE also empties the tables that refer to agents. Constraints survive a TRUNCATE, so the
    // one ALTER above serves each case.
    ASSERT_TRUE(dst_->db()->Exec(Ctx(), "TRUNCATE agents CASCADE").ok());
    // The hostname differs from the source's "h", so an overwritten row would show at the end of
    // the case.
    AgentRecord held{.ID = "a1", .Hostname = "kept", .OS = "l", .Architecture = "x", .Status = "s",
                     .RegisteredAt = Time::Date(2025, 1, 1)};
    ASSERT_TRUE(dst_->CreateAgent(Ctx(), &held).ok());
    const std::string log = "case" + std::to_string(n) + ".jsonl";
    Migrator m(src_.get(), dst_.get());
    auto [stats, err] = m.Migrate(Ctx(), {.BatchSize = 4,
                                          .ContinueOnError = c.continueOnError,
                                          .SkipExisting = c.skipExisting,
                                          .TxLogPath = dir_.Join(log)});
    ASSERT_TRUE(stats);
    TableStats want;
    std::vector<std::string> failed;
    std::map<std::string, std::string> logged;
    // Derives the expected counts, log and error list from the one status list, so they cannot
    // disagree with each other.
    for (int i = 0; i < kRows; ++i) {
      const std::string& st = c.statuses[i];
      if (st.empty()) continue;
      const std::string id = "a" + std::to_string(i);
      logged[id] = st;
      ++want.Read;
      if (st == ok) ++want.Written;
      if (st == skip) ++want.Skipped;
      if (st == bad) ++want.Errored, failed.push_back(id);
    }
    const TableStats& got = stats->Tables["agents"];
    EXPECT_EQ(got.Read, want.Read);
    EXPECT_EQ(got.Written, want.Written);
    EXPECT_EQ(got.Skipped, want.Skipped);
    EXPECT_EQ(got.Errored, want.Errored);
    std::vector<std::string> errorIDs;
    for (const auto& e : stats->Errors) errorIDs.push_back(e.ID);
    EXPECT_EQ(errorIDs, failed);
    for (const auto& e : stats->Errors) {
      EXPECT_NE(e.Err.Message().find(e.ID == "a5" ? "no_a5" : "unique constraint"), std::string::npos)
          << e.Err.Message();
    }
    EXPECT_EQ(LoggedStatuses(log), logged);
    // Without --continue-on-error the first failure ends the run with it.
    EXPECT_EQ(static_cast<bool>(err), !c.continueOnError) << err.Message();
    if (err) EXPECT_EQ(err.Message(), stats->Errors.front().Err.Message());
    // The 1 is the a1 put there beforehand: in the first case 8 rows are written and the target
    // holds 9.
    EXPECT_EQ(TargetCount("agents"), 1 + want.Written);
    auto kept = dst_->GetAgent(Ctx(), "a1");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->Hostname, "kept");
  }
}

// Batch agent results are reported after each job's results (a job
// without results included), and a result already in the target is
// skipped by its job and agent ids together.
TEST_F(MigratorTest, BatchResultsProgressPerJobAndSkipByBothIds) {
  Agents(*src_, 3);
  const std::vector<int> perJob = {2, 0, 3};
  for (size_t j = 0; j < perJob.size(); ++j) {
    BatchJobRecord job{.ID = "j" + std::to_string(j), .Command = "c", .Status = "done"};
    ASSERT_TRUE(src_->CreateBatchJob(Ctx(), &job).ok());
    for (int r = 0; r < perJob[j]; ++r) {
      BatchAgentResultRecord res{.BatchJobID = job.ID, .AgentID = "a" + std::to_string(r), .Success = true};
      ASSERT_TRUE(src_->CreateBatchAgentResult(Ctx(), &res).ok());
    }
  }
  // The target already has j0 and its result for a1, with other contents.
  Agents(*dst_, 3);
  BatchJobRecord j0{.ID = "j0", .Command = "other", .Status = "done"};
  ASSERT_TRUE(dst_->CreateBatchJob(Ctx(), &j0).ok());
  BatchAgentResultRecord held{.BatchJobID = "j0", .AgentID = "a1", .Success = false, .Error = "kept"};
  ASSERT_TRUE(dst_->CreateBatchAgentResult(Ctx(), &held).ok());

  // The sizes are smaller than a job's results, equal to those of j0, and larger than the five
  // results together.
  for (int64_t batch : {1, 2, 10}) {
    SCOPED_TRACE(testing::Message() << "batch size " << batch);
    // Only the copied results are removed. The agents and jobs from the round before stay, so each
    // round depends on SkipExisting to get past them.
    ASSERT_TRUE(dst_->db()->Exec(Ctx(), "DELETE FROM batch_agent_results WHERE NOT (batch_job_id = 'j0' AND "
                                        "agent_id = 'a1')").ok());
    std::vector<int64_t> seen;
    const std::string log = "b" + std::to_string(batch) + ".jsonl";
    Migrator m(src_.get(), dst_.get());
    auto [stats, err] = m.Migrate(Ctx(), {.BatchSize = batch,
                                          .SkipExisting = true,
                                          .Progress =
                                              [&](const ProgressUpdate& u) {
                                                if (u.Table == "batch_agent_results") seen.push_back(u.RowsCompleted);
                                              },
                                          .TxLogPath = dir_.Join(log)});
    ASSERT_TRUE(err.ok()) << err.Message();
    // One update after each job, whatever the page size, then one at the end.
    std::vector<int64_t> want;
    // For 2, 0 and 3 results the running totals are 2, 2, 5 and the closing update repeats 5. The
    // job without results shows up as the repeated 2.
    int64_t done = 0;
    for (int n : perJob) want.push_back(done += n);
    want.push_back(done);
    EXPECT_EQ(seen, want);
    const TableStats& ts = stats->Tables["batch_agent_results"];
    EXPECT_EQ(ts.Read, done);
    EXPECT_EQ(ts.Skipped, 1);
    // Five rows are read, the held one is skipped and four are written, which brings the target
    // back to five.
    EXPECT_EQ(ts.Written, done - 1);
    EXPECT_EQ(LoggedStatuses(log)["j0/a1"], "skipped");
    EXPECT_EQ(LoggedStatuses(log)["j2/a2"], "ok");
    EXPECT_EQ(dst_->GetBatchAgentResult(Ctx(), "j0", "a1")->Error, "kept");
    EXPECT_EQ(TargetCount("batch_agent_results"), done);
  }
}

// A target column whose type the rows cannot be streamed into: the rows
// go one by one and arrive all the same.
TEST_F(MigratorTest, UnstreamableColumnTypeGoesRowByRow) {
  for (int k = 0; k < 3; ++k) {
    APIKeyRecord key{.ID = "k" + std::to_string(k), .Name = "n", .KeyHash = "h" + std::to_string(k), .Role = "admin",
                     .CreatedAt = Time::Date(2026, 1, 1)};
    ASSERT_TRUE(src_->CreateAPIKey(Ctx(), &key).ok());
  }
  // Strings are streamed only into text and varchar columns, so a role column of type name makes
  // EncodeCopy refuse the page. A single insert sends the role as a text parameter, which the
  // server converts itself.
  ASSERT_TRUE(dst_->db()->Exec(Ctx(), "ALTER TABLE apikeys ALTER COLUMN role TYPE name").ok());
  Migrator m(src_.get(), dst_.get());
  auto [stats, err] = m.Migrate(Ctx(), {});
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(stats->Tables["apikeys"].Written, 3);
  EXPECT_EQ(TargetCount("apikeys"), 3);
  EXPECT_EQ(dst_->GetAPIKey(Ctx(), "k2")->Role, "admin");
}

}  // namespace
}  // namespace zeltra::state
