// zeltra-migrate as a process: a seeded SQLite store copied into a private
// PostgreSQL server and validated.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/state/store.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/child_process.h"
#include "tests/support/postgres.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

using namespace std::chrono_literals;
using textfmt::Sprintf;

using Ran = testsupport::ProgramResult;

Ran Migrate(std::vector<std::string> args) { return testsupport::RunProgram("zeltra-migrate", std::move(args)); }

size_t LineCount(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

Time T(int i) { return Time::Date(2026, 2, 1, 0, 0, 0, int64_t{i} * 1000); }

// Counts per table of the seeded store.
constexpr int kAgents = 2000, kCommands = 3000, kJobs = 40, kResultsPerJob = 5, kKeys = 25;

void Seed(const std::string& path) {
  Config cfg{.Backend = "sqlite", .SQLite = {.Path = path}};
  auto s = NewStore(&cfg);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Store& st = **s;
  Ctx ctx;
  // One transaction on the store's single connection keeps seeding quick.
  auto tx = st.db()->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < kAgents; ++i) {
    AgentRecord a{.ID = Sprintf("agent-%05d", i), .Hostname = Sprintf("h%d", i), .OS = "linux",
                  .Architecture = "amd64", .IPAddresses = std::vector<std::string>{"10.0.0.1"},
                  .Labels = StringMap{{"env", i % 2 ? "prod" : "dev"}}, .Status = "online", .RegisteredAt = T(i)};
    if (i == 0) a.Metrics = value::Map{{"big", value::Value(int64_t{9007199254740993})}};
    ASSERT_TRUE(st.CreateAgent(ctx, &a).ok());
  }
  for (int i = 0; i < kCommands; ++i) {
    CommandRecord c{.ID = Sprintf("cmd-%05d", i), .AgentID = Sprintf("agent-%05d", i % kAgents), .Command = "uptime",
                    .Args = std::vector<std::string>{"-p"}, .Principal = "ops@example", .Status = "completed",
                    .ExitCode = i % 3, .Stdout = "up", .StartedAt = T(i), .CompletedAt = T(i + 1)};
    ASSERT_TRUE(st.CreateCommand(ctx, &c).ok());
  }
  for (int j = 0; j < kJobs; ++j) {
    BatchJobRecord b{.ID = Sprintf("job-%03d", j), .Target = value::Map{{"env", value::Value("prod")}},
                     .Command = "reboot", .Status = "completed", .TotalAgents = kResultsPerJob, .CreatedAt = T(j)};
    ASSERT_TRUE(st.CreateBatchJob(ctx, &b).ok());
    for (int r = 0; r < kResultsPerJob; ++r) {
      BatchAgentResultRecord res{.BatchJobID = b.ID, .AgentID = Sprintf("agent-%05d", r), .Success = r != 0,
                                 .Stdout = std::string("ok")};
      ASSERT_TRUE(st.CreateBatchAgentResult(ctx, &res).ok());
    }
  }
  for (int k = 0; k < kKeys; ++k) {
    APIKeyRecord key{.ID = Sprintf("key-%02d", k), .Name = "ci", .KeyHash = Sprintf("hash-%02d", k), .Role = "admin",
                     .CreatedAt = T(k)};
    ASSERT_TRUE(st.CreateAPIKey(ctx, &key).ok());
  }
  for (int i = 0; i < 7; ++i) {
    EventStoreRecord e{.ID = Sprintf("ev%d", i), .Type = "t", .Source = "s", .EventTime = T(i), .Severity = "info"};
    ASSERT_TRUE(st.CreateEvent(ctx, &e).ok());
    AuditEntryStoreRecord a{.ID = Sprintf("au%d", i), .Timestamp = T(i), .EnforcementMode = "audit", .Severity = "low",
                            .Action = "eval"};
    ASSERT_TRUE(st.CreateAuditEntry(ctx, &a).ok());
    StateRunRecord r{.ID = Sprintf("run%d", i), .Mode = "apply", .Source = "s", .StartedAt = T(i), .Status = "completed"};
    ASSERT_TRUE(st.CreateStateRun(ctx, &r).ok());
  }
  ASSERT_TRUE((*tx)->Commit().ok());
  ASSERT_TRUE(st.Close().ok());
}

int64_t PgCount(const std::string& dsn, const std::string& table) {
  Config cfg{.Backend = "postgresql", .PostgreSQL = {.DSN = dsn}};
  auto s = NewStore(&cfg);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (!s.ok()) return -1;
  auto row = dbutil::QueryRow(*(*s)->db(), Ctx(), "SELECT COUNT(*) FROM " + table);
  return row.ok() ? (*row)->Int(0) : -1;
}

class MigrateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::PostgresCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(pg_.Start().ok()) << pg_.Log();
    ASSERT_TRUE(pg_.CreateDatabase("target").ok());
    dsn_ = pg_.ConnString("target") + " sslmode=disable";
    src_ = dir_.Join("source.db");
    Seed(src_);
  }
  testsupport::TempDir dir_;
  testsupport::PostgresCluster pg_;
  std::string dsn_;
  std::string src_;
};

TEST_F(MigrateE2E, RunValidateRerun) {
  std::string log = dir_.Join("tx.jsonl");
  Ran run = Migrate({"run", "--sqlite", src_, "--postgres", dsn_, "--txlog", log, "--batch-size", "500"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Migration completed in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[agents] 2000/2000 (100.0%)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("not migrated"), std::string::npos);
  const size_t rows = kAgents + kCommands + kJobs + kJobs * kResultsPerJob + kKeys;
  EXPECT_EQ(LineCount(log), rows + 5);  // one line per row, one checkpoint per table
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Ran val = Migrate({"validate", "--sqlite", src_, "--postgres", dsn_});
  ASSERT_EQ(val.code, 0) << val.out << val.err;
  EXPECT_NE(val.out.find("agents               source=2000  target=2000  OK"), std::string::npos) << val.out;
  EXPECT_NE(val.out.find("\nPASS\n"), std::string::npos);
  EXPECT_NE(val.out.find("state_runs"), std::string::npos);
  EXPECT_NE(val.out.find("source=7"), std::string::npos);

  // The principal and the large integer inside free-form metrics survive.
  {
    Config cfg{.Backend = "postgresql", .PostgreSQL = {.DSN = dsn_}};
    auto s = NewStore(&cfg);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->GetCommand(Ctx(), "cmd-00001")->Principal, "ops@example");
    auto row = dbutil::QueryRow(*(*s)->db(), Ctx(), "SELECT metrics->>'big' FROM agents WHERE id = 'agent-00000'");
    ASSERT_TRUE(row.ok());
    EXPECT_EQ((*row)->Text(0), "9007199254740993");
  }

  Ran again = Migrate({"run", "--sqlite", src_, "--postgres", dsn_, "--quiet"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err.rfind("error: migration failed: ", 0), 0u) << again.err;
  EXPECT_NE(again.err.find("unique constraint"), std::string::npos) << again.err;
  Ran skip = Migrate({"run", "--sqlite", src_, "--postgres", dsn_, "--quiet", "--skip-existing"});
  EXPECT_EQ(skip.code, 0) << skip.err;
  EXPECT_NE(skip.out.find("agents               2000  0        2000"), std::string::npos) << skip.out;
}

TEST_F(MigrateE2E, InterruptedRunResumesWithSkipExisting) {
  std::string log = dir_.Join("tx.jsonl");
  std::string out = dir_.Join("out.txt");
  testsupport::ChildProcess child;
  std::string err;
  ASSERT_TRUE(child.Start({testsupport::ProgramPath("zeltra-migrate"), "run", "--sqlite", src_, "--postgres", dsn_,
                           "--txlog", log, "--batch-size", "1"},
                          {.env = testsupport::ProgramEnv(), .log_path = out}, &err))
      << err;
  // Wait until rows are being written, then stop it.
  while (LineCount(log) < 50 && child.Running()) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(child.Running()) << dir_.ReadFile("out.txt");
  int status = child.Stop(SIGTERM, 30s);
  EXPECT_EQ(status, 1) << dir_.ReadFile("out.txt");
  std::string text = dir_.ReadFile("out.txt");
  EXPECT_NE(text.find("Migration completed in "), std::string::npos) << text;
  EXPECT_NE(text.find("error: migration failed: "), std::string::npos) << text;
  EXPECT_LT(PgCount(dsn_, "agents"), kAgents);

  Ran resume = Migrate({"run", "--sqlite", src_, "--postgres", dsn_, "--quiet", "--skip-existing"});
  ASSERT_EQ(resume.code, 0) << resume.out << resume.err;
  Ran val = Migrate({"validate", "--sqlite", src_, "--postgres", dsn_});
  EXPECT_EQ(val.code, 0) << val.out << val.err;
  EXPECT_NE(val.out.find("PASS"), std::string::npos);
}

TEST_F(MigrateE2E, DryRunLeavesTargetEmpty) {
  Ran dry = Migrate({"run", "--sqlite", src_, "--postgres", dsn_, "--dry-run", "--quiet"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("Migration plan (dry-run) completed in "), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("[agents]"), std::string::npos);
  for (const char* t : {"agents", "commands", "batch_jobs", "batch_agent_results", "apikeys"}) {
    EXPECT_EQ(PgCount(dsn_, t), 0) << t;
  }
  Ran val = Migrate({"validate", "--sqlite", src_, "--postgres", dsn_});
  EXPECT_EQ(val.code, 1);
  EXPECT_NE(val.out.find("MISMATCH"), std::string::npos);
  EXPECT_EQ(val.err.rfind("error: FAIL: 5 table(s) mismatched: ", 0), 0u) << val.err;
}

TEST_F(MigrateE2E, ContinueOnErrorExitsTwoAfterSummary) {
  // A target row that blocks one agent: its commands then fail on the reference too.
  {
    Config cfg{.Backend = "postgresql", .PostgreSQL = {.DSN = dsn_}};
    auto s = NewStore(&cfg);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->db()->Exec(Ctx(), "CREATE UNIQUE INDEX block_host ON agents (hostname)").ok());
    AgentRecord a{.ID = "other", .Hostname = "h5", .OS = "x", .Architecture = "x", .Status = "x", .RegisteredAt = T(0)};
    ASSERT_TRUE((*s)->CreateAgent(Ctx(), &a).ok());
  }
  Ran run = Migrate({"run", "--sqlite", src_, "--postgres", dsn_, "--quiet", "--continue-on-error"});
  EXPECT_EQ(run.code, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("error(s):\n  agents/agent-00005: "), std::string::npos) << run.out;
  EXPECT_EQ(run.err.rfind("error: migration finished with ", 0), 0u) << run.err;
}

TEST(MigrateCLI, EmptySourceProgressAndSummary) {
  if (std::string why = testsupport::PostgresCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testsupport::PostgresCluster pg;
  ASSERT_TRUE(pg.Start().ok()) << pg.Log();
  testsupport::TempDir dir;
  {
    Config cfg{.Backend = "sqlite", .SQLite = {.Path = dir.Join("empty.db")}};
    ASSERT_TRUE(NewStore(&cfg).ok());
  }
  Ran r = Migrate({"run", "--sqlite", dir.Join("empty.db"), "--postgres", pg.ConnString() + " sslmode=disable",
                   "--batch-size", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* t : {"agents", "commands", "batch_jobs", "batch_agent_results", "apikeys"}) {
    EXPECT_NE(r.out.find(std::string("[") + t + "] 0/0 (0.0%) \u2014 0.0 rows/s \u2014 ETA ?\n"), std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("\nTABLE                READ  WRITTEN  SKIPPED  ERRORED\nagents               0     0        0        0\n"),
            std::string::npos)
      << r.out;
}

TEST(MigrateCLI, RefusesMissingSourceAndFlags) {
  testsupport::TempDir dir;
  Ran r = Migrate({"run", "--sqlite", dir.Join("nope.db"), "--postgres", "host=127.0.0.1 port=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("error: open sqlite source \"" + dir.Join("nope.db") + "\": ", 0), 0u) << r.err;
  EXPECT_FALSE(dir.Exists("nope.db"));
  r = Migrate({"run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: required flag(s) \"postgres\", \"sqlite\" not set\n");
  r = Migrate({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("zeltra-migrate ", 0), 0u);
  EXPECT_NE(r.out.find("\ncommit: "), std::string::npos);
  EXPECT_EQ(Migrate({"--version"}).out, r.out);
}

// A source that is not a SQLite database is refused before anything is
// written beside it, and a named pipe does not make the run wait.
TEST(MigrateCLI, RefusesASourceThatIsNotADatabase) {
  struct Case {
    std::string name;
    std::function<bool(const std::string& path)> make;
  };
  auto file = [](std::string content) {
    return [content](const std::string& p) {
      std::ofstream out(p, std::ios::binary);
      out << content;
      return static_cast<bool>(out);
    };
  };
  const std::vector<Case> cases = {
      // The device /dev/zero is, made in the test's own directory.
      {"zero device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; }},
      {"empty file", file("")},
      {"named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }},
      {"text file", file("id,hostname\nagent-1,web\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.Join("source.db");
    ASSERT_TRUE(c.make(path)) << std::strerror(errno);
    const auto before = dir.List();
    Ran r = Migrate({"run", "--sqlite", path, "--postgres", "host=127.0.0.1 port=1 sslmode=disable"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("error: open sqlite source \"" + path + "\": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("not a database file"), std::string::npos) << r.err;
    EXPECT_EQ(dir.List(), before);
  }
}

TEST(MigrateCLI, PasswordNeverInMessages) {
  testsupport::TempDir dir;
  Seed(dir.Join("s.db"));
  int port = testsupport::FreePort();
  Ran r = Migrate({"validate", "--sqlite", dir.Join("s.db"), "--postgres",
                   Sprintf("postgres://u:s3cr%%21t@127.0.0.1:%d/db?sslmode=disable&connect_timeout=2", port)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("error: open postgres target: state: ping postgres: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("s3cr"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zeltra::state
