// One suite for both engines: every case runs on a fresh SQLite file and,
// in the postgres build of this file, on a fresh database of a throwaway
// PostgreSQL server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/state/store.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/postgres.h"
#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

using namespace std::chrono_literals;

// Fixed instants within one minute, so that T(1) < T(2) holds and expected values can be written
// out. They do not follow the clock, which matters where a retention rule measures age from now.
Time T(int sec, int64_t nsec = 0) { return Time::Date(2026, 3, 1, 12, 0, sec, nsec); }

// GoogleTest builds a new fixture object for each case, so the directory, the server and the store
// are not shared and cases may reuse ids such as "a" or "e1". The parameter picks the engine, and
// SetUp leaves an open store in store_ for the case to use.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {}
  // A failed ASSERT or a skip returns early with store_ still null. GoogleTest then leaves out the
  // test body but still calls TearDown.
  void SetUp() override {
    if (GetParam() == "sqlite") {
      cfg_.Backend = "sqlite";
      cfg_.SQLite.Path = dir_.Join("state.db");
    } else {
      // Without a usable server the case is reported as skipped, with the reason as its message,
      // instead of failing.
      if (std::string why = testsupport::PostgresCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
      pg_ = std::make_unique<testsupport::PostgresCluster>();
      Error err = pg_->Start();
      ASSERT_TRUE(err.ok()) << err.Message();
      ASSERT_TRUE(pg_->CreateDatabase("zeltra").ok());
      cfg_.Backend = "postgresql";
      // The leading space separates this setting from the ones already in the connection string.
      cfg_.PostgreSQL.DSN = pg_->ConnString("zeltra") + " sslmode=disable";
    }
    auto s = NewStore(&cfg_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The null check covers a SetUp that ended early. Closing here, ahead of the store's
    // destructor, lets a failing Close fail the case, as the destructor would drop the error.
    if (store_) EXPECT_TRUE(store_->Close().ok());
  }
  bool pg() const { return GetParam() != "sqlite"; }

  // An ASSERT in a helper leaves just the helper, so the case goes on after a failed insert. With
  // the default reg, agents tie on registered_at; cases that look at the order pass their own
  // times or sort by id.
  void Agent(const std::string& id, StringMap labels = {}, Time reg = T(0)) {
    AgentRecord a;
    a.ID = id;
    a.Hostname = "host-" + id;
    a.OS = "linux";
    a.Architecture = "amd64";
    a.Status = "online";
    a.RegisteredAt = reg;
    a.Labels = std::move(labels);
    ASSERT_TRUE(store_->CreateAgent(ctx_, &a).ok());
  }

  // Members are destroyed in reverse order, so store_ goes before the server and the directory
  // that hold its data. Keep store_ declared after both.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::PostgresCluster> pg_;
  Config cfg_;
  std::unique_ptr<Store> store_;
  Ctx ctx_;
};

TEST_P(StoreTest, AgentRoundTripAndNullableColumns) {
  AgentRecord a;
  a.ID = "a1";
  a.Hostname = "h";
  a.OS = "linux";
  a.Architecture = "arm64";
  a.IPAddresses = std::vector<std::string>{"10.0.0.1", "::1"};
  a.Status = "online";
  // The 120 ms part checks that fractions of a second survive storage.
  a.RegisteredAt = T(1, 120000000);
  // Written as an integer but read back as a float: the value passes through JSON, whose numbers
  // carry no integer type.
  a.Metrics = value::Map{{"cpu", value::Value(int64_t{3})}};
  ASSERT_TRUE(store_->CreateAgent(ctx_, &a).ok());
  auto got = store_->GetAgent(ctx_, "a1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->IPAddresses, a.IPAddresses);
  // An unset optional must come back unset, not as an empty map; the update further down checks
  // the opposite case.
  EXPECT_FALSE(got->Labels.has_value());
  EXPECT_EQ(got->PlatformVersion, "");
  EXPECT_TRUE(got->LastHeartbeatAt.IsZero());
  EXPECT_TRUE(got->CertNotAfter.IsZero());
  EXPECT_EQ(got->RegisteredAt, a.RegisteredAt);
  ASSERT_TRUE(got->Metrics.has_value());
  EXPECT_TRUE(got->Metrics->at("cpu").is_float());
  EXPECT_EQ(got->Metrics->at("cpu").as_float(), 3.0);

  EXPECT_TRUE(store_->GetAgent(ctx_, "nope").error() == ErrNotFound);
  EXPECT_TRUE(store_->UpdateAgentHeartbeat(ctx_, "nope", T(2)) == ErrNotFound);
  ASSERT_TRUE(store_->UpdateAgentHeartbeat(ctx_, "a1", T(2)).ok());
  EXPECT_EQ(store_->GetAgent(ctx_, "a1")->LastHeartbeatAt, T(2));
  // A zero time replaces the T(2) stored just before, so the column is cleared rather than left
  // alone.
  ASSERT_TRUE(store_->UpdateAgentHeartbeat(ctx_, "a1", Time()).ok());
  EXPECT_TRUE(store_->GetAgent(ctx_, "a1")->LastHeartbeatAt.IsZero());

  a.Hostname = "renamed";
  // An empty map is a value of its own and has to stay distinct from the unset labels seen after
  // the create.
  a.Labels = StringMap{};
  ASSERT_TRUE(store_->UpdateAgent(ctx_, &a).ok());
  got = store_->GetAgent(ctx_, "a1");
  EXPECT_EQ(got->Hostname, "renamed");
  ASSERT_TRUE(got->Labels.has_value());
  EXPECT_TRUE(got->Labels->empty());

  Error dup = store_->CreateAgent(ctx_, &a);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Message().rfind("state: CreateAgent: ", 0), 0u);
  // A second agent with the same ID fails with the engine's error under the method's prefix.
  // Unlike audit entries, events and join tokens, agents do not map this to ErrDuplicateRecord, so
  // callers cannot test for it that way.
  EXPECT_FALSE(dup.Is(ErrDuplicateRecord));
  EXPECT_EQ(store_->CreateAgent(ctx_, nullptr).Message(), "state: CreateAgent: nil record");
}

// Pins down where the engines answer the same label filter differently. PostgreSQL compares key
// and value exactly, whereas SQLite matches by pattern: ASCII case is ignored and "_" stands for
// one arbitrary character.
TEST_P(StoreTest, AgentLabelFilterPerEngine) {
  Agent("a", {{"env", "prod"}});
  Agent("b", {{"env", "PROD"}});
  Agent("c", {{"tier", "web"}});
  Agent("d", {{"k\"ey", "v"}});
  auto ids = [&](AgentFilter f) {
    std::vector<std::string> out;
    // Sorting by id gives a fixed order; these agents all share one registration time, which the
    // default order could not tell apart.
    f.SortColumn = "id";
    auto l = store_->ListAgents(ctx_, f);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (l.ok())
      for (auto& a : *l) out.push_back(a.ID);
    return out;
  };
  using V = std::vector<std::string>;
  if (pg()) {
    EXPECT_EQ(ids({.LabelKey = "env", .LabelValue = "prod"}), V{"a"});
    EXPECT_EQ(ids({.LabelKey = "env", .LabelValue = "pr_d"}), V{});
    // Built by the JSON encoder: a quote in the key is escaped, not injected.
    EXPECT_EQ(ids({.LabelKey = "k\"ey", .LabelValue = "v"}), V{"d"});
  } else {
    // Both "prod" and "PROD" match here. The parentheses around the expected list keep its comma
    // from splitting the macro argument.
    EXPECT_EQ(ids({.LabelKey = "env", .LabelValue = "prod"}), (V{"a", "b"}));
    EXPECT_EQ(ids({.LabelKey = "env", .LabelValue = "pr_d"}), (V{"a", "b"}));
  }
  // A key without a value asks whether the label exists, whatever it holds.
  EXPECT_EQ(ids({.LabelKey = "tier"}), V{"c"});
  // A value without a key is no filter at all, so the four agents all come back.
  EXPECT_EQ(ids({.LabelValue = "prod"}).size(), 4u);
  // A column name cannot be bound as a query parameter, so it is compared with a fixed list and
  // refused before it can reach the SQL text.
  auto bad = store_->ListAgents(ctx_, {.SortColumn = "id; DROP TABLE agents"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "state: sort column \"id; DROP TABLE agents\" not allowed; allowed: [id hostname status registered_at "
            "last_heartbeat_at]");
}

TEST_P(StoreTest, ListPagingAndDefaultOrder) {
  for (int i = 0; i < 5; ++i) Agent("a" + std::to_string(i), {}, T(i));
  // With no SortColumn the default order applies and SortDesc = false does not turn it round: a4,
  // registered last, still comes first.
  auto l = store_->ListAgents(ctx_, {.SortDesc = false});
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 5u);
  EXPECT_EQ(l->front().ID, "a4");  // default: registered_at descending
  // Ascending by id, skipping a0 and taking two, gives a1 and a2.
  l = store_->ListAgents(ctx_, {.Limit = 2, .Offset = 1, .SortColumn = "id"});
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].ID, "a1");
  // SQLite accepts OFFSET only after a LIMIT, so an offset without a limit gets the largest signed
  // 32-bit value as its limit.
  EXPECT_EQ(limitOffsetClause(0, 10), " LIMIT 2147483647 OFFSET 10");
  // A negative limit counts as no limit, and with a zero offset the clause disappears altogether.
  EXPECT_EQ(limitOffsetClause(-5, 0), "");
  l = store_->ListAgents(ctx_, {.Offset = 3, .SortColumn = "id"});
  EXPECT_EQ(l->size(), 2u);
}

// Commands refer to agents by foreign key, checked from both ends: a referenced agent cannot be
// deleted, and a command for an unknown agent cannot be created. SQLite enforces such keys only on
// connections that have them switched on, so this case would also notice that setting being lost.
TEST_P(StoreTest, DeletingAReferencedAgentFails) {
  Agent("a");
  CommandRecord c{.ID = "c1", .AgentID = "a", .Command = "ls", .Status = "pending"};
  ASSERT_TRUE(store_->CreateCommand(ctx_, &c).ok());
  Error err = store_->DeleteAgent(ctx_, "a");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("state: DeleteAgent: ", 0), 0u);
  // The refused delete must leave the agent in place.
  EXPECT_TRUE(store_->GetAgent(ctx_, "a").ok());
  CommandRecord orphan{.ID = "c2", .AgentID = "ghost", .Command = "ls", .Status = "pending"};
  EXPECT_EQ(store_->CreateCommand(ctx_, &orphan).Message().rfind("state: CreateCommand: ", 0), 0u);
}

TEST_P(StoreTest, CommandsTerminalExitCodeNullsAndNullOrdering) {
  Agent("a");
  struct Case {
    std::string id, status;
    int64_t exit;
    int64_t want;
    Time started;
  };
  // Here exit is what gets written and want is what must be read back. The code 3 is dropped for
  // "running" and kept for "failed"; the zero start time of c3 becomes NULL and serves the
  // ordering check below.
  std::vector<Case> cases = {{"c1", "running", 3, 0, T(1)}, {"c2", "failed", 3, 3, T(2)}, {"c3", "queued", 0, 0, Time()}};
  for (auto& k : cases) {
    CommandRecord c{.ID = k.id, .AgentID = "a", .Command = "x", .Status = k.status, .ExitCode = k.exit, .StartedAt = k.started};
    ASSERT_TRUE(store_->CreateCommand(ctx_, &c).ok());
    auto got = store_->GetCommand(ctx_, k.id);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ExitCode, k.want) << k.id;
    EXPECT_EQ(got->WorkingDir, "");
    EXPECT_FALSE(got->Args.has_value());
  }
  auto l = store_->ListCommands(ctx_, {});
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 3u);
  // NULL started_at: last in SQLite's descending order, first in PostgreSQL's.
  EXPECT_EQ(pg() ? l->front().ID : l->back().ID, "c3");
  // Both bounds are inclusive for commands, so Since and Until at T(2) still find c2. Audit
  // entries and events treat Until as exclusive.
  l = store_->ListCommands(ctx_, {.Since = T(2), .Until = T(2)});
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].ID, "c2");

  // Once c1 is terminal its exit code is kept, so 7 reads back where 3 was hidden before.
  ASSERT_TRUE(store_->UpdateCommandResult(ctx_, "c1", {.Status = "completed", .ExitCode = 7, .CompletedAt = T(5)}).ok());
  EXPECT_EQ(store_->GetCommand(ctx_, "c1")->ExitCode, 7);
  EXPECT_TRUE(store_->UpdateCommandResult(ctx_, "zz", {.Status = "completed"}) == ErrNotFound);
  // With both arguments unusable, the status list is the one reported; the cutoff is complained
  // about when statuses are given.
  EXPECT_EQ(store_->DeleteCommandsBefore(ctx_, Time(), {}).error().Message(),
            "state: DeleteCommandsBefore: statuses required");
  EXPECT_EQ(store_->DeleteCommandsBefore(ctx_, Time(), {"completed"}).error().Message(),
            "state: DeleteCommandsBefore: cutoff must be non-zero");
  EXPECT_EQ(*store_->DeleteCommandsBefore(ctx_, T(5), {"completed"}), 0);  // exclusive cut-off
  // Only c1 goes, having completed at T(5). c2 is "failed" as well but was given no completion
  // time, so no cutoff reaches it; its start at T(2) does not count.
  EXPECT_EQ(*store_->DeleteCommandsBefore(ctx_, T(6), {"completed", "failed"}), 1);
}

TEST_P(StoreTest, BatchJobsAndResults) {
  Agent("a");
  Agent("b");
  BatchJobRecord j{.ID = "j1", .Target = value::Map{{"n", value::Value(int64_t{2})}}, .Command = "up", .Status = "pending"};
  ASSERT_TRUE(store_->CreateBatchJob(ctx_, &j).ok());
  auto got = store_->GetBatchJob(ctx_, "j1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The store does not fill in a creation time that the caller left out.
  EXPECT_TRUE(got->CreatedAt.IsZero());
  EXPECT_EQ(got->Target->at("n").as_float(), 2.0);
  EXPECT_EQ(store_->FinalizeBatchJob(ctx_, "j1", "running", Time()).Message(),
            "state: FinalizeBatchJob: \"running\" is not a terminal status");
  EXPECT_TRUE(store_->FinalizeBatchJob(ctx_, "nope", "partial", T(1)) == ErrNotFound);
  ASSERT_TRUE(store_->FinalizeBatchJob(ctx_, "j1", "partial", T(1)).ok());
  // A finished job may be marked running again. That changes the status but leaves the earlier
  // CompletedAt of T(1) in place, so a set CompletedAt does not prove that a job is over.
  ASSERT_TRUE(store_->MarkBatchJobRunning(ctx_, "j1", T(2)).ok());
  got = store_->GetBatchJob(ctx_, "j1");
  EXPECT_EQ(got->Status, "running");
  EXPECT_EQ(got->CompletedAt, T(1));
  // The counts are stored without being checked against each other: 5 successful plus 5 failed out
  // of 5 completed is accepted.
  ASSERT_TRUE(store_->UpdateBatchJobCounts(ctx_, "j1", 5, 5, 5).ok());
  EXPECT_EQ(store_->GetBatchJob(ctx_, "j1")->CompletedAgents, 5);

  // The length is given explicitly because a string built from the bare literal would stop at the
  // embedded zero byte. Output has to survive as raw bytes.
  BatchAgentResultRecord r1{.BatchJobID = "j1", .AgentID = "b", .Success = true, .Stdout = std::string("o\0k", 3)};
  BatchAgentResultRecord r2{.BatchJobID = "j1", .AgentID = "a", .Success = false, .ExitCode = 0};
  ASSERT_TRUE(store_->CreateBatchAgentResult(ctx_, &r1).ok());
  ASSERT_TRUE(store_->CreateBatchAgentResult(ctx_, &r2).ok());
  Error dup = store_->CreateBatchAgentResult(ctx_, &r1);
  EXPECT_EQ(dup.Message().rfind("state: CreateBatchAgentResult: ", 0), 0u);
  auto l = store_->ListBatchAgentResults(ctx_, "j1");
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 2u);
  // r1, for agent b, was inserted first, yet agent a leads: results are ordered by agent, not by
  // insertion.
  EXPECT_EQ((*l)[0].AgentID, "a");
  EXPECT_EQ((*l)[1].Stdout, std::string("o\0k", 3));
  EXPECT_FALSE((*l)[0].Stdout.has_value());
  EXPECT_TRUE(store_->GetBatchAgentResult(ctx_, "j1", "zz").error() == ErrNotFound);
  // An unknown job yields an empty list, whereas the single lookup above reports ErrNotFound.
  EXPECT_TRUE(store_->ListBatchAgentResults(ctx_, "none")->empty());
  // A NULL exit code only for a successful zero.
  auto row = dbutil::QueryRow(*store_->db(), ctx_,
                              "SELECT COUNT(*) FROM batch_agent_results WHERE exit_code IS NULL");
  // r1 succeeded with exit code 0 and is stored as NULL. r2 failed with 0, which must stay a real
  // 0, so the count is 1 and not 2.
  EXPECT_EQ((*row)->Int(0), 1);
}

TEST_P(StoreTest, APIKeys) {
  APIKeyRecord k{.ID = "k1", .Name = "ci", .KeyHash = "h1", .Role = "admin", .CreatedAt = T(1)};
  EXPECT_EQ(store_->CreateAPIKey(ctx_, nullptr).Message(), "state: CreateAPIKey: nil record");
  APIKeyRecord nohash = k;
  // Copied before any insert, so this record differs from the valid one in its hash alone and the
  // error can come from nothing else.
  nohash.KeyHash = "";
  EXPECT_EQ(store_->CreateAPIKey(ctx_, &nohash).Message(), "state: CreateAPIKey: KeyHash is required");
  ASSERT_TRUE(store_->CreateAPIKey(ctx_, &k).ok());
  EXPECT_EQ(store_->GetAPIKeyByHash(ctx_, "h1")->ID, "k1");
  EXPECT_TRUE(store_->GetAPIKeyByHash(ctx_, "h2").error() == ErrNotFound);
  ASSERT_TRUE(store_->UpdateAPIKeyLastUsed(ctx_, "k1", T(3)).ok());
  EXPECT_EQ(store_->GetAPIKey(ctx_, "k1")->LastUsed, T(3));
  EXPECT_EQ(store_->ListAPIKeys(ctx_, {.Role = "admin"})->size(), 1u);
  ASSERT_TRUE(store_->DeleteAPIKey(ctx_, "k1").ok());
  // Deleting is not idempotent: the second call reports that nothing was there.
  EXPECT_TRUE(store_->DeleteAPIKey(ctx_, "k1") == ErrNotFound);
}

// Builds an entry with the required fields filled in, so a case varies just what it tests. The
// policy is "p" throughout, which the per-policy totals rely on.
AuditEntryStoreRecord Audit(std::string id, std::string sev, bool allowed, Time ts = T(0)) {
  return {.ID = std::move(id), .Timestamp = ts, .PolicyID = "p", .Allowed = allowed, .EnforcementMode = "audit",
          .Severity = std::move(sev), .User = "u", .Action = "eval"};
}

TEST_P(StoreTest, AuditBatchesAreAllOrNothing) {
  auto a = Audit("e1", "low", true), b = Audit("e2", "low", true), c = Audit("e3", "low", true);
  c.Action = "";
  Error err = store_->CreateAuditEntriesBatch(ctx_, {&a, &b, &c});
  // The index is zero-based, so [2] is c, and the message of the single-entry check is nested
  // inside. The valid a and b must not be stored either, hence the count of 0.
  EXPECT_EQ(err.Message(), "state: CreateAuditEntriesBatch [2]: state: CreateAuditEntry: Action is required");
  EXPECT_EQ(*store_->CountAuditEntries(ctx_, {}), 0);
  auto dup = Audit("e1", "low", true);
  err = store_->CreateAuditEntriesBatch(ctx_, {&a, &dup});
  ASSERT_TRUE(err.Is(ErrDuplicateRecord)) << err.Message();
  // Both engines refuse the batch, but only SQLite names the offending entry; on PostgreSQL the
  // error covers the batch as a whole.
  EXPECT_EQ(err.Message(), pg() ? "state: CreateAuditEntriesBatch: state: duplicate record"
                                : "state: CreateAuditEntriesBatch [1]: state: duplicate record");
  EXPECT_EQ(*store_->CountAuditEntries(ctx_, {}), 0);
  // An empty batch is a success, so callers need not check for one first.
  EXPECT_TRUE(store_->CreateAuditEntriesBatch(ctx_, {}).ok());
  ASSERT_TRUE(store_->CreateAuditEntriesBatch(ctx_, {&a, &b}).ok());
  EXPECT_TRUE(store_->CreateAuditEntry(ctx_, &a).Is(ErrDuplicateRecord));
  auto got = store_->GetAuditEntry(ctx_, "e1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Violations left empty are read back as an empty JSON array, while unset metadata stays unset.
  EXPECT_EQ(got->Violations, "[]");
  EXPECT_FALSE(got->Metadata.has_value());
}

TEST_P(StoreTest, AuditListCountSummaryAndRetention) {
  std::vector<AuditEntryStoreRecord> recs;
  for (int i = 0; i < 12; ++i) {
    // Two digits make text order equal to numeric order, which the cursor needs because it
    // compares ids: "e2" would sort after "e10". Entries 10 and 11 are critical, and the odd ones
    // are denied.
    recs.push_back(Audit(textfmt::Sprintf("e%02d", i), i >= 10 ? "critical" : "low", i % 2 == 0, T(i)));
  }
  for (auto& r : recs) ASSERT_TRUE(store_->CreateAuditEntry(ctx_, &r).ok());
  // Descending, the page starts below the cursor, which is itself left out: e04, e03, e02.
  auto page = store_->ListAuditEntries(ctx_, {.Cursor = "e05", .Limit = 3, .Descending = true});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].ID, "e04");
  // Counting ignores Cursor and Limit, so the total stays the same from page to page.
  EXPECT_EQ(*store_->CountAuditEntries(ctx_, {.Cursor = "e05", .Limit = 1}), 12);
  EXPECT_EQ(*store_->CountAuditEntries(ctx_, {.Severities = {"critical"}}), 2);
  // Since is inclusive and Until exclusive, which leaves T(3) and T(4).
  EXPECT_EQ(*store_->CountAuditEntries(ctx_, {.Since = T(3), .Until = T(5)}), 2);
  auto sum = store_->SummarizeAuditEntries(ctx_, {});
  ASSERT_TRUE(sum.ok()) << sum.error().Message();
  EXPECT_EQ(sum->TotalEvaluations, 12);
  EXPECT_EQ(sum->DeniedCount, 6);
  // The violation totals cover denied entries only: 6 of the 12 for the policy, and of the two
  // critical entries just e11.
  EXPECT_EQ(sum->ViolationsByPolicy.at("p"), 6);
  EXPECT_EQ(sum->ViolationsBySeverity.at("critical"), 1);
  EXPECT_EQ(sum->RangeStart, T(0));
  EXPECT_EQ(sum->RangeEnd, T(11));
  auto none = store_->SummarizeAuditEntries(ctx_, {.PolicyID = "other"});
  EXPECT_EQ(none->TotalEvaluations, 0);
  EXPECT_TRUE(none->RangeStart.IsZero());
  // Keep ten; the two critical ones hold the greatest ids and are protected.
  auto [n, rerr] = store_->ApplyAuditRetention(ctx_, {.MaxCount = 10, .MinSeverity = "high"});
  ASSERT_TRUE(rerr.ok()) << rerr.Message();
  // Twelve entries less the ten to keep makes two, taken from the smallest ids, e00 and e01.
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(store_->GetAuditEntry(ctx_, "e00").error() == ErrNotFound);
  EXPECT_EQ(store_->ApplyAuditRetention(ctx_, {}).first, 0);
  // With "low" as the protected level, every entry here is protected and nothing is old enough to
  // matter.
  EXPECT_EQ(store_->ApplyAuditRetention(ctx_, {.MaxAge = 1h, .MinSeverity = "low"}).first, 0);
  // Severity names are case-sensitive: "High" is not recognised and protects nothing, so the ten
  // remaining entries go, critical ones included. Age is measured from the real clock, so this
  // needs it to be more than an hour past the fixed times of T.
  EXPECT_EQ(store_->ApplyAuditRetention(ctx_, {.MaxAge = 1h, .MinSeverity = "High"}).first, 10);
}

TEST_P(StoreTest, AuditRetentionKeepsTheAgeRulesCountWhenTheCountRuleFails) {
  std::vector<AuditEntryStoreRecord> recs;
  // These ids sort after "new1" and "new2", so a count rule run first would keep one of them. The
  // expected numbers hold because the age rule runs first and clears them out.
  for (int i = 0; i < 5; ++i) recs.push_back(Audit("old" + std::to_string(i), "low", true, Time::Date(2000, 1, 1)));
  recs.push_back(Audit("new1", "low", true, Time::Now()));
  recs.push_back(Audit("new2", "low", true, Time::Now()));
  for (auto& r : recs) ASSERT_TRUE(store_->CreateAuditEntry(ctx_, &r).ok());
  // Deleting new1, which only the count rule does, is refused.
  if (pg()) {
    // Returning OLD lets the other deletes go ahead; a BEFORE DELETE trigger that returned NULL
    // would skip them without an error.
    ASSERT_TRUE(store_->db()->Exec(ctx_, "CREATE FUNCTION block_new1() RETURNS trigger AS $$ BEGIN IF OLD.id = 'new1' "
                                         "THEN RAISE EXCEPTION 'blocked'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql")
                    .ok());
    ASSERT_TRUE(store_->db()->Exec(ctx_, "CREATE TRIGGER block BEFORE DELETE ON audit_entries FOR EACH ROW EXECUTE "
                                         "FUNCTION block_new1()")
                    .ok());
  } else {
    // RAISE(ABORT) makes the DELETE statement fail and undoes what that statement had changed.
    ASSERT_TRUE(store_->db()->Exec(ctx_, "CREATE TRIGGER block BEFORE DELETE ON audit_entries WHEN OLD.id = 'new1' "
                                         "BEGIN SELECT RAISE(ABORT, 'blocked'); END")
                    .ok());
  }
  // The 24 hour rule removes the five old entries. Of the two left, the count rule keeps new2 and
  // fails on new1.
  auto [n, err] = store_->ApplyAuditRetention(ctx_, {.MaxAge = 24h, .MaxCount = 1});
  ASSERT_TRUE(err);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(err.Message().rfind("state: ApplyAuditRetention max-count: ", 0), 0u) << err.Message();
  // new1 and new2 are still there while the five old ones stay deleted, so the failure of the
  // second rule does not roll back the first.
  EXPECT_EQ(*store_->CountAuditEntries(ctx_, {}), 2);
}

TEST_P(StoreTest, JoinTokensLastUseRacesOnce) {
  // The hash contains a zero byte, so its length is passed explicitly; it must come back as the
  // same two bytes.
  JoinTokenRecord t{.ID = "t1", .Hash = std::string("\x01\x00", 2), .Salt = "s", .Prefix = "p1", .ExpiresAt = T(10),
                    .MaxUses = 2};
  ASSERT_TRUE(store_->CreateJoinToken(ctx_, &t).ok());
  JoinTokenRecord same_prefix = t;
  same_prefix.ID = "t2";
  // The ID is new, so the clash comes from the prefix, which must be unique for the lookup by
  // prefix to have one answer.
  EXPECT_TRUE(store_->CreateJoinToken(ctx_, &same_prefix).Is(ErrDuplicateRecord));
  JoinTokenRecord bad = t;
  bad.MaxUses = 0;
  EXPECT_EQ(store_->CreateJoinToken(ctx_, &bad).Message(), "state: CreateJoinToken: MaxUses must be > 0");
  auto got = store_->LookupJoinTokenByPrefix(ctx_, "p1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Hash, std::string("\x01\x00", 2));
  EXPECT_FALSE(got->Metadata.has_value());
  ASSERT_TRUE(store_->MarkJoinTokenUsed(ctx_, "t1", T(1)).ok());
  // Unused means that uses remain, not that the token was never used: one of two is spent and it
  // is still listed.
  EXPECT_EQ(store_->ListJoinTokens(ctx_, {.Unused = true})->size(), 1u);
  // Two racing uses of the last one: exactly one wins.
  std::atomic<int> ok{0}, notfound{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 2; ++i) {
    th.emplace_back([&] {
      // The count stands at 1 of 2 when the threads start. One raises it to 2, and the other must
      // then find no use left, which fails if the store reads and writes the count in separate
      // steps.
      Error e = store_->MarkJoinTokenUsed(ctx_, "t1", T(2));
      if (!e) ++ok;
      if (e == ErrNotFound) ++notfound;
    });
  }
  // Both threads must be finished before the counters are read and before the locals they hold by
  // reference go away.
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(notfound.load(), 1);
  EXPECT_EQ(store_->GetJoinToken(ctx_, "t1")->UsedCount, 2);
  // A token expiring exactly at the given time already counts as expired, and the delete below
  // draws the line at the same place.
  EXPECT_TRUE(store_->ListJoinTokens(ctx_, {.UnexpiredAt = T(10)})->empty());
  EXPECT_EQ(*store_->DeleteExpiredJoinTokens(ctx_, T(10)), 1);
}

TEST_P(StoreTest, EventsFiltersCursorAndRetention) {
  std::vector<EventStoreRecord> evs;
  for (int i = 0; i < 6; ++i) {
    EventStoreRecord e{.ID = textfmt::Sprintf("ev%d", i), .Type = i < 3 ? "agent.up" : "Agent.down", .Source = "s",
                       .EventTime = T(i), .Severity = "info"};
    // Only ev1 has tags, so each tag filter below finds ev1 or nothing.
    if (i == 1) e.Tags = StringMap{{"a.b", "1"}, {"env", "prod"}};
    evs.push_back(e);
  }
  std::vector<const EventStoreRecord*> ptrs;
  // Pointers are taken once evs is complete, since a later push_back could move the records and
  // leave them dangling.
  for (auto& e : evs) ptrs.push_back(&e);
  ASSERT_TRUE(store_->CreateEventsBatch(ctx_, ptrs).ok());
  auto ids = [&](EventFilter f) {
    std::vector<std::string> out;
    auto l = store_->ListEvents(ctx_, f);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (l.ok())
      for (auto& e : *l) out.push_back(e.ID);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({.Tags = {{"env", "prod"}}}), V{"ev1"});
  EXPECT_EQ(ids({.Tags = {{"a.b", "1"}}}), V{"ev1"});  // a dotted key is one flat member
  // Tags are combined with AND: ev1 has env=prod but no x, so it drops out.
  EXPECT_EQ(ids({.Tags = {{"env", "prod"}, {"x", "y"}}}), V{});
  EXPECT_EQ(ids({.TypePrefix = "agent."}).size(), pg() ? 3u : 6u);  // SQLite LIKE ignores ASCII case
  // Without Descending the cursor moves upward and excludes itself, giving ev3 and ev4.
  EXPECT_EQ(ids({.Cursor = "ev2", .Limit = 2}), (V{"ev3", "ev4"}));
  // Until is exclusive for events, so equal bounds select nothing.
  EXPECT_EQ(ids({.Since = T(2), .Until = T(2)}), V{});
  EXPECT_EQ(*store_->CountEvents(ctx_, {.Cursor = "ev4", .Limit = 1}), 6);
  auto e0 = store_->GetEvent(ctx_, "ev0");
  ASSERT_TRUE(e0.ok());
  EXPECT_FALSE(e0->Tags.has_value());
  EXPECT_FALSE(e0->Data.has_value());
  EXPECT_TRUE(store_->CreateEvent(ctx_, &evs[0]).Is(ErrDuplicateRecord));
  // Policies are applied in turn and their counts added up. The first keeps one of three
  // "agent.up" events and deletes 2; the second, which names no type, keeps two of the remaining
  // four and deletes 2 more.
  auto [n, err] = store_->ApplyEventsRetention(ctx_, {{.Type = "agent.up", .MaxCount = 1}, {.MaxCount = 2}});
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(n, 4);
  EXPECT_EQ(*store_->CountEvents(ctx_, {}), 2);
}

TEST_P(StoreTest, LeasesListAndSweep) {
  // The 1500 ms duration would be cut short if leases were stored in whole seconds.
  auto lease = [](std::string id, std::string state, Time exp, Time revoked = Time()) {
    return LeaseStoreRecord{.ID = std::move(id), .Backend = "kv", .SecretPath = "db/creds", .IssuedAt = T(0),
                            .ExpiresAt = exp, .LeaseDuration = 1500ms, .State = std::move(state), .Strategy = "ttl",
                            .RevokedAt = revoked};
  };
  // One lease per state, with expiry times in the same order as the ids, so both the listing order
  // and the sweep can be read from the ids.
  auto l1 = lease("l1", "active", T(1)), l2 = lease("l2", "expired", T(2)), l3 = lease("l3", "revoked", T(3), T(3));
  for (auto* l : {&l1, &l2, &l3}) ASSERT_TRUE(store_->CreateLease(ctx_, l).ok());
  LeaseStoreRecord nostrat = l1;
  nostrat.ID = "x";
  nostrat.Strategy = "";
  EXPECT_EQ(store_->CreateLease(ctx_, &nostrat).Message(), "state: CreateLease: Strategy is required");
  auto got = store_->GetLease(ctx_, "l1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->LeaseDuration, 1500ms);
  EXPECT_TRUE(got->RevokedAt.IsZero());
  auto l = store_->ListLeases(ctx_, {});
  // Revoked leases are hidden unless asked for, so l3 does not appear.
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].ID, "l2");  // latest expiry first
  EXPECT_EQ(store_->ListLeases(ctx_, {.IncludeRevoked = true})->size(), 3u);
  // The stored path is "db/creds". SQLite ignores case in the prefix and finds both unrevoked
  // leases; PostgreSQL finds none.
  EXPECT_EQ(store_->ListLeases(ctx_, {.PathPrefix = "DB/"})->size(), pg() ? 0u : 2u);
  // A null record gets the same message as one without an ID, not the "nil record" of the create
  // calls.
  EXPECT_TRUE(store_->UpdateLease(ctx_, nullptr).Message() == "state: UpdateLease: ID is required");
  LeaseStoreRecord ghost = l1;
  ghost.ID = "ghost";
  EXPECT_TRUE(store_->UpdateLease(ctx_, &ghost) == ErrNotFound);
  // l2 and l3 go, the latter although its times equal the cutoff. l1 expired first of the three
  // but is still marked active.
  EXPECT_EQ(*store_->DeleteExpiredLeases(ctx_, T(3)), 2);  // the active one stays
  EXPECT_TRUE(store_->GetLease(ctx_, "l1").ok());
}

TEST_P(StoreTest, StateRunsHistory) {
  StateRunRecord r1{.ID = "r1", .Mode = "apply", .Source = "s", .AgentID = "a", .StartedAt = T(1), .Status = "completed",
                    .DeclarationsJSON = "[{\"ID\":\"d1\"}]"};
  StateRunRecord r2{.ID = "r2", .Mode = "apply", .Source = "s", .AgentID = "a", .StartedAt = T(2), .Status = "running"};
  ASSERT_TRUE(store_->CreateStateRun(ctx_, &r1).ok());
  ASSERT_TRUE(store_->CreateStateRun(ctx_, &r2).ok());
  StateRunRecord empty;
  EXPECT_EQ(store_->CreateStateRun(ctx_, &empty).Message(), "state: CreateStateRun: empty ID");
  // CheckMatches has three states: this false must stay distinct from the unset value in the next
  // record.
  StateRunResultRecord a{.DeclID = "z", .Module = "file", .Outcome = "changed", .CheckMatches = false, .StartedAt = T(1)};
  StateRunResultRecord b{.DeclID = "b", .Module = "file", .Outcome = "unchanged", .StartedAt = T(1)};
  ASSERT_TRUE(store_->AddStateRunResult(ctx_, "r1", &a).ok());
  ASSERT_TRUE(store_->AddStateRunResult(ctx_, "r1", &b).ok());
  auto got = store_->GetStateRun(ctx_, "r1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Results.size(), 2u);
  // "z" was added first and both results started at T(1), yet "b" leads: with equal times the
  // DeclID decides, not the order of insertion.
  EXPECT_EQ(got->Results[0].DeclID, "b");
  EXPECT_FALSE(got->Results[0].CheckMatches.has_value());
  EXPECT_EQ(got->Results[1].CheckMatches, std::optional<bool>(false));
  // PostgreSQL returns the JSON in its own spacing, so the text is not kept byte for byte and
  // should not be compared as a string across engines.
  EXPECT_EQ(got->Run.DeclarationsJSON, pg() ? "[{\"ID\": \"d1\"}]" : "[{\"ID\":\"d1\"}]");
  // A run stored without declarations reads back as an empty array, so readers can parse the field
  // in either case.
  EXPECT_EQ(store_->GetStateRun(ctx_, "r2")->Run.DeclarationsJSON, "[]");
  EXPECT_TRUE(store_->GetStateRun(ctx_, "zz").error() == ErrNotFound);
  EXPECT_TRUE(store_->FinalizeStateRun(ctx_, "zz", {}) == ErrNotFound);
  auto l = store_->ListStateRuns(ctx_, {.AgentID = "a", .Status = "completed", .Limit = 200, .SortColumn = "started_at",
                                        .SortDesc = true});
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 1u);
  // Before is exclusive and looks at the start time: r1 at T(1) qualifies, r2 at T(2) does not.
  EXPECT_EQ(store_->ListStateRuns(ctx_, {.Before = T(2)})->size(), 1u);
  // The sortable columns differ by record kind; "hostname" is valid for agents but refused here.
  EXPECT_FALSE(store_->ListStateRuns(ctx_, {.SortColumn = "hostname"}).ok());
  ASSERT_TRUE(store_->FinalizeStateRun(ctx_, "r1", {.Status = "completed", .EndedAt = T(5)}).ok());
  EXPECT_EQ(store_->DeleteStateRunsBefore(ctx_, T(9), {}).error().Message(),
            "state: DeleteStateRunsBefore: statuses must be non-empty");
  // Both statuses are listed, but r2 was not finalized and has no end time, so the cutoff can
  // reach r1 alone.
  EXPECT_EQ(*store_->DeleteStateRunsBefore(ctx_, T(9), {"completed", "running"}), 1);
  auto left = dbutil::QueryRow(*store_->db(), ctx_, "SELECT COUNT(*) FROM state_run_results");
  EXPECT_EQ((*left)->Int(0), 0);  // results went with their run
}

TEST_P(StoreTest, ReopeningChangesNothing) {
  ASSERT_TRUE(store_->Close().ok());
  // The old store is gone before the new one opens, so what is found afterwards comes from the
  // database. cfg_ is unchanged and leads back to the same one.
  store_.reset();
  auto s = NewStore(&cfg_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  store_ = std::move(*s);
  // The name filter leaves out the indexes the engines create themselves for primary keys and
  // unique constraints, which do not end in "_idx".
  const char* q = pg() ? "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE '%_idx'"
                       : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE '%_idx'";
  auto row = dbutil::QueryRow(*store_->db(), ctx_, q);
  ASSERT_TRUE(row.ok());
  // Update this number together with the schema when an index named this way is added or dropped;
  // both engines must have the same count.
  EXPECT_EQ((*row)->Int(0), 28);
}

TEST_P(StoreTest, CancelledContextStopsOperations) {
  auto [cctx, cancel] = context::WithCancel(ctx_);
  cancel();
  auto l = store_->ListAgents(cctx, {});
  ASSERT_FALSE(l.ok());
  // The store may wrap the cancellation in its own message, so the check is made with Is and not
  // by comparing text.
  EXPECT_TRUE(l.error().Is(context::Canceled)) << l.error().Message();
}

#ifdef ZELTRA_STATE_TEST_POSTGRES
// A build registers the cases for one engine, chosen by the macro. SetUp treats a parameter other
// than "sqlite" as PostgreSQL, so a third engine would need a branch there as well.
INSTANTIATE_TEST_SUITE_P(Postgres, StoreTest, ::testing::Values("postgresql"));
#else
INSTANTIATE_TEST_SUITE_P(SQLite, StoreTest, ::testing::Values("sqlite"));
#endif

}  // namespace
}  // namespace zeltra::state
