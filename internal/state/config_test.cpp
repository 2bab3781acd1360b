/*
 * Tests the configuration rules together with the store code that depends on them: opening and
 * upgrading SQLite files, schema statements, text helpers and PostgreSQL connects. Each test
 * builds its own Config, so none relies on another having run. SQLite files live in temporary
 * directories, and a loopback listener that never answers takes the place of a PostgreSQL server
 * in the connect test.
 */
#include "internal/state/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "internal/state/pg.h"
#include "internal/state/store.h"
#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

using namespace std::chrono_literals;

// Each message is compared whole, so the wording is fixed as well as the order of the checks.
// \"SQLite\" is refused because engine names are compared with case, and -90s shows that the
// duration is printed as -1m30s.
TEST(ConfigValidate, FirstProblemInOrder) {
  struct Case {
    Config cfg;
    std::string want;
  };
  auto pg = [](std::string host, std::string db, std::string user) {
    Config c;
    c.Backend = "postgresql";
    c.PostgreSQL.Host = host;
    c.PostgreSQL.Database = db;
    c.PostgreSQL.User = user;
    return c;
  };
  // A DSN is enough by itself: Host, Database and User stay empty here, and Validate doesn't look
  // inside the text.
  Config dsn_only;
  dsn_only.Backend = "postgresql";
  dsn_only.PostgreSQL.DSN = "host=x";
  std::vector<Case> cases = {
      {Config{}, "state: Backend is required (sqlite or postgresql)"},
      {Config{.Backend = "sqlite", .MaxOpenConns = 2}, "state: sqlite MaxOpenConns must be 0 or 1; got 2"},
      {Config{.Backend = "sqlite", .MaxOpenConns = -1}, "state: MaxOpenConns must be non-negative; got -1"},
      {Config{.Backend = "sqlite", .MaxIdleConns = -1}, "state: MaxIdleConns must be non-negative; got -1"},
      {Config{.Backend = "sqlite", .ConnMaxLife = -90s}, "state: ConnMaxLife must be non-negative; got -1m30s"},
      {Config{.Backend = "SQLite"}, "state: unknown Backend \"SQLite\" (want sqlite or postgresql)"},
      {pg("h", "d", ""), "state: postgresql requires DSN or Host+Database+User"},
      {pg("", "d", "u"), "state: postgresql requires DSN or Host+Database+User"},
      {pg("h", "d", "u"), ""},
      {dsn_only, ""},
      {Config{.Backend = "sqlite"}, ""},
  };
  for (const auto& c : cases) {
    // A valid config is turned into an empty string, so an empty want means that no problem is
    // expected.
    EXPECT_EQ(c.cfg.Validate().ok() ? "" : c.cfg.Validate().Message(), c.want);
  }
}

TEST(ConfigDefaults, PerEngine) {
  Config s{.Backend = "sqlite"};
  s.applyDefaults();
  EXPECT_EQ(s.SQLite.Path, "./data/zeltrane.db");
  EXPECT_EQ(s.SQLite.BusyTimeout, 5s);
  EXPECT_EQ(s.MaxOpenConns, 1);
  EXPECT_EQ(s.MaxIdleConns, 1);
  // sqlite gets no connection lifetime by default, unlike postgresql with its 30 minutes.
  EXPECT_EQ(s.ConnMaxLife, 0ns);
  Config p{.Backend = "postgresql"};
  p.applyDefaults();
  EXPECT_EQ(p.PostgreSQL.SSLMode, "require");
  EXPECT_EQ(p.MaxOpenConns, 25);
  EXPECT_EQ(p.MaxIdleConns, 5);
  EXPECT_EQ(p.ConnMaxLife, 30min);
  // The port stays 0 here because buildPostgresDSN puts in 5432 when it writes the URI.
  EXPECT_EQ(p.PostgreSQL.Port, 0);
}

// The same password is put into both DSN and Password, so one search of the JSON covers both
// fields. Finding Host shows that the other settings are still written.
TEST(ConfigJSON, LeavesSecretsOut) {
  Config c{.Backend = "postgresql"};
  c.PostgreSQL.DSN = "postgres://u:hunter2@h/db";
  c.PostgreSQL.Password = "hunter2";
  c.PostgreSQL.Host = "h";
  std::string j = c.ToJSON();
  EXPECT_EQ(j.find("hunter2"), std::string::npos) << j;
  EXPECT_EQ(j.find("DSN"), std::string::npos);
  EXPECT_NE(j.find("\"Host\":\"h\""), std::string::npos);
}

// An empty password still leaves its colon, as in u:@db. The last case holds a space in two
// places: in the database name it becomes %20, in the SSL mode after the question mark it becomes
// +.
TEST(BuildPostgresDSN, Forms) {
  struct Case {
    PostgreSQLConfig in;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.DSN = "host=x"}, "host=x"},
      {{.Host = "db", .Database = "z", .User = "u"}, "postgres://u:@db:5432/z?sslmode=require"},
      {{.Host = "::1", .Port = 6000, .Database = "z", .User = "u", .Password = "p@ss:w/rd", .SSLMode = "disable"},
       "postgres://u:p%40ss%3Aw%2Frd@[::1]:6000/z?sslmode=disable"},
      {{.Host = "h", .Database = "a?b c", .User = "u", .SSLMode = "verify full"},
       "postgres://u:@h:5432/a%3Fb%20c?sslmode=verify+full"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildPostgresDSN(c.in), c.want);
}

TEST(NumberPlaceholders, SkipsQuotesAndEscapes) {
  EXPECT_EQ(NumberPlaceholders("a = ? AND b IN (?, ?)"), "a = $1 AND b IN ($2, $3)");
  EXPECT_EQ(NumberPlaceholders("json_extract(t, '$.\"' || ? || '\"') = ?"), "json_extract(t, '$.\"' || $1 || '\"') = $2");
  EXPECT_EQ(NumberPlaceholders("labels ?? ?"), "labels ? $1");
}

TEST(NewStore, SQLiteDefaultsAndErrors) {
  EXPECT_EQ(NewStore(nullptr).error().Message(), "state: Config is required");
  testsupport::TempDir dir;
  // The parent directories don't exist, so the open has to fail. Only the start of the message is
  // compared, since the rest comes from further down.
  Config bad{.Backend = "sqlite", .SQLite = {.Path = dir.Join("missing/dir/x.db")}};
  auto s = NewStore(&bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("state: open sqlite: ", 0), 0u) << s.error().Message();
  Config ok{.Backend = "sqlite", .SQLite = {.Path = dir.Join("x.db")}};
  auto st = NewStore(&ok);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(ok.MaxOpenConns, 1);  // defaults written back
  EXPECT_TRUE((*st)->Ping(Ctx()).ok());
}

// A store to read from is never made up: whatever is at the path stays as
// it was when it is not already a SQLite database.
TEST(NewStore, ExistingOnlyRefusesAnythingButADatabase) {
  struct Case {
    std::string name;
    std::function<void(const testsupport::TempDir&)> make;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const testsupport::TempDir&) {}},
      {"empty file", [](const testsupport::TempDir& d) { d.WriteFile("src.db", ""); }},
      {"named pipe", [](const testsupport::TempDir& d) { ASSERT_EQ(::mkfifo(d.Join("src.db").c_str(), 0600), 0); }},
      {"directory", [](const testsupport::TempDir& d) { d.MakeDir("src.db"); }},
      {"text file", [](const testsupport::TempDir& d) { d.WriteFile("src.db", "not a database\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    c.make(dir);
    // Taken after make has run, so that the comparison at the end shows what the refused open
    // changed and not what the case set up.
    const auto before = dir.List();
    Config cfg{.Backend = "sqlite", .SQLite = {.Path = dir.Join("src.db")}};
    auto s = NewStore(&cfg, Ctx(), {.ExistingOnly = true});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message().rfind("state: open sqlite: open sqlite at \"" + dir.Join("src.db") + "\": ", 0), 0u)
        << s.error().Message();
    EXPECT_EQ(dir.List(), before);
  }
  testsupport::TempDir dir;
  Config made{.Backend = "sqlite", .SQLite = {.Path = dir.Join("src.db")}};
  // The store is a temporary and is gone after this check, so the next open meets a finished
  // database that nobody holds.
  ASSERT_TRUE(NewStore(&made).ok());
  Config again{.Backend = "sqlite", .SQLite = {.Path = dir.Join("src.db")}};
  auto s = NewStore(&again, Ctx(), {.ExistingOnly = true});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE((*s)->ListAgents(Ctx(), {}).ok());
}

// Builds tables that lack cert_not_after, spiffe_id and principal and expects NewStore to add
// them. agents starts with 14 columns, so the two new ones must land at positions 14 and 15,
// counted from 0.
TEST(NewStore, OldSQLiteSchemaGetsUpgradeColumns) {
  testsupport::TempDir dir;
  std::string path = dir.Join("old.db");
  {
    // The inner block ends this handle's life before NewStore opens the same file.
    auto db = dbutil::OpenSQLite(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec(Ctx(), "CREATE TABLE agents (id TEXT PRIMARY KEY, hostname TEXT NOT NULL, os TEXT NOT NULL, "
                                   "architecture TEXT NOT NULL, ip_addresses TEXT NOT NULL, platform_version TEXT, "
                                   "agent_version TEXT, labels TEXT NOT NULL, status TEXT NOT NULL, registered_at TEXT "
                                   "NOT NULL, last_heartbeat_at TEXT, metrics TEXT, cert_chain_pem TEXT, "
                                   "cert_fingerprint TEXT)")
                    .ok());
    ASSERT_TRUE((*db)->Exec(Ctx(), "CREATE TABLE commands (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, command TEXT NOT "
                                   "NULL, args TEXT NOT NULL, env TEXT NOT NULL, working_dir TEXT, \"user\" TEXT, "
                                   "timeout_seconds INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL, exit_code INTEGER, "
                                   "stdout TEXT, stderr TEXT, started_at TEXT, completed_at TEXT)")
                    .ok());
  }
  Config c{.Backend = "sqlite", .SQLite = {.Path = path}};
  auto st = NewStore(&c);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // Each row of table_info describes one column, with its name in field 1.
  auto rows = (*st)->db()->Query(Ctx(), "PRAGMA table_info(agents)");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> cols;
  while ((*rows)->Next()) cols.push_back((*rows)->Text(1));
  ASSERT_GE(cols.size(), 16u);
  EXPECT_EQ(cols[14], "cert_not_after");
  EXPECT_EQ(cols[15], "spiffe_id");
  rows = (*st)->db()->Query(Ctx(), "PRAGMA table_info(commands)");
  bool principal = false;
  while ((*rows)->Next()) principal |= (*rows)->Text(1) == "principal";
  EXPECT_TRUE(principal);
}

// Both dialects must have the same number of statements, so one added to a single dialect fails
// here. The fixed positions 0 and 11 also tie the test to the order of the list.
TEST(Schema, SummariesAndDialects) {
  auto s = Schema("sqlite");
  ASSERT_EQ(s.size(), 39u);
  EXPECT_EQ(Schema("postgresql").size(), 39u);
  EXPECT_TRUE(Schema("mysql").empty());
  EXPECT_EQ(schemaStmtSummary(s[0]), "CREATE TABLE IF NOT EXISTS agents");
  EXPECT_EQ(schemaStmtSummary(s[11]), "CREATE INDEX IF NOT EXISTS agents_status_idx ON agents");
  EXPECT_EQ(schemaStmtSummary("  \n \n"), "<empty>");
}

TEST(Conventions, Helpers) {
  EXPECT_EQ(tsArgRequired(Time::Date(2026, 1, 2, 3, 4, 5, 120000000)), "2026-01-02T03:04:05.12Z");
  // In changes the zone shown but not the instant, so a time moved to +2h is still written in UTC
  // as 03:04:05Z.
  EXPECT_EQ(tsArgRequired(Time::Date(2026, 1, 2, 3, 4, 5).In(std::chrono::hours(2))), "2026-01-02T03:04:05Z");
  EXPECT_EQ(tsArgRequired(Time()), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(tsParseRequired("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(tsParseRequired("").error().Message().rfind("state: parse timestamp \"\": ", 0), 0u);
  EXPECT_TRUE(isDuplicateKeyError(Error::New("UNIQUE constraint failed: agents.id")));
  EXPECT_TRUE(isDuplicateKeyError(Error::New("duplicate key value violates unique constraint \"x\"")));
  // The match depends on case: \"Unique constraint\" isn't taken for SQLite's \"UNIQUE constraint
  // failed\".
  EXPECT_FALSE(isDuplicateKeyError(Error::New("Unique constraint")));
  EXPECT_FALSE(isDuplicateKeyError(Error()));
  // Without a sort column the default is used in descending order, even though the flag says
  // ascending; a named column follows the flag.
  EXPECT_EQ(orderByClause("", false, "created_at"), " ORDER BY created_at DESC");
  EXPECT_EQ(orderByClause("id", false, "created_at"), " ORDER BY id ASC");
  EXPECT_EQ(*encodeMetadata(std::nullopt), "{}");
  EXPECT_EQ(*encodeMetadata(StringMap{{"b", "<"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"\\u003c\"}");
  EXPECT_FALSE(decodeMetadata("{}")->has_value());
  EXPECT_FALSE(decodeMetadata("{\"a\":1}").ok());
}

}  // namespace
}  // namespace zeltra::state

namespace zeltra::state {
namespace {

// A listener that accepts nothing: connects hang in the handshake.
TEST(PgConnect, ContextAndConnectTimeoutEndAHangingConnect) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which lets the system pick a free one; getsockname then reads it
  // back for the connection string.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes TCP connects for the listen queue by itself, so the client gets as far as
  // waiting for a PostgreSQL answer that never comes.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string dsn = "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " user=u dbname=d sslmode=disable";

  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Opening succeeds although no server answers; the wait, and so the error, comes with Ping.
  auto db = OpenPostgres(dsn);
  ASSERT_TRUE(db.ok());
  // Cancelled while the connect waits for the server's answer.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  Error pingErr = (*db)->Ping(ctx);
  // Joined before the check, since destroying a thread that is still joinable ends the program.
  stopper.join();
  EXPECT_TRUE(pingErr.Is(context::Canceled)) << pingErr.Message();

  auto timed = OpenPostgres(dsn + " connect_timeout=2");
  ASSERT_TRUE(timed.ok());
  // This context is never cancelled, so connect_timeout=2 is what has to end the wait.
  Error err = (*timed)->Ping(context::Context());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("timeout"), std::string::npos) << err.Message();
  ::close(fd);
}

}  // namespace
}  // namespace zeltra::state
