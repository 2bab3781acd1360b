/*
 * Runs ApplySchema on real SQLite files and judges it by what the file then holds: its header
 * numbers, its objects and the order of its columns. Versions builds a schema from up to three
 * migrations, a test prepares a file with plain SQL, and the small readers turn the result into
 * one string to compare. Two migrations betray a repeated run: the second fails on a column that
 * exists, and the third adds another row.
 */
#include "pkg/dbutil/schema.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/tempdir.h"

namespace zeltra::dbutil {
namespace {

const context::Context ctx;
// The four bytes make 0x54455354, which SQLite reports as the decimal number 1413829460 in the
// header checks.
constexpr int32_t kApp = FourCC("TEST");

// Both markers must be present for this version to count as held. With the table there and the
// index missing, both statements run again, and IF NOT EXISTS lets the first one pass.
const Migration kV1{.version = 1,
                    .statements = {"CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, seq INTEGER NOT NULL)",
                                   "CREATE INDEX IF NOT EXISTS idx_items_seq ON items (seq)"},
                    .markers = {{"items"}, {"idx_items_seq"}}};
// SQLite has no IF NOT EXISTS for a column, so running this twice fails with an error. Its own
// label replaces the schema's in such a failure.
const Migration kV2{.version = 2,
                    .statements = {"ALTER TABLE items ADD COLUMN note TEXT NOT NULL DEFAULT ''"},
                    .markers = {{"items", "note"}},
                    .label = "add note column"};
// Counts how often it ran.
const Migration kV3{.version = 3,
                    .statements = {"CREATE TABLE IF NOT EXISTS runs (n INTEGER)", "INSERT INTO runs VALUES (3)"},
                    .markers = {{"runs"}}};

// The first `n` versions; with `create`, a new database is made in its
// documented layout, the note before the sequence.
Schema Versions(int n, bool create = true) {
  // The copies belong to the caller, which may alter a version or the creation statements without
  // affecting other tests.
  Schema s{.application = kApp, .label = "apply schema"};
  const Migration* all[] = {&kV1, &kV2, &kV3};
  for (int i = 0; i < n; ++i) s.migrations.push_back(*all[i]);
  // Only the two-version schema has a creation layout. With one or three versions a new file goes
  // through the migrations in turn, whatever `create` says.
  if (create && n == 2) {
    s.create = {
        "CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, note TEXT NOT NULL DEFAULT '', seq INTEGER "
        "NOT NULL)",
        "CREATE INDEX IF NOT EXISTS idx_items_seq ON items (seq)"};
  }
  return s;
}

std::shared_ptr<SQLiteDB> Open(const std::string& path) {
  auto db = OpenSQLite(path);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return db.ok() ? *db : nullptr;
}

// ASSERT_TRUE can only stand in a function that returns void, and it leaves just this function:
// the calling test goes on after a failure.
void Exec(SQLiteDB& db, const std::string& sql) {
  auto r = db.Exec(ctx, sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
}

std::string Text(SQLiteDB& db, const std::string& sql) {
  auto row = QueryRow(db, ctx, sql);
  EXPECT_TRUE(row.ok()) << sql << ": " << (row.ok() ? "" : row.error().Message());
  return row.ok() ? (*row)->Text(0) : "";
}

// "application_id/user_version".
std::string Header(SQLiteDB& db) {
  return Text(db,
              "SELECT (SELECT application_id FROM pragma_application_id) || '/' || "
              "(SELECT user_version FROM pragma_user_version)");
}

// The inner ORDER BY hands the names over in their declared order, which is what tells a created
// layout from a migrated one. A table that doesn't exist has no rows and gives "".
std::string Columns(SQLiteDB& db, const std::string& table) {
  return Text(db, "SELECT COALESCE(group_concat(name, ' '), '') FROM (SELECT name FROM pragma_table_info('" + table +
                      "') ORDER BY cid)");
}

// Leaves out SQLite's own entries, such as the automatic index behind the TEXT primary key of
// items.
std::string Objects(SQLiteDB& db) {
  return Text(db,
              "SELECT COALESCE(group_concat(name, ' '), '') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
              "'sqlite_%' ORDER BY name)");
}

const std::string kStamped = std::to_string(kApp) + "/2";

TEST(ApplySchema, NewDatabasesGetTheCurrentVersionAndKeepIt) {
  struct Case {
    bool create;
    std::string columns;
  };
  // The creation statements put note second; the migrations can only append it, so it comes last.
  for (const Case& c : {Case{true, "id note seq"}, Case{false, "id seq note"}}) {
    SCOPED_TRACE(c.columns);
    testsupport::TempDir dir;
    auto db = Open(dir.Join("a.db"));
    ASSERT_FALSE(ApplySchema(*db, ctx, Versions(2, c.create)));
    EXPECT_EQ(Columns(*db, "items"), c.columns);
    EXPECT_EQ(Objects(*db), "idx_items_seq items");
    EXPECT_EQ(Header(*db), kStamped);
    // Nothing runs again (the column alteration would fail if it did).
    auto again = Open(dir.Join("a.db"));
    // The header now holds this store's mark and version 2, so the plan has no steps and no stamp,
    // and the call returns before it opens a transaction.
    Error err = ApplySchema(*again, ctx, Versions(2, c.create));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Columns(*again, "items"), c.columns);
  }
}

TEST(ApplySchema, NumberedFilesGetTheVersionsTheyLack) {
  testsupport::TempDir dir;
  auto db = Open(dir.Join("a.db"));
  ASSERT_FALSE(ApplySchema(*db, ctx, Versions(1)));
  EXPECT_EQ(Header(*db), std::to_string(kApp) + "/1");
  Exec(*db, "INSERT INTO items (id, seq) VALUES ('old', 1)");
  // The header says 1, so only the second migration runs. The creation statements in this schema
  // are passed over, as the file is no longer empty: note comes last and the old row gets its
  // default.
  ASSERT_FALSE(ApplySchema(*db, ctx, Versions(2)));
  EXPECT_EQ(Columns(*db, "items"), "id seq note");
  EXPECT_EQ(Text(*db, "SELECT id || '=' || seq || '[' || note || ']' FROM items"), "old=1[]");
  EXPECT_EQ(Header(*db), kStamped);
}

// Files written before versions were recorded, and files someone else marked.
TEST(ApplySchema, UnmarkedFilesAreReadFromTheirLayout) {
  struct Case {
    std::string name;
    std::vector<std::string> before;
    std::string columns;
    std::string header;
  };
  const std::string v1Table = "CREATE TABLE items (id TEXT PRIMARY KEY, seq INTEGER NOT NULL)";
  const std::string v1Index = "CREATE INDEX idx_items_seq ON items (seq)";
  const std::string v2 = "ALTER TABLE items ADD COLUMN note TEXT NOT NULL DEFAULT ''";
  const std::string row = "INSERT INTO items (id, seq) VALUES ('kept', 1)";
  // Where no marker is found, the creation layout gives "id note seq"; where one is, the missing
  // versions run and note is last. The header changes only if the mark is this store's or both
  // numbers are 0, so "7/0" and "0/5" stay.
  const Case cases[] = {
      {"empty", {}, "id note seq", kStamped},
      {"another table only", {"CREATE TABLE other (x)"}, "id note seq", kStamped},
      {"first version", {v1Table, v1Index, row}, "id seq note", kStamped},
      {"current version", {v1Table, v1Index, v2, row}, "id seq note", kStamped},
      {"table without its index", {v1Table, row}, "id seq note", kStamped},
      {"another store's file", {"PRAGMA application_id = 7", v1Table, v1Index, row}, "id seq note", "7/0"},
      {"another program's version", {"PRAGMA user_version = 5"}, "id note seq", "0/5"},
      {"this store's mark without a version",
       {"PRAGMA application_id = " + std::to_string(kApp), v1Table, v1Index, row},
       "id seq note",
       kStamped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto db = Open(dir.Join("a.db"));
    for (const auto& sql : c.before) Exec(*db, sql);
    const bool hadRow = !c.before.empty() && c.before.back() == row;
    for (int open = 0; open < 2; ++open) {  // a file that is not marked is read the same way again
      // On the second pass a stamped file is settled by its header. The files left at "7/0" and
      // "0/5" have their markers looked up again, all are found, and nothing runs.
      Error err = ApplySchema(*db, ctx, Versions(2));
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(Columns(*db, "items"), c.columns);
      EXPECT_EQ(Text(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_items_seq'"), "1");
      EXPECT_EQ(Header(*db), c.header);
      EXPECT_EQ(Text(*db, "SELECT count(*) FROM items WHERE id = 'kept'"), hadRow ? "1" : "0");
    }
  }
}

TEST(ApplySchema, RefusalsAndFailuresChangeNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> before;
    Schema schema;
    std::string want;
    std::string header;
  };
  // Three versions have no creation statements, so the first two migrations and the table runs are
  // already made inside the transaction when the last statement fails. All of it must vanish.
  Schema failing = Versions(3);
  failing.migrations[2].statements.back() = "INSERT INTO nowhere VALUES (3)";
  failing.migrations[2].label = "add runs";
  // The declaration is checked before the database is read, so this one is refused without a
  // query.
  Schema gap = Versions(2);
  gap.migrations[1].version = 3;
  // The added statement comes after the table and index were created, and it carries the schema's
  // label. The expected text stops there, leaving SQLite's wording open.
  Schema badCreate = Versions(2);
  badCreate.create.push_back("CREATE INDEX idx_items_seq ON nowhere (x)");
  const Case cases[] = {
      {"a newer file",
       {"PRAGMA application_id = " + std::to_string(kApp), "PRAGMA user_version = 3"},
       Versions(2),
       "apply schema: schema version 3 is newer than this program's 2",
       std::to_string(kApp) + "/3"},
      {"a failing version", {}, failing, "add runs: no such table: nowhere", "0/0"},
      {"a failing creation", {}, badCreate, "apply schema: ", "0/0"},
      {"versions out of order", {}, gap, "apply schema: versions must run 1, 2, ...: found 3 in place of 2", "0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto db = Open(dir.Join("a.db"));
    for (const auto& sql : c.before) Exec(*db, sql);
    Error err = ApplySchema(*db, ctx, c.schema);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    // None of the cases creates an object beforehand, so anything found here would be left over
    // from a partial run.
    EXPECT_EQ(Objects(*db), "") << "all or nothing";
    EXPECT_EQ(Header(*db), c.header);
  }
}

// Processes opening a new file at once take turns: the versions run once.
TEST(ApplySchema, ConcurrentOpenersApplyEachVersionOnce) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("a.db");
  std::vector<std::shared_ptr<SQLiteDB>> dbs;
  // Each opener has its own connection, made before the threads start, so that they compete only
  // inside ApplySchema.
  for (int i = 0; i < 4; ++i) dbs.push_back(Open(path));
  std::vector<Error> errs(dbs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < dbs.size(); ++i) {
    // The index is captured by value because the loop moves on. Each thread writes its own element
    // of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] { errs[i] = ApplySchema(*dbs[i], ctx, Versions(3)); });
  }
  for (auto& t : threads) t.join();
  for (const Error& err : errs) EXPECT_FALSE(err) << err.Message();
  // Several threads may plan all three versions at first. Each plans again once it holds the write
  // lock, and those after the first find version 3 in the header; a repeated run would make this
  // 2.
  EXPECT_EQ(Text(*dbs[0], "SELECT count(*) FROM runs"), "1");
  EXPECT_EQ(Header(*dbs[0]), std::to_string(kApp) + "/3");
}

}  // namespace
}  // namespace zeltra::dbutil
