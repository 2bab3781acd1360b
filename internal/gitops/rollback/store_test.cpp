/*
 * Exercises SQLiteStore on SQLite databases: what goes in through Save is read back through Get or
 * List and, with Column, straight from the table over a second connection, so the stored text is
 * checked as well as the values. RunSQL and OpenAsBefore go the other way and prepare or damage
 * files with plain SQL before the store opens them. The tests cover round trips, upserts, upgrades
 * of older tables, unreadable rows and file modes. Each works in its own temporary directory or in
 * memory, so they share no data.
 */
#include "internal/gitops/rollback/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "tests/support/tempdir.h"

namespace zeltra::gitops::rollback {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Reads one column of one row straight from the file.
std::string Column(const std::string& path, const std::string& sql) {
  // The connection is read-only, so looking at the file can't change its rows, and separate, so it
  // sees what the store has committed.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  // No row and a NULL both give "", as an empty text does, so an expected "" doesn't prove that
  // the row is there.
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Runs one or more statements separated by semicolons, creating the file when there is none. A
// failed ASSERT leaves this helper only; the calling test goes on.
void RunSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

// A table from before records kept their executor's configuration.
constexpr const char* kWithoutConfig =
    "CREATE TABLE gitops_rollbacks (id TEXT PRIMARY KEY, seq INTEGER NOT NULL, application TEXT NOT NULL "
    "DEFAULT '', executor_type TEXT NOT NULL DEFAULT '', strategy TEXT NOT NULL DEFAULT '', revision TEXT NOT "
    "NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', require_approval INTEGER NOT NULL DEFAULT 0, state TEXT "
    "NOT NULL, from_revision TEXT NOT NULL DEFAULT '', to_revision TEXT NOT NULL DEFAULT '', approver TEXT NOT "
    "NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', transitions TEXT NOT NULL "
    "DEFAULT '[]', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)";
// Names just the columns without a default, so the same row fits the table with or without config.
// Its seq of 1 makes the next saved record number 2.
constexpr const char* kOldRow =
    "INSERT INTO gitops_rollbacks (id, seq, state, created_at, updated_at) VALUES ('old', 1, 'completed', "
    "'2023-01-02T03:04:05Z', '2023-01-02T03:04:05Z');";

// The time has nine fractional digits and a two-hour offset, so lost precision or a wrong
// conversion shows: 10:00 UTC is 12:00+02:00.
Rollback Record(std::string id, std::string state = "pending") {
  Rollback rb;
  rb.ID = std::move(id);
  rb.Application = "web";
  rb.ExecutorType = "git";
  rb.Strategy = "previous";
  rb.State = std::move(state);
  rb.CreatedAt = timeutil::Time::Date(2024, 5, 1, 10, 0, 0, 123456789).In(std::chrono::hours(2));
  rb.UpdatedAt = rb.CreatedAt;
  return rb;
}

std::shared_ptr<SQLiteStore> Open(const std::string& path) {
  auto s = NewSQLiteStore(path);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

TEST(RollbackStore, RoundTripsAWholeRecord) {
  testsupport::TempDir dir;
  auto store = Open(dir.Join("r.db"));
  Rollback rb = Record("a", "failed");
  rb.Revision = "abc";
  rb.Reason = "bad <deploy> & co";
  rb.RequireApproval = true;
  rb.FromRevision = "f1";
  rb.ToRevision = "t1";
  rb.Approver = "alice";
  rb.Error = "push: rejected";
  rb.Config = {{"repo_url", value::Value("https://g/r.git")}, {"branch", value::Value("main")},
               {"auth_token", value::Value("tok")}, {"retries", value::Value(int64_t(3))}};
  Result res;
  res.Success = false;
  res.Message = "git: revert failed";
  res.Data = value::Value(value::Map{{"branch", value::Value("main")}});
  res.Duration = std::chrono::milliseconds(1500);
  res.Error = Error::New("push: rejected");
  rb.Result = res;
  rb.Transitions = {{"pending", "approved", "approve", rb.CreatedAt},
                    {"approved", "in_progress", "start", rb.CreatedAt.Add(std::chrono::seconds(1))}};
  // An Error converts to true when it holds one, so ASSERT_FALSE means the save went through.
  ASSERT_FALSE(store->Save(context::Context(), rb));

  auto got = store->Get(context::Context(), "a");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const Rollback& g = **got;
  EXPECT_EQ(g.Application, "web");
  EXPECT_EQ(g.Revision, "abc");
  EXPECT_EQ(g.Reason, "bad <deploy> & co");
  EXPECT_TRUE(g.RequireApproval);
  EXPECT_EQ(g.State, "failed");
  EXPECT_EQ(g.FromRevision, "f1");
  EXPECT_EQ(g.Approver, "alice");
  EXPECT_EQ(g.Error, "push: rejected");
  // Numbers come back as floating-point values; the token is read like any
  // other entry.
  EXPECT_EQ(g.Config.at("retries"), value::Value(3.0));
  EXPECT_EQ(g.Config.at("auth_token"), value::Value("tok"));
  ASSERT_TRUE(g.Result);
  EXPECT_EQ(g.Result->Message, "git: revert failed");
  EXPECT_EQ(g.Result->Duration, std::chrono::milliseconds(1500));
  EXPECT_EQ(g.Result->Error.Message(), "push: rejected");
  EXPECT_EQ(g.Result->Data, res.Data);
  // Record times read back in UTC; transition times keep their offset.
  EXPECT_EQ(g.CreatedAt.FormatRFC3339Nano(), "2024-05-01T10:00:00.123456789Z");
  ASSERT_EQ(g.Transitions.size(), 2u);
  EXPECT_EQ(g.Transitions[1].At.FormatRFC3339Nano(), "2024-05-01T12:00:01.123456789+02:00");
  EXPECT_EQ(g.Transitions[1].Event, "start");

  const std::string path = dir.Join("r.db");
  // The file holds 3, not 3.0: the change to floating point happens on reading. The token is in
  // the text too, unlike in a record's JSON form.
  EXPECT_EQ(Column(path, "SELECT config FROM gitops_rollbacks"),
            R"({"auth_token":"tok","branch":"main","repo_url":"https://g/r.git","retries":3})");
  EXPECT_EQ(Column(path, "SELECT created_at FROM gitops_rollbacks"), "2024-05-01T10:00:00.123456789Z");
  // from_revision and to_revision are empty in the result and so absent, though the record's own
  // columns hold f1 and t1; 1500 ms is 1500000000 ns.
  EXPECT_EQ(Column(path, "SELECT result FROM gitops_rollbacks"),
            R"({"success":false,"message":"git: revert failed","data":{"branch":"main"},)"
            R"("duration_ns":1500000000,"error":"push: rejected"})");
  EXPECT_EQ(Column(path, "SELECT transitions FROM gitops_rollbacks"),
            R"([{"from":"pending","to":"approved","event":"approve","at":"2024-05-01T12:00:00.123456789+02:00"},)"
            R"({"from":"approved","to":"in_progress","event":"start","at":"2024-05-01T12:00:01.123456789+02:00"}])");
}

TEST(RollbackStore, EmptyPartsAreStoredAsEmptyJSON) {
  testsupport::TempDir dir;
  auto store = Open(dir.Join("r.db"));
  Rollback rb = Record("a");
  // A present but nearly empty result must differ from none: it leaves two members in the column,
  // while the reset below leaves an empty text.
  Result ok;
  ok.Success = true;
  rb.Result = ok;
  ASSERT_FALSE(store->Save(context::Context(), rb));
  const std::string path = dir.Join("r.db");
  EXPECT_EQ(Column(path, "SELECT transitions FROM gitops_rollbacks"), "[]");
  EXPECT_EQ(Column(path, "SELECT config FROM gitops_rollbacks"), "{}");
  EXPECT_EQ(Column(path, "SELECT result FROM gitops_rollbacks"), R"({"success":true,"duration_ns":0})");
  auto got = store->Get(context::Context(), "a");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE((*got)->Transitions.empty());
  EXPECT_TRUE((*got)->Config.empty());
  EXPECT_FALSE((*got)->Result->Error);
  // No result at all is an empty column.
  rb.Result.reset();
  ASSERT_FALSE(store->Save(context::Context(), rb));
  EXPECT_EQ(Column(path, "SELECT result FROM gitops_rollbacks"), "");
  EXPECT_FALSE((*store->Get(context::Context(), "a"))->Result);
}

TEST(RollbackStore, UpsertKeepsSequenceAndCreationTime) {
  testsupport::TempDir dir;
  auto store = Open(dir.Join("r.db"));
  Rollback a = Record("a");
  Rollback b = Record("b");
  ASSERT_FALSE(store->Save(context::Context(), a));
  ASSERT_FALSE(store->Save(context::Context(), b));
  a.State = "completed";
  // Moves both times to 15:00 UTC. After the save the row must still say 10:00 for its creation
  // and take 15:00 for the update.
  a.CreatedAt = a.CreatedAt.Add(std::chrono::hours(5));
  a.UpdatedAt = a.CreatedAt;
  ASSERT_FALSE(store->Save(context::Context(), a));
  auto all = store->List(context::Context());
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (const auto& r : *all) ids.push_back(r.ID + ":" + r.State);
  // "a" was saved last but stays first, because List sorts by the number of the first save.
  EXPECT_THAT(ids, ElementsAre("a:completed", "b:pending"));
  EXPECT_EQ((*all)[0].CreatedAt.FormatRFC3339(), "2024-05-01T10:00:00Z");
  EXPECT_EQ((*all)[0].UpdatedAt.FormatRFC3339(), "2024-05-01T15:00:00Z");
  const std::string path = dir.Join("r.db");
  EXPECT_EQ(Column(path, "SELECT seq FROM gitops_rollbacks WHERE id = 'a'"), "1");
  EXPECT_EQ(Column(path, "SELECT seq FROM gitops_rollbacks WHERE id = 'b'"), "2");
  // A second store on the same file continues the numbering.
  auto other = Open(path);
  // The next number comes from the table, not from a counter in the first store, which is still
  // open: after 1 and 2 comes 3.
  ASSERT_FALSE(other->Save(context::Context(), Record("c")));
  EXPECT_EQ(Column(path, "SELECT seq FROM gitops_rollbacks WHERE id = 'c'"), "3");
}

TEST(RollbackStore, MissingRecordsAndBadInput) {
  auto store = Open(":memory:");
  auto got = store->Get(context::Context(), "nope");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  auto empty = store->List(context::Context());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(store->Save(context::Context(), Record("")).Message(), "rollback: store save: nil record or empty id");
  EXPECT_TRUE(store->List(context::Context())->empty());
  EXPECT_FALSE(store->Close());
  // The first call dropped the connection, so the second finds none and succeeds.
  EXPECT_FALSE(store->Close());
}

TEST(RollbackStore, UpgradesATableWithoutConfig) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("old.db");
  RunSQL(path, std::string(kWithoutConfig) + ";" + kOldRow);
  for (int i = 0; i < 2; ++i) {  // the second open finds everything in place
    auto store = Open(path);
    auto got = store->Get(context::Context(), "old");
    ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "" : got.error().Message());
    EXPECT_TRUE((*got)->Config.empty());
    EXPECT_EQ((*got)->State, "completed");
  }
  // SQLite refuses to add a column twice, so running the migration again on the second open would
  // have failed there.
  EXPECT_EQ(Column(path, "SELECT count(*) FROM pragma_table_info('gitops_rollbacks') WHERE name = 'config'"), "1");
  EXPECT_EQ(Column(path, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_gitops_rollbacks_seq'"), "1");
}

// What the store ran, statement for statement, at every open before
// schema versions were recorded: the table and its index when missing,
// then the config column where the table lacked it.
void OpenAsBefore(const std::string& path) {
  // IF NOT EXISTS leaves an existing table alone even when its columns differ. A table without
  // config therefore passes this statement unchanged, and the check at the end adds the column
  // last.
  RunSQL(path, R"(CREATE TABLE IF NOT EXISTS gitops_rollbacks (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  application TEXT NOT NULL DEFAULT '',
  executor_type TEXT NOT NULL DEFAULT '',
  strategy TEXT NOT NULL DEFAULT '',
  revision TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  require_approval INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  from_revision TEXT NOT NULL DEFAULT '',
  to_revision TEXT NOT NULL DEFAULT '',
  approver TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  transitions TEXT NOT NULL DEFAULT '[]',
  config TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))");
  RunSQL(path, "CREATE INDEX IF NOT EXISTS idx_gitops_rollbacks_seq ON gitops_rollbacks (seq)");
  if (Column(path, "SELECT count(*) FROM pragma_table_info('gitops_rollbacks') WHERE name = 'config'") == "0") {
    RunSQL(path, "ALTER TABLE gitops_rollbacks ADD COLUMN config TEXT NOT NULL DEFAULT '{}'");
  }
}

// Every table and index with the statement SQLite keeps for it.
std::string Layout(const std::string& path) {
  // COALESCE keeps the index SQLite makes for the TEXT primary key: its sql is NULL, which would
  // turn the whole entry into NULL and make group_concat skip it. Sorting by name takes the order
  // of creation out of the comparison.
  return Column(path,
                "SELECT group_concat(type || ' ' || name || ': ' || COALESCE(sql, ''), char(10)) FROM (SELECT * FROM "
                "sqlite_master ORDER BY name)");
}

// Gives two files the same history, then opens one with the earlier statements and the other with
// the store; both must end with the same layout, so the versioned migrations have to reproduce the
// earlier upgrade.
TEST(RollbackStore, FilesFromBeforeSchemaVersionsUpgradeAsBefore) {
  struct Case {
    std::string name;
    // Run on both files first; an empty statement opens them as before.
    std::vector<std::string> before;
  };
  const std::string index = "CREATE INDEX idx_gitops_rollbacks_seq ON gitops_rollbacks (seq)";
  // In the fourth case the empty statement makes a table with config before created_at; in the
  // fifth it adds config last to an older one. Both layouts have to be accepted as they are.
  const Case cases[] = {
      {"no file", {}},
      {"without the config column", {kWithoutConfig, kOldRow}},
      {"without the config column, with the index", {kWithoutConfig, index, kOldRow}},
      {"made by the old opener", {"", kOldRow}},
      {"upgraded by the old opener", {kWithoutConfig, kOldRow, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string then = dir.Join("then.db"), now = dir.Join("now.db");
    for (const std::string& path : {then, now}) {
      for (const auto& sql : c.before) {
        if (sql.empty()) {
          OpenAsBefore(path);
        } else {
          RunSQL(path, sql);
        }
      }
    }
    OpenAsBefore(then);
    // Each case with any statements inserts the row 'old', so a non-empty list is enough to tell.
    const bool row = !c.before.empty();
    for (int open = 0; open < 2; ++open) {  // the second open finds everything in place
      auto store = Open(now);
      ASSERT_TRUE(store);
      auto got = store->Get(context::Context(), "old");
      ASSERT_TRUE(got.ok()) << got.error().Message();
      ASSERT_EQ(got->has_value(), row);
      if (row) {
        EXPECT_EQ((*got)->State, "completed");
        EXPECT_TRUE((*got)->Config.empty());
      }
    }
    EXPECT_EQ(Layout(now), Layout(then));
    // "ZGRB" is the bytes 5A 47 52 42 in hexadecimal, read as one big-endian number 0x5A475242 =
    // 1514623554; 2 is the version with config, recorded whichever way the file got there.
    EXPECT_EQ(Column(now,
                     "SELECT (SELECT application_id FROM pragma_application_id) || '/' || "
                     "(SELECT user_version FROM pragma_user_version)"),
              "1514623554/2");
    auto store = Open(now);
    ASSERT_FALSE(store->Save(context::Context(), Record("new")));
    EXPECT_EQ(Column(now, "SELECT seq FROM gitops_rollbacks WHERE id = 'new'"), row ? "2" : "1");
  }
}

// Damages one column of one row at a time. Get of that row and List must fail with the column's
// prefix, while Get of the other row still works.
TEST(RollbackStore, BadRowsFailWithTheirColumn) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("r.db");
  struct Case {
    std::string set;
    std::string prefix;
  };
  // An empty transitions text is an error, whereas an empty result would mean no result. '[1]' is
  // valid JSON but no object, so it passes decoding and fails configOf's type check.
  for (const Case& c : {Case{"result = 'nope'", "rollback: unmarshal result: "},
                        Case{"transitions = ''", "rollback: unmarshal transitions: "},
                        Case{"transitions = '[{\"at\":\"yesterday\"}]'", "rollback: unmarshal transitions: "},
                        Case{"config = '[1]'", "rollback: unmarshal config: "},
                        Case{"created_at = 'soon'", "rollback: parse created_at: "},
                        Case{"updated_at = ''", "rollback: parse updated_at: "}}) {
    ::unlink(path.c_str());
    {
      // The block ends the first store, and with it the connection, before RunSQL opens the same
      // file.
      auto store = Open(path);
      ASSERT_FALSE(store->Save(context::Context(), Record("good")));
      ASSERT_FALSE(store->Save(context::Context(), Record("bad")));
    }
    RunSQL(path, "UPDATE gitops_rollbacks SET " + c.set + " WHERE id = 'bad'");
    auto store = Open(path);
    auto got = store->Get(context::Context(), "bad");
    ASSERT_FALSE(got.ok()) << c.set;
    EXPECT_THAT(got.error().Message(), StartsWith(c.prefix)) << c.set;
    auto all = store->List(context::Context());
    ASSERT_FALSE(all.ok()) << c.set;
    EXPECT_THAT(all.error().Message(), StartsWith(c.prefix));
    EXPECT_TRUE(store->Get(context::Context(), "good").ok());
  }
}

TEST(RollbackStore, FileIsPrivate) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("r.db");
  { auto store = Open(path); }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Widened to 0664 by hand; the next open must bring the existing file back to 0600, so setting
  // the mode on creation alone would not do.
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  { auto store = Open(path); }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // SQLite creates a missing file but not a missing directory, so this open fails.
  auto bad = NewSQLiteStore(dir.Join("missing/r.db"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("rollback: open sqlite: open sqlite at "));
}

}  // namespace
}  // namespace zeltra::gitops::rollback
