// Rows per second of ways to move the same seeded SQLite store into
// PostgreSQL: `zeltra-migrate run` beside PostgreSQL's own COPY of the
// very same rows (its rate, and the migrator's as a share of it, from the
// same iterations), then `sqlite3 .dump | psql` and pgloader. Each run
// loads into a fresh database of one private PostgreSQL server;
// `rows_loaded` tells how many of the five migrated tables' rows arrived
// (the two generic tools bring their own idea of the schema).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "internal/state/store.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/process/process.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/postgres.h"
#include "tests/support/tempdir.h"

namespace zeltra::state {
namespace {

using textfmt::Sprintf;

constexpr int kAgents = 5000, kCommands = 20000, kJobs = 200, kResultsPerJob = 10, kKeys = 100;
constexpr int64_t kRows = kAgents + kCommands + kJobs + int64_t{kJobs} * kResultsPerJob + kKeys;
const char* const kTables[] = {"agents", "commands", "batch_jobs", "batch_agent_results", "apikeys"};

struct Env {
  testsupport::TempDir dir{"zeltra-migrate-bench", "/tmp"};
  std::unique_ptr<testsupport::PostgresCluster> pg;
  std::string src;
  int next = 0;
  std::string error;

  Env() {
    if (std::string why = testsupport::PostgresCluster::Unavailable(); !why.empty()) {
      error = why;
      return;
    }
    pg = std::make_unique<testsupport::PostgresCluster>();
    if (Error e = pg->Start()) {
      error = e.Message();
      return;
    }
    ::chmod(dir.path().c_str(), 0755);  // pgloader may run as another user
    src = dir.Join("source.db");
    Config cfg{.Backend = "sqlite", .SQLite = {.Path = src}};
    auto s = NewStore(&cfg);
    if (!s.ok()) {
      error = s.error().Message();
      return;
    }
    Store& st = **s;
    Ctx ctx;
    auto tx = st.db()->Begin(ctx);
    Time t0 = Time::Date(2026, 1, 1);
    for (int i = 0; i < kAgents; ++i) {
      AgentRecord a{.ID = Sprintf("agent-%06d", i), .Hostname = Sprintf("host-%d", i), .OS = "linux",
                    .Architecture = "amd64", .IPAddresses = std::vector<std::string>{"10.1.2.3", "fd00::1"},
                    .Labels = StringMap{{"env", "prod"}, {"rack", Sprintf("r%d", i % 40)}}, .Status = "online",
                    .RegisteredAt = t0.Add(std::chrono::seconds(i)), .Metrics = value::Map{{"cpu", value::Value(0.5)}}};
      (void)st.CreateAgent(ctx, &a);
    }
    for (int i = 0; i < kCommands; ++i) {
      CommandRecord c{.ID = Sprintf("cmd-%07d", i), .AgentID = Sprintf("agent-%06d", i % kAgents),
                      .Command = "systemctl", .Args = std::vector<std::string>{"restart", "nginx"},
                      .Env = StringMap{{"LANG", "C"}}, .User = "root", .Principal = "ops", .TimeoutSeconds = 60,
                      .Status = "completed", .ExitCode = 0, .Stdout = "done\n",
                      .StartedAt = t0.Add(std::chrono::seconds(i)), .CompletedAt = t0.Add(std::chrono::seconds(i + 1))};
      (void)st.CreateCommand(ctx, &c);
    }
    for (int j = 0; j < kJobs; ++j) {
      BatchJobRecord b{.ID = Sprintf("job-%04d", j), .Target = value::Map{{"env", value::Value("prod")}},
                       .Command = "uptime", .Status = "completed", .TotalAgents = kResultsPerJob, .CreatedAt = t0};
      (void)st.CreateBatchJob(ctx, &b);
      for (int r = 0; r < kResultsPerJob; ++r) {
        BatchAgentResultRecord res{.BatchJobID = b.ID, .AgentID = Sprintf("agent-%06d", r), .Success = true,
                                   .Stdout = std::string("up 3 days\n")};
        (void)st.CreateBatchAgentResult(ctx, &res);
      }
    }
    for (int k = 0; k < kKeys; ++k) {
      APIKeyRecord key{.ID = Sprintf("key-%03d", k), .Name = "ci", .KeyHash = Sprintf("h%03d", k), .Role = "admin",
                       .CreatedAt = t0};
      (void)st.CreateAPIKey(ctx, &key);
    }
    if (tx.ok()) (void)(*tx)->Commit();
  }

  // A fresh, empty database; with `schema` the store's own tables first.
  std::string NewDatabase(bool schema) {
    std::string name = "bench" + std::to_string(next++);
    if (Error e = pg->CreateDatabase(name)) return "";
    std::string dsn = pg->ConnString(name) + " sslmode=disable";
    if (schema) {
      Config cfg{.Backend = "postgresql", .PostgreSQL = {.DSN = dsn}};
      if (!NewStore(&cfg).ok()) return "";
    }
    return dsn;
  }

  int64_t Loaded(const std::string& dsn, const std::string& schemaName = "public") {
    Config cfg{.Backend = "postgresql", .PostgreSQL = {.DSN = dsn}};
    auto s = NewStore(&cfg);
    if (!s.ok()) return -1;
    int64_t n = 0;
    for (const char* t : kTables) {
      auto row = dbutil::QueryRow(*(*s)->db(), Ctx(), "SELECT COUNT(*) FROM " + schemaName + "." + t);
      if (row.ok()) n += (*row)->Int(0);
    }
    return n;
  }
};

Env& Shared() {
  static Env env;
  return env;
}

int Shell(const std::string& script) {
  auto r = process::Run(context::Context(),
                        {.path = "/bin/sh", .args = {"-c", script}, .output = process::Command::Combined});
  return r.ok() ? r->exit_code : -1;
}

// One run of the migrator into `dsn`: seconds, or a negative value when it failed.
double TimeMigrate(Env& env, const std::string& dsn) {
  auto start = std::chrono::steady_clock::now();
  int rc = Shell("'" ZELTRA_BINARY_DIR "/bin/zeltra-migrate' run --quiet --batch-size 500 --sqlite '" + env.src +
                 "' --postgres '" + dsn + "' >/dev/null");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? secs : -1;
}

// The five tables as PostgreSQL's own COPY text, taken once from a
// migrated database, so that COPY loads exactly the rows the migrator does.
std::string CopyFiles(Env& env) {
  static std::string dir = [&env]() -> std::string {
    std::string dsn = env.NewDatabase(true);
    if (dsn.empty() || TimeMigrate(env, dsn) < 0 || env.Loaded(dsn) != kRows) return "";
    for (const char* t : kTables) {
      if (Shell("psql -X -q -v ON_ERROR_STOP=1 '" + dsn + "' -c \"\\copy " + t + " TO '" + env.dir.Join(t) +
                ".copy'\"") != 0) {
        return "";
      }
    }
    return env.dir.path();
  }();
  return dir;
}

// psql's COPY of the five tables into `dsn`, parents first, as one client
// run: seconds, or a negative value when it failed.
double TimeCopy(const std::string& files, const std::string& dsn) {
  std::string script = "psql -X -q -v ON_ERROR_STOP=1 '" + dsn + "'";
  for (const char* t : kTables) {
    script += std::string(" -c \"\\copy ") + t + " FROM '" + files + "/" + t + ".copy'\"";
  }
  auto start = std::chrono::steady_clock::now();
  int rc = Shell(script + " >/dev/null");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 ? secs : -1;
}

void Report(benchmark::State& state, int64_t loaded, double seconds) {
  state.counters["rows_loaded"] = static_cast<double>(loaded);
  state.counters["rows_per_s"] = seconds > 0 ? static_cast<double>(loaded) / seconds : 0;
}

// Each iteration runs both, one after the other, into fresh databases
// that already hold the store's tables; the rates come from the summed
// times, and `ratio` is the migrator's rate over COPY's.
void BM_ZeltraMigrateVsCopy(benchmark::State& state) {
  Env& env = Shared();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  if (Shell("command -v psql") != 0) return state.SkipWithError("psql missing");
  const std::string files = CopyFiles(env);
  if (files.empty()) return state.SkipWithError("could not take the COPY files from a migrated database");
  double migrateSecs = 0, copySecs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string a = env.NewDatabase(true), b = env.NewDatabase(true);
    state.ResumeTiming();
    double m = TimeMigrate(env, a);
    double c = TimeCopy(files, b);
    state.PauseTiming();
    if (m < 0 || c < 0) return state.SkipWithError(m < 0 ? "zeltra-migrate failed" : "psql COPY failed");
    if (env.Loaded(a) != kRows || env.Loaded(b) != kRows) return state.SkipWithError("rows missing after a load");
    migrateSecs += m;
    copySecs += c;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(kRows) * static_cast<double>(state.iterations());
  const double migrateRate = n / migrateSecs, copyRate = n / copySecs;
  state.counters["rows_loaded"] = static_cast<double>(kRows);
  state.counters["migrate_rows_per_s"] = migrateRate;
  state.counters["copy_rows_per_s"] = copyRate;
  state.counters["ratio"] = migrateRate / copyRate;
}

void BM_SqliteDumpPsql(benchmark::State& state) {
  Env& env = Shared();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  if (Shell("command -v sqlite3 && command -v psql") != 0) return state.SkipWithError("sqlite3 or psql missing");
  for (auto _ : state) {
    state.PauseTiming();
    std::string dsn = env.NewDatabase(false);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    // The dump's own statements as they are. Its SQLite-only statements
    // would abort the dump's single transaction, so psql wraps each
    // statement in a savepoint; what PostgreSQL still refuses (BLOB columns,
    // X'..' literals, integers for booleans) is left out of rows_loaded.
    Shell("sqlite3 '" + env.src + "' .dump | psql -q -v ON_ERROR_ROLLBACK=on '" + dsn + "' >/dev/null 2>&1");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    Report(state, env.Loaded(dsn), secs);
    state.ResumeTiming();
  }
}

void BM_Pgloader(benchmark::State& state) {
  Env& env = Shared();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  if (Shell("command -v pgloader") != 0) return state.SkipWithError("pgloader is not installed");
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = "bench" + std::to_string(env.next);
    std::string dsn = env.NewDatabase(false);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    Shell("cd '" + env.dir.path() + "' && pgloader --quiet sqlite://" + env.src + " pgsql://postgres@127.0.0.1:" +
          std::to_string(env.pg->port()) + "/" + name + " >/dev/null 2>&1");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    Report(state, env.Loaded(dsn), secs);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ZeltraMigrateVsCopy)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SqliteDumpPsql)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Pgloader)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace zeltra::state
