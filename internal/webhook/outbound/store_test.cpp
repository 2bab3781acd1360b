/*
 * Exercises the store against real SQLite files in temporary directories, and in memory where no
 * file is needed. Most tests write through the store and then check twice: once through its own
 * getters, and once through Column, which reads the raw values over a separate connection. Sub and
 * Rec supply plain valid values that each test alters where it matters. The later tests build
 * files by hand, to check that older layouts are taken over and that unusable files are refused.
 */
#include "internal/webhook/outbound/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "tests/support/tempdir.h"

namespace zeltra::webhook::outbound {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One default context shared by all calls; no test here cancels it.
const context::Context ctx;

// Returns null on failure, because the fatal ASSERT macros work only in functions returning void.
// Callers therefore assert the pointer before using it.
std::unique_ptr<SQLiteStore> Open(const std::string& path) {
  auto s = NewSQLiteStore(path);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

// Secret, Events and Headers stay empty and Enabled keeps its default. The creation time has a
// fraction, .12 s, so that a loss of precision would show up in comparisons.
Subscription Sub(const std::string& id) {
  Subscription s;
  s.ID = id;
  s.Name = "name " + id;
  s.URL = "http://127.0.0.1:1/" + id;
  s.MaxRetries = 3;
  s.TimeoutSec = 10;
  s.CreatedAt = timeutil::Time::Date(2025, 3, 1, 10, 0, 0, 120000000);
  s.UpdatedAt = s.CreatedAt;
  return s;
}

// StatusCode and Error are left at their defaults, as for a delivery that has no answer yet.
DeliveryRecord Rec(const std::string& id, const std::string& sub) {
  return DeliveryRecord{.ID = id,
                        .SubscriptionID = sub,
                        .EventType = "webhook.test",
                        .EventID = "test-" + sub,
                        .Status = StatusPending,
                        .Attempt = 1,
                        .DeliveredAt = timeutil::Time::Date(2025, 3, 1, 10, 0, 1)};
}

// Raw column values, read past the store.
std::vector<std::string> Column(const std::string& path, const std::string& sql) {
  // A second connection to the same file, so it sees only what the store has committed. It cannot
  // be used for ":memory:", where each open gives a separate database. Only the first column is
  // read, as text: a seq of 2 comes back as "2", and queries join several values with || when they
  // need more.
  auto db = dbutil::OpenSQLite(path);
  EXPECT_TRUE(db.ok());
  std::vector<std::string> out;
  auto rows = (*db)->Query(ctx, sql);
  EXPECT_TRUE(rows.ok()) << rows.error().Message();
  while ((*rows)->Next()) out.push_back((*rows)->Text(0));
  return out;
}

// Keeps the order of the input, so that the tests can check sorting by IDs alone.
std::vector<std::string> IDs(const std::vector<Subscription>& subs) {
  std::vector<std::string> out;
  for (const auto& s : subs) out.push_back(s.ID);
  return out;
}

std::vector<std::string> IDs(const std::vector<DeliveryRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.ID);
  return out;
}

// The mask drops the file type and keeps the permission and special bits. A failed stat gives 0,
// which cannot be mistaken for the expected 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SQLiteStore, CreatesItsTablesPrivatelyAndKeepsRowsAcrossOpens) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("hooks.db");
  Subscription full = Sub("a");
  full.Secret = "s3cret";
  full.Events = {"user.*", "state.drift"};
  full.Headers = {{"X-Team", "ops"}, {"a", "1=2"}};
  full.Enabled = false;
  // A negative and a zero value have to be stored as given, not replaced by the column defaults of
  // 3 and 10.
  full.MaxRetries = -1;
  full.TimeoutSec = 0;
  // Ten o'clock UTC seen at -5 hours, with all nine digits of the fraction in use.
  full.CreatedAt = timeutil::Time::Date(2025, 3, 1, 10, 0, 0, 123456789).In(std::chrono::hours(-5));
  full.UpdatedAt = timeutil::Time::Date(2025, 3, 1, 10, 0, 0);
  {
    // The block ends the first store's life, so what is read further down comes from the file and
    // not from an object still in memory.
    auto s = Open(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(ModeOf(path), 0600u);
    // The two sqlite_autoindex entries are made by SQLite itself for the TEXT primary keys.
    EXPECT_THAT(Column(path, "SELECT name FROM sqlite_master ORDER BY name"),
                ElementsAre("deliveries", "idx_deliveries_sub", "idx_subscriptions_seq",
                            "sqlite_autoindex_deliveries_1", "sqlite_autoindex_subscriptions_1", "subscriptions"));
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(s->CreateSubscription(ctx, full));
  }
  // A file someone widened is the owner's alone again once opened.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto s = Open(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(ModeOf(path), 0600u);
  auto got = s->GetSubscription(ctx, "a");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  Subscription want = full;
  // The instant survives but the offset does not: the stored text is in UTC, so the value read
  // back is too.
  want.CreatedAt = full.CreatedAt.UTC();
  EXPECT_EQ(**got, want);
  EXPECT_EQ((*got)->CreatedAt.zone(), timeutil::Time::Zone::UTC);
  EXPECT_THAT(Column(path, "SELECT created_at FROM subscriptions"), ElementsAre("2025-03-01T10:00:00.123456789Z"));
  // Keys are in byte order, where the capital X comes before the small a. The "=" inside a value
  // passes through unchanged.
  EXPECT_THAT(Column(path, "SELECT headers_json FROM subscriptions"), ElementsAre(R"({"X-Team":"ops","a":"1=2"})"));
  EXPECT_THAT(Column(path, "SELECT events_json FROM subscriptions"), ElementsAre(R"(["user.*","state.drift"])"));

  auto missing = s->GetSubscription(ctx, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(SQLiteStore, NoEventsOrHeadersStoredAsEmptyJSON) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("hooks.db");
  auto s = Open(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->CreateSubscription(ctx, Sub("a")));
  // Both columns are joined into one string because Column returns only the first. NULL in either
  // would make the whole result NULL, so this also shows that real text was stored.
  EXPECT_THAT(Column(path, "SELECT events_json || ' ' || headers_json FROM subscriptions"), ElementsAre("[] {}"));
  auto got = s->GetSubscription(ctx, "a");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_THAT((*got)->Events, IsEmpty());
  EXPECT_THAT((*got)->Headers, IsEmpty());
}

// seq is the largest plus one: listing follows creation, and the number of
// a deleted last row is given again.
TEST(SQLiteStore, CreationOrderAndSequenceNumbers) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("hooks.db");
  auto s = Open(path);
  ASSERT_TRUE(s);
  // These get the numbers 1, 2 and 3. The IDs are not in alphabetical order, so a listing sorted
  // by ID would fail the check.
  for (const char* id : {"c", "a", "b"}) ASSERT_FALSE(s->CreateSubscription(ctx, Sub(id)));
  auto list = s->ListSubscriptions(ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(IDs(*list), ElementsAre("c", "a", "b"));

  // Removing b (3) leaves 2 as the largest, so d is given 3 again. Removing c (1) leaves a gap at
  // the start that is not filled: the largest is still 3, so e gets 4.
  ASSERT_FALSE(s->DeleteSubscription(ctx, "b"));
  ASSERT_FALSE(s->CreateSubscription(ctx, Sub("d")));
  ASSERT_FALSE(s->DeleteSubscription(ctx, "c"));
  ASSERT_FALSE(s->CreateSubscription(ctx, Sub("e")));
  EXPECT_THAT(Column(path, "SELECT id || '=' || seq FROM subscriptions ORDER BY seq"),
              ElementsAre("a=2", "d=3", "e=4"));
  list = s->ListSubscriptions(ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(IDs(*list), ElementsAre("a", "d", "e"));

  // Deleting a subscription leaves its delivery records.
  ASSERT_FALSE(s->SaveDelivery(ctx, Rec("r1", "a")));
  ASSERT_FALSE(s->DeleteSubscription(ctx, "a"));
  auto recs = s->ListDeliveries(ctx, "a", 0);
  ASSERT_TRUE(recs.ok());
  EXPECT_THAT(IDs(*recs), ElementsAre("r1"));
}

TEST(SQLiteStore, Refusals) {
  testsupport::TempDir dir;
  auto s = Open(dir.Join("hooks.db"));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->CreateSubscription(ctx, Sub("a")));
  struct Case {
    std::string name;
    Error err;
    std::string wantPrefix;
  };
  // The calls run while the array is being filled, from top to bottom, on a store that already
  // holds "a". Only the beginning of each message is compared, since SQLite adds its own details
  // to the constraint error.
  const Case cases[] = {
      {"unknown delete", s->DeleteSubscription(ctx, "zz"), "outbound: subscription not found"},
      {"existing id", s->CreateSubscription(ctx, Sub("a")), "outbound: create \"a\": UNIQUE constraint failed"},
      {"empty id", s->CreateSubscription(ctx, Sub("")), "outbound: create: nil subscription or empty id"},
      {"record without id", s->SaveDelivery(ctx, Rec("", "a")), "outbound: save delivery: nil record or empty id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_THAT(c.err.Message(), StartsWith(c.wantPrefix));
  }
  // The returned error has to be recognisable by Is as well as by its text, for callers that treat
  // a missing subscription differently.
  EXPECT_TRUE(cases[0].err.Is(ErrSubscriptionNotFound));
  EXPECT_EQ(cases[0].err.Message(), "outbound: subscription not found");
}

// Rows another writer left unreadable are reported, naming the column.
TEST(SQLiteStore, UndecodableRows) {
  struct Case {
    std::string set;
    std::string wantPrefix;
  };
  // Both kinds of damage are covered: text that does not parse, such as x, and valid JSON of the
  // wrong shape, such as [1] for events or [] for headers. The time columns get a word and an
  // empty string.
  const Case cases[] = {
      {"events_json = 'x'", "outbound: unmarshal events: "},
      {"events_json = '[1]'", "outbound: unmarshal events: "},
      {"headers_json = '[]'", "outbound: unmarshal headers: "},
      {"headers_json = '{\"a\":1}'", "outbound: unmarshal headers: "},
      {"created_at = 'yesterday'", "outbound: parse created_at: "},
      {"updated_at = ''", "outbound: parse updated_at: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // Each case has a directory of its own, so the damage from one does not reach the next.
    testsupport::TempDir dir;
    const std::string path = dir.Join("hooks.db");
    auto s = Open(path);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->CreateSubscription(ctx, Sub("a")));
    {
      // The change is made behind the store's back while the store stays open; the next read has
      // to pick it up from the file. The UPDATE needs no WHERE because there is a single row.
      auto db = dbutil::OpenSQLite(path);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->Exec(ctx, "UPDATE subscriptions SET " + c.set).ok());
    }
    auto got = s->GetSubscription(ctx, "a");
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), StartsWith(c.wantPrefix));
    // The listing fails with the same beginning as the single read: no "list subscriptions" is put
    // in front of a decoding error.
    auto list = s->ListSubscriptions(ctx);
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.error().Message(), StartsWith(c.wantPrefix));
  }
}

TEST(SQLiteStore, SavingADeliveryAgainUpdatesItInPlace) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("hooks.db");
  auto s = Open(path);
  ASSERT_TRUE(s);
  // The records r1 and r2 take the numbers 1 and 2.
  ASSERT_FALSE(s->SaveDelivery(ctx, Rec("r1", "a")));
  ASSERT_FALSE(s->SaveDelivery(ctx, Rec("r2", "a")));
  DeliveryRecord done = Rec("r1", "a");
  done.Status = StatusFailed;
  done.StatusCode = 500;
  done.Error = "dispatcher: http 500: boom";
  // Later than the time of r2, so that ordering by time and ordering by seq would give different
  // results.
  done.DeliveredAt = timeutil::Time::Date(2025, 3, 1, 10, 0, 2, 500000000);
  ASSERT_FALSE(s->SaveDelivery(ctx, done));
  // After the second save r1 still has number 1 but shows the new status and time, with 500000000
  // ns written as .5.
  EXPECT_THAT(
      Column(path, "SELECT id || '=' || seq || ' ' || status || ' ' || delivered_at FROM deliveries ORDER BY seq"),
      ElementsAre("r1=1 failed 2025-03-01T10:00:02.5Z", "r2=2 pending 2025-03-01T10:00:01Z"));
  auto recs = s->ListDeliveries(ctx, "a", 0);
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 2u);
  // Although r1 now has the latest time, it stays behind r2, because the listing goes by seq. The
  // full comparison also covers the status code and the error text.
  EXPECT_EQ((*recs)[1], done);
}

// Newest first; a limit keeps the most recent ones.
TEST(SQLiteStore, DeliveryHistory) {
  testsupport::TempDir dir;
  auto s = Open(dir.Join("hooks.db"));
  ASSERT_TRUE(s);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_FALSE(s->SaveDelivery(ctx, Rec("a" + std::to_string(i), "A")));
    // After the 5th and 10th record of A comes one of B, so the numbers run a1 to a5 = 1 to 5, b5
    // = 6, a6 to a10 = 7 to 11 and b10 = 12.
    if (i % 5 == 0) {
      ASSERT_FALSE(s->SaveDelivery(ctx, Rec("b" + std::to_string(i), "B")));
    }
  }
  struct Case {
    std::string sub;
    int64_t limit;
    std::vector<std::string> want;
  };
  // Zero and negative limits both mean no limit, and a limit above the number of rows is no error.
  // With an empty subscription the two histories are mixed: the four largest numbers, 12 down to
  // 9, are b10, a10, a9 and a8. An unknown subscription gives an empty list.
  const Case cases[] = {
      {"A", 3, {"a10", "a9", "a8"}},
      {"A", 0, {"a10", "a9", "a8", "a7", "a6", "a5", "a4", "a3", "a2", "a1"}},
      {"A", -1, {"a10", "a9", "a8", "a7", "a6", "a5", "a4", "a3", "a2", "a1"}},
      {"B", 5, {"b10", "b5"}},
      {"", 4, {"b10", "a10", "a9", "a8"}},
      {"nobody", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub + " " + std::to_string(c.limit));
    auto recs = s->ListDeliveries(ctx, c.sub, c.limit);
    ASSERT_TRUE(recs.ok()) << recs.error().Message();
    EXPECT_EQ(IDs(*recs), c.want);
  }
}

TEST(SQLiteStore, InMemoryStoresShareNothing) {
  auto one = Open(":memory:");
  ASSERT_TRUE(one);
  ASSERT_FALSE(one->CreateSubscription(ctx, Sub("a")));
  // Found again because one store keeps to one connection, and with it to one in-memory database.
  auto got = one->GetSubscription(ctx, "a");
  ASSERT_TRUE(got.ok() && got->has_value());
  // Opened while the first store is still alive, so an empty list shows separation and not merely
  // that the old data had been freed.
  auto two = Open(":memory:");
  ASSERT_TRUE(two);
  auto list = two->ListSubscriptions(ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, IsEmpty());
}

// Writers on several threads and a second store on the same file each get
// a sequence number of their own.
TEST(SQLiteStore, ConcurrentCreatesGetDistinctNumbers) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("hooks.db");
  auto s = Open(path);
  // Each store has its own mutex, so between the two only SQLite's file locking keeps the writers
  // apart.
  auto other = Open(path);
  ASSERT_TRUE(s && other);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // are running. Threads 0 and 2 write through the first store, 1 and 3 through the second.
    threads.emplace_back([&, t] {
      SQLiteStore& store = t % 2 ? *other : *s;
      for (int i = 0; i < 25; ++i) {
        // IDs such as "2-17" are unique across threads, so a failure cannot come from a repeated
        // ID.
        Error err = store.CreateSubscription(ctx, Sub(std::to_string(t) + "-" + std::to_string(i)));
        if (err) {
          // An ASSERT here would leave only the lambda, so the failure is recorded and the thread
          // goes on with its remaining rows.
          ADD_FAILURE() << err.Message();
        }
      }
    });
  }
  // All writers have to finish before the rows are counted and before the stores they refer to are
  // destroyed.
  for (auto& th : threads) th.join();
  auto seqs = Column(path, "SELECT seq FROM subscriptions");
  EXPECT_EQ(seqs.size(), 100u);
  // The index on seq is not UNIQUE, so the database would accept a repeated number without an
  // error. Comparing the 100 rows (4 threads times 25) with the number of distinct values is what
  // would reveal one.
  EXPECT_EQ(std::set<std::string>(seqs.begin(), seqs.end()).size(), 100u);
}

// The statements, exactly as written, that made every store file before
// schema versions were recorded.
constexpr const char* kUnversionedSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS subscriptions (
  id           TEXT PRIMARY KEY,
  seq          INTEGER NOT NULL,
  name         TEXT NOT NULL,
  url          TEXT NOT NULL,
  secret       TEXT NOT NULL DEFAULT '',
  events_json  TEXT NOT NULL DEFAULT '[]',
  enabled      INTEGER NOT NULL DEFAULT 1,
  headers_json TEXT NOT NULL DEFAULT '{}',
  max_retries  INTEGER NOT NULL DEFAULT 3,
  timeout_sec  INTEGER NOT NULL DEFAULT 10,
  created_at   TEXT NOT NULL,
  updated_at   TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_subscriptions_seq ON subscriptions(seq)",
    R"(CREATE TABLE IF NOT EXISTS deliveries (
  id              TEXT PRIMARY KEY,
  seq             INTEGER NOT NULL,
  subscription_id TEXT NOT NULL,
  event_type      TEXT NOT NULL,
  event_id        TEXT NOT NULL,
  status          TEXT NOT NULL,
  status_code     INTEGER NOT NULL DEFAULT 0,
  attempt         INTEGER NOT NULL DEFAULT 0,
  error           TEXT NOT NULL DEFAULT '',
  delivered_at    TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_deliveries_sub ON deliveries(subscription_id, seq)",
};

// Every table and index with the statement SQLite keeps for it.
std::vector<std::string> Layout(const std::string& path) {
  // SQLite keeps no statement for its automatic indexes. Without COALESCE that NULL would swallow
  // the type and name joined to it.
  return Column(path, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
}

// The store's mark and schema version in the file's header.
std::string Header(const std::string& path) {
  auto h = Column(path,
                  "SELECT (SELECT application_id FROM pragma_application_id) || '/' || "
                  "(SELECT user_version FROM pragma_user_version)");
  return h.empty() ? "" : h[0];
}

TEST(SQLiteStore, OpensFilesMadeBeforeSchemaVersions) {
  testsupport::TempDir dir;
  const std::string old = dir.Join("old.db");
  {
    auto db = dbutil::OpenSQLite(old);
    ASSERT_TRUE(db.ok());
    // Built through dbutil directly, since opening the file with the store would already mark it.
    for (const char* stmt : kUnversionedSchema) ASSERT_TRUE((*db)->Exec(ctx, stmt).ok()) << stmt;
    // The switch, the retries and the time-out differ from the column defaults, so a row rebuilt
    // from defaults would be noticed.
    ASSERT_TRUE((*db)
                    ->Exec(ctx,
                           "INSERT INTO subscriptions (id, seq, name, url, secret, events_json, enabled, headers_json, "
                           "max_retries, timeout_sec, created_at, updated_at) VALUES ('a', 1, 'name a', "
                           "'http://127.0.0.1:1/a', 'k', '[\"user.*\"]', 0, '{\"X-Team\":\"ops\"}', 5, 7, "
                           "'2025-03-01T10:00:00.12Z', '2025-03-01T10:00:01Z')")
                    .ok());
    ASSERT_TRUE((*db)
                    ->Exec(ctx,
                           "INSERT INTO deliveries (id, seq, subscription_id, event_type, event_id, status, "
                           "status_code, attempt, error, delivered_at) VALUES ('r1', 1, 'a', 'webhook.test', "
                           "'test-a', 'failed', 500, 2, 'boom', '2025-03-01T10:00:02.5Z')")
                    .ok());
  }
  const std::vector<std::string> layout = Layout(old);
  // Two tables, their two named indexes and the two automatic ones for the primary keys.
  ASSERT_EQ(layout.size(), 6u);
  EXPECT_EQ(Header(old), "0/0");

  // A new file is laid out the same, statement for statement.
  ASSERT_TRUE(Open(dir.Join("new.db")));
  EXPECT_EQ(Layout(dir.Join("new.db")), layout);
  // The first number is the four letters ZOWH read as one 32-bit value, 0x5A4F5748; the second is
  // the schema version.
  EXPECT_EQ(Header(dir.Join("new.db")), "1515149128/1");

  // The name, URL and creation time from Sub("a") match the row inserted by hand; the fields set
  // below are those in which it differs.
  Subscription want = Sub("a");
  want.Secret = "k";
  want.Events = {"user.*"};
  want.Enabled = false;
  want.Headers = {{"X-Team", "ops"}};
  want.MaxRetries = 5;
  want.TimeoutSec = 7;
  want.UpdatedAt = timeutil::Time::Date(2025, 3, 1, 10, 0, 1);
  // The first pass opens a file without a mark and the second one that the first has marked, so
  // both ways in have to give the same rows.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    auto s = Open(old);
    ASSERT_TRUE(s);
    auto got = s->GetSubscription(ctx, "a");
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, want);
    auto recs = s->ListDeliveries(ctx, "a", 0);
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), 1u);
    EXPECT_EQ((*recs)[0].Status, StatusFailed);
    EXPECT_EQ((*recs)[0].Attempt, 2);
    // The numbering goes on from the rows the file holds.
    if (open == 0) ASSERT_FALSE(s->CreateSubscription(ctx, Sub("b")));
  }
  EXPECT_THAT(Column(old, "SELECT id || '=' || seq FROM subscriptions ORDER BY seq"), ElementsAre("a=1", "b=2"));
  // Taking the file over changed only the header: the statements kept for its tables and indexes
  // are the same as before.
  EXPECT_EQ(Layout(old), layout);
  EXPECT_EQ(Header(old), "1515149128/1");
}

TEST(SQLiteStore, OpenFailures) {
  testsupport::TempDir dir;
  dir.WriteFile("notes.txt", "not a database at all");
  auto s = NewSQLiteStore(dir.Join("notes.txt"));
  ASSERT_FALSE(s.ok());
  // The phrase appears twice because the store puts its own prefix before the message from dbutil,
  // which names the path.
  EXPECT_THAT(s.error().Message(), StartsWith("outbound: open sqlite: open sqlite at \"" + dir.Join("notes.txt")));
  // Refusing a file must leave its contents untouched, as it may belong to something else.
  EXPECT_EQ(dir.ReadFile("notes.txt"), "not a database at all");

  // A database whose tables cannot be made as the store wants them.
  const std::string path = dir.Join("other.db");
  {
    auto db = dbutil::OpenSQLite(path);
    ASSERT_TRUE(db.ok());
    // The view takes the name that the schema's last statement needs for its index. The tables
    // come earlier in the schema, so the check at the end can tell whether they were left behind.
    ASSERT_TRUE((*db)->Exec(ctx, "CREATE VIEW idx_deliveries_sub AS SELECT 1").ok());
  }
  s = NewSQLiteStore(path);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), StartsWith("outbound: apply schema: "));
  // All of the schema or none of it.
  EXPECT_THAT(Column(path, "SELECT name FROM sqlite_master WHERE type = 'table'"), IsEmpty());
}

}  // namespace
}  // namespace zeltra::webhook::outbound
