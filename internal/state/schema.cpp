/*
 * Creates the database tables and indexes for SQLite or Postgres and brings older databases up to
 * the current columns. One set of statement templates is filled with the column types of the
 * chosen dialect, so both databases get the same tables. applySchema runs these statements first
 * and the two column migrations after them; the migrations need the tables to exist. Each step can
 * be repeated on a database that already has the objects, so the whole sequence can run again
 * after a failure. A dialect name other than "sqlite" or "postgresql" yields no statements and no
 * migrations.
 */
#include <set>

#include "internal/state/store_impl.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::state {

namespace {

// Column types by dialect; the names and order are the same in both.
struct Types {
  // TEXT on SQLite, so range tests, sorting and MIN or MAX on times compare strings there. That
  // works only while the stored text sorts in time order.
  const char* ts;     // timestamp
  const char* json;   // JSON document
  // Brings its own NOT NULL and DEFAULT, so a column using it must add neither.
  const char* flag;   // boolean flag, NOT NULL DEFAULT false
  // The bare type without constraints. batch_agent_results.success uses it with its own NOT NULL
  // because that column is meant to have no default.
  const char* bflag;  // nullable boolean
  // Raw bytes: the output of batch commands and the hash and salt of join tokens.
  const char* blob;
  const char* big;    // 64-bit count
  // Spliced in directly after DEFAULT, so it includes the SQL quotes and, on Postgres, the jsonb
  // cast.
  const char* obj;    // '{}' default
  const char* arr;    // '[]' default
};

// Returns the tables first and the indexes after them, because an index needs its table. Among the
// tables, a referenced one comes before those that point to it: agents before commands, batch_jobs
// before batch_agent_results, state_runs before state_run_results. Postgres rejects a foreign key
// to a table that does not exist yet, so a new table must keep to this order.
std::vector<std::string> Build(const Types& t) {
  // Joins literal SQL with the dialect fragments. The pieces are glued together without
  // separators, so spaces and commas have to be in the literals.
  auto S = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
  };
  std::string ts = t.ts, js = t.json, flag = t.flag, bflag = t.bflag, blob = t.blob, big = t.big, obj = t.obj,
              arr = t.arr;
  // IF NOT EXISTS leaves an existing table exactly as it is. A column added to one of these
  // definitions therefore reaches new databases only; older ones need a migration step such as
  // those for commands.principal and the agent certificate columns.
  std::vector<std::string> v = {
      S({"CREATE TABLE IF NOT EXISTS agents (\n"
         "    id                TEXT PRIMARY KEY,\n"
         "    hostname          TEXT NOT NULL,\n"
         "    os                TEXT NOT NULL,\n"
         "    architecture      TEXT NOT NULL,\n"
         "    ip_addresses      ", js, " NOT NULL,\n"
         "    platform_version  TEXT,\n"
         "    agent_version     TEXT,\n"
         "    labels            ", js, " NOT NULL,\n"
         "    status            TEXT NOT NULL,\n"
         "    registered_at     ", ts, " NOT NULL,\n"
         "    last_heartbeat_at ", ts, ",\n"
         "    metrics           ", js, ",\n"
         "    cert_chain_pem    TEXT,\n"
         "    cert_fingerprint  TEXT,\n"
         "    cert_not_after    ", ts, ",\n"
         "    spiffe_id         TEXT\n)"}),
      S({"CREATE TABLE IF NOT EXISTS commands (\n"
         "    id              TEXT PRIMARY KEY,\n"
         "    agent_id        TEXT NOT NULL REFERENCES agents(id),\n"
         "    command         TEXT NOT NULL,\n"
         "    args            ", js, " NOT NULL,\n"
         "    env             ", js, " NOT NULL,\n"
         "    working_dir     TEXT,\n"
         "    \"user\"          TEXT,\n"
         "    principal       TEXT,\n"
         "    timeout_seconds INTEGER NOT NULL DEFAULT 0,\n"
         "    status          TEXT NOT NULL,\n"
         "    exit_code       INTEGER,\n"
         "    stdout          TEXT,\n"
         "    stderr          TEXT,\n"
         "    started_at      ", ts, ",\n"
         "    completed_at    ", ts, "\n)"}),
      S({"CREATE TABLE IF NOT EXISTS batch_jobs (\n"
         "    id                TEXT PRIMARY KEY,\n"
         "    target            ", js, " NOT NULL,\n"
         "    command           TEXT NOT NULL,\n"
         "    args              ", js, " NOT NULL,\n"
         "    status            TEXT NOT NULL,\n"
         "    concurrency       INTEGER NOT NULL DEFAULT 0,\n"
         "    total_agents      INTEGER NOT NULL DEFAULT 0,\n"
         "    completed_agents  INTEGER NOT NULL DEFAULT 0,\n"
         "    successful_agents INTEGER NOT NULL DEFAULT 0,\n"
         "    failed_agents     INTEGER NOT NULL DEFAULT 0,\n"
         "    created_at        ", ts, " NOT NULL,\n"
         "    started_at        ", ts, ",\n"
         "    completed_at      ", ts, "\n)"}),
      S({"CREATE TABLE IF NOT EXISTS batch_agent_results (\n"
         "    batch_job_id     TEXT NOT NULL REFERENCES batch_jobs(id),\n"
         "    agent_id         TEXT NOT NULL REFERENCES agents(id),\n"
         "    success          ", bflag, " NOT NULL,\n"
         "    exit_code        INTEGER,\n"
         "    error            TEXT,\n"
         "    stdout           ", blob, ",\n"
         "    stderr           ", blob, ",\n"
         "    stdout_truncated ", flag, ",\n"
         "    stderr_truncated ", flag, ",\n"
         "    started_at       ", ts, ",\n"
         "    completed_at     ", ts, ",\n"
         "    PRIMARY KEY (batch_job_id, agent_id)\n)"}),
      S({"CREATE TABLE IF NOT EXISTS apikeys (\n"
         "    id         TEXT PRIMARY KEY,\n"
         "    name       TEXT NOT NULL,\n"
         "    key_hash   TEXT NOT NULL UNIQUE,\n"
         "    role       TEXT NOT NULL,\n"
         "    created_at ", ts, " NOT NULL,\n"
         "    expires_at ", ts, ",\n"
         "    last_used  ", ts, "\n)"}),
      S({"CREATE TABLE IF NOT EXISTS state_runs (\n"
         "    id                TEXT PRIMARY KEY,\n"
         "    mode              TEXT NOT NULL,\n"
         "    source            TEXT NOT NULL,\n"
         "    cluster_id        TEXT NOT NULL DEFAULT '',\n"
         "    agent_id          TEXT NOT NULL DEFAULT '',\n"
         "    started_at        ", ts, " NOT NULL,\n"
         "    ended_at          ", ts, ",\n"
         "    status            TEXT NOT NULL,\n"
         "    error_message     TEXT NOT NULL DEFAULT '',\n"
         "    total_count       INTEGER NOT NULL DEFAULT 0,\n"
         "    changed_count     INTEGER NOT NULL DEFAULT 0,\n"
         "    unchanged_count   INTEGER NOT NULL DEFAULT 0,\n"
         "    failed_count      INTEGER NOT NULL DEFAULT 0,\n"
         "    skipped_count     INTEGER NOT NULL DEFAULT 0,\n"
         "    drifted_count     INTEGER NOT NULL DEFAULT 0,\n"
         "    declarations_json ", js, " NOT NULL DEFAULT ", arr, "\n)"}),
      S({"CREATE TABLE IF NOT EXISTS state_run_results (\n"
         "    run_id        TEXT NOT NULL REFERENCES state_runs(id) ON DELETE CASCADE,\n"
         "    decl_id       TEXT NOT NULL,\n"
         "    module        TEXT NOT NULL,\n"
         "    outcome       TEXT NOT NULL,\n"
         "    check_matches ", bflag, ",\n"
         "    check_diff    TEXT NOT NULL DEFAULT '',\n"
         "    apply_changed ", bflag, ",\n"
         "    apply_diff    TEXT NOT NULL DEFAULT '',\n"
         "    apply_comment TEXT NOT NULL DEFAULT '',\n"
         "    test_result   ", bflag, ",\n"
         "    error_message TEXT NOT NULL DEFAULT '',\n"
         "    started_at    ", ts, " NOT NULL,\n"
         "    duration_ms   ", big, " NOT NULL DEFAULT 0,\n"
         "    PRIMARY KEY (run_id, decl_id)\n)"}),
      S({"CREATE TABLE IF NOT EXISTS join_tokens (\n"
         "    id         TEXT PRIMARY KEY,\n"
         "    hash       ", blob, " NOT NULL,\n"
         "    salt       ", blob, " NOT NULL,\n"
         "    prefix     TEXT NOT NULL UNIQUE,\n"
         "    agent_id   TEXT NOT NULL DEFAULT '',\n"
         "    ttl_ns     ", big, " NOT NULL DEFAULT 0,\n"
         "    created_at ", ts, " NOT NULL,\n"
         "    expires_at ", ts, " NOT NULL,\n"
         "    used_at    ", ts, ",\n"
         "    max_uses   INTEGER NOT NULL DEFAULT 1,\n"
         "    used_count INTEGER NOT NULL DEFAULT 0,\n"
         "    metadata   ", js, " NOT NULL DEFAULT ", obj, "\n)"}),
      S({"CREATE TABLE IF NOT EXISTS secret_leases (\n"
         "    id              TEXT PRIMARY KEY,\n"
         "    backend         TEXT NOT NULL,\n"
         "    secret_path     TEXT NOT NULL,\n"
         "    issued_at       ", ts, " NOT NULL,\n"
         "    expires_at      ", ts, " NOT NULL,\n"
         "    duration_ns     ", big, " NOT NULL DEFAULT 0,\n"
         "    renewable       ", flag, ",\n"
         "    max_ttl_ns      ", big, " NOT NULL DEFAULT 0,\n"
         "    state           TEXT NOT NULL,\n"
         "    strategy        TEXT NOT NULL,\n"
         "    issued_for      TEXT NOT NULL DEFAULT '',\n"
         "    last_renewed_at ", ts, ",\n"
         "    renew_count     INTEGER NOT NULL DEFAULT 0,\n"
         "    revoked_at      ", ts, ",\n"
         "    metadata        ", js, " NOT NULL DEFAULT ", obj, "\n)"}),
      S({"CREATE TABLE IF NOT EXISTS events (\n"
         "    id             TEXT PRIMARY KEY,\n"
         "    type           TEXT NOT NULL,\n"
         "    source         TEXT NOT NULL,\n"
         "    time           ", ts, " NOT NULL,\n"
         "    severity       TEXT NOT NULL,\n"
         "    correlation_id TEXT NOT NULL DEFAULT '',\n"
         "    tags           ", js, " NOT NULL DEFAULT ", obj, ",\n"
         "    data           ", js, " NOT NULL DEFAULT ", obj, ",\n"
         "    subject        TEXT NOT NULL DEFAULT ''\n)"}),
      S({"CREATE TABLE IF NOT EXISTS audit_entries (\n"
         "    id               TEXT PRIMARY KEY,\n"
         "    timestamp        ", ts, " NOT NULL,\n"
         "    policy_id        TEXT NOT NULL DEFAULT '',\n"
         "    policy_name      TEXT NOT NULL DEFAULT '',\n"
         "    policy_type      TEXT NOT NULL DEFAULT '',\n"
         "    resource_type    TEXT NOT NULL DEFAULT '',\n"
         "    allowed          ", flag, ",\n"
         "    duration_ns      ", big, " NOT NULL DEFAULT 0,\n"
         "    violations       ", js, " NOT NULL DEFAULT ", arr, ",\n"
         "    enforcement_mode TEXT NOT NULL,\n"
         "    severity         TEXT NOT NULL,\n"
         "    \"user\"           TEXT NOT NULL DEFAULT '',\n"
         "    action           TEXT NOT NULL,\n"
         "    metadata         ", js, " NOT NULL DEFAULT ", obj, "\n)"}),
  };
  // Index name, table and column list. The third entry is placed between the parentheses
  // unchanged, so it may hold several columns, a sort direction or a quoted name. These indexes
  // are created before the migrations run, so one on a migrated column would fail on a database
  // that lacks that column.
  const char* idx[][3] = {
      {"agents_status_idx", "agents", "status"},
      {"agents_last_heartbeat_at_idx", "agents", "last_heartbeat_at"},
      {"commands_status_idx", "commands", "status"},
      {"commands_agent_id_idx", "commands", "agent_id"},
      {"commands_started_at_idx", "commands", "started_at"},
      {"batch_jobs_status_idx", "batch_jobs", "status"},
      {"batch_jobs_created_at_idx", "batch_jobs", "created_at"},
      {"batch_agent_results_agent_id_idx", "batch_agent_results", "agent_id"},
      {"apikeys_role_idx", "apikeys", "role"},
      {"state_runs_started_at_idx", "state_runs", "started_at"},
      {"state_runs_agent_id_idx", "state_runs", "agent_id, started_at"},
      {"state_runs_status_idx", "state_runs", "status"},
      {"join_tokens_agent_id_idx", "join_tokens", "agent_id"},
      {"join_tokens_expires_at_idx", "join_tokens", "expires_at"},
      {"secret_leases_expires_at_idx", "secret_leases", "expires_at"},
      {"secret_leases_backend_idx", "secret_leases", "backend"},
      {"secret_leases_state_idx", "secret_leases", "state"},
      {"events_type_idx", "events", "type"},
      {"events_source_idx", "events", "source"},
      {"events_time_idx", "events", "time DESC"},
      {"events_severity_idx", "events", "severity"},
      {"events_correlation_id_idx", "events", "correlation_id"},
      {"audit_entries_policy_id_idx", "audit_entries", "policy_id"},
      {"audit_entries_user_idx", "audit_entries", "\"user\""},
      {"audit_entries_resource_type_idx", "audit_entries", "resource_type"},
      {"audit_entries_timestamp_idx", "audit_entries", "timestamp DESC"},
      {"audit_entries_severity_idx", "audit_entries", "severity"},
      {"audit_entries_allowed_idx", "audit_entries", "allowed"},
  };
  for (auto& i : idx) {
    // The second entry, for example, becomes CREATE INDEX IF NOT EXISTS
    // agents_last_heartbeat_at_idx ON agents (last_heartbeat_at). An index whose name already
    // exists is left alone, so changing its columns here has no effect on databases that have it.
    v.push_back(std::string("CREATE INDEX IF NOT EXISTS ") + i[0] + " ON " + i[1] + " (" + i[2] + ")");
  }
  return v;
}

// A column to add to an existing table, with its type for each dialect. The types carry no NOT
// NULL, because rows already in the table have no value for the new column.
struct UpgradeColumn {
  const char* name;
  const char* sqlite;
  const char* pg;
};
// Has to agree with the agents table in Build, so that upgraded and new databases end up with the
// same columns. Only cert_not_after differs between the dialects, as it is a timestamp.
constexpr UpgradeColumn kAgentCertColumns[] = {
    {"cert_chain_pem", "TEXT", "TEXT"},
    {"cert_fingerprint", "TEXT", "TEXT"},
    {"cert_not_after", "TEXT", "TIMESTAMPTZ"},
    {"spiffe_id", "TEXT", "TEXT"},
};

}  // namespace

std::vector<std::string> Schema(const std::string& dialect) {
  if (dialect == "sqlite") {
    // The values are matched to the fields of Types by position. They are all plain strings, so
    // two swapped entries would still compile and only show up as wrong SQL.
    return Build({"TEXT", "TEXT", "INTEGER NOT NULL DEFAULT 0", "INTEGER", "BLOB", "INTEGER", "'{}'", "'[]'"});
  }
  if (dialect == "postgresql") {
    // JSONB defaults are written with an explicit cast, and 64-bit counts need BIGINT because
    // INTEGER has 32 bits in Postgres; SQLite's INTEGER already holds 64.
    return Build({"TIMESTAMPTZ", "JSONB", "BOOLEAN NOT NULL DEFAULT FALSE", "BOOLEAN", "BYTEA", "BIGINT",
                  "'{}'::jsonb", "'[]'::jsonb"});
  }
  return {};
}

// Shortens a statement for error messages: takes the first line that is not blank and cuts it at
// the first parenthesis. The agents table gives "CREATE TABLE IF NOT EXISTS agents", and its
// status index "CREATE INDEX IF NOT EXISTS agents_status_idx ON agents".
std::string schemaStmtSummary(const std::string& stmt) {
  size_t start = 0;
  // The comparison includes the size itself, so an empty statement gets one pass, finds a blank
  // line, moves start to 1 and ends with "<empty>".
  while (start <= stmt.size()) {
    size_t end = stmt.find('\n', start);
    if (end == std::string::npos) end = stmt.size();
    std::string line(strutil::TrimSpace(stmt.substr(start, end - start)));
    if (!line.empty()) {
      size_t paren = line.find('(');
      // A line that begins with a parenthesis is returned whole, since cutting it there would
      // leave nothing.
      if (paren != std::string::npos && paren > 0) return std::string(strutil::TrimSpace(line.substr(0, paren)));
      return line;
    }
    start = end + 1;
  }
  return "<empty>";
}

Result<std::set<std::string>> sqliteColumns(const Ctx& ctx, dbutil::DB& db, const std::string& table) {
  // The table name is joined into the text, so callers must pass a plain identifier; the two calls
  // in the migrations use literals. A table that does not exist gives no rows and so an empty set,
  // not an error. Column 1 of the output holds the column name.
  auto rows = db.Query(ctx, "PRAGMA table_info(" + table + ")");
  if (!rows.ok()) return textfmt::Errorf("pragma table_info: %w", rows.error());
  std::set<std::string> out;
  while ((*rows)->Next()) out.insert((*rows)->Text(1));
  // Without this test a read that broke off would look like a table with fewer columns, and the
  // migrations would try to add ones that exist.
  if (Error err = (*rows)->Err()) return err;
  return out;
}

namespace {

// Serves databases whose commands table was created without principal. In a new database the
// CREATE TABLE statement has already supplied the column, and nothing is changed.
Error migrateAddCommandsPrincipal(const Ctx& ctx, dbutil::DB& db, const std::string& dialect) {
  if (dialect == "sqlite") {
    // SQLite has no ADD COLUMN IF NOT EXISTS and reports an error for a duplicate column, so the
    // existing names are looked up first.
    ZELTRA_ASSIGN_OR_RETURN(auto cols, sqliteColumns(ctx, db, "commands"));
    if (cols.count("principal")) return {};
    return db.Exec(ctx, "ALTER TABLE commands ADD COLUMN principal TEXT").error();
  }
  if (dialect == "postgresql") {
    // Postgres does the existence test itself, so no lookup is needed.
    return db.Exec(ctx, "ALTER TABLE commands ADD COLUMN IF NOT EXISTS principal TEXT").error();
  }
  return {};
}

Error migrateAddAgentCertColumns(const Ctx& ctx, dbutil::DB& db, const std::string& dialect) {
  if (dialect == "sqlite") {
    ZELTRA_ASSIGN_OR_RETURN(auto cols, sqliteColumns(ctx, db, "agents"));
    for (const auto& c : kAgentCertColumns) {
      // Columns are tested one at a time, so a run that stopped halfway can be resumed: if
      // cert_chain_pem is already there, just the other three are added.
      if (cols.count(c.name)) continue;
      auto r = db.Exec(ctx, textfmt::Sprintf("ALTER TABLE agents ADD COLUMN %s %s", c.name, c.sqlite));
      if (!r.ok()) return textfmt::Errorf("add column %s: %w", c.name, r.error());
    }
  } else if (dialect == "postgresql") {
    for (const auto& c : kAgentCertColumns) {
      auto r = db.Exec(ctx, textfmt::Sprintf("ALTER TABLE agents ADD COLUMN IF NOT EXISTS %s %s", c.name, c.pg));
      // The message names the column that failed; those added before it stay.
      if (!r.ok()) return textfmt::Errorf("add column %s: %w", c.name, r.error());
    }
  }
  return {};
}

}  // namespace

// Runs the statements one by one and opens no transaction itself. After an error the earlier
// statements are not undone here, but calling it again is fine because existing objects are
// skipped.
Error applySchema(const Ctx& ctx, dbutil::DB& db, const std::string& dialect) {
  for (const auto& stmt : Schema(dialect)) {
    auto r = db.Exec(ctx, stmt);
    // The summary stands in for the full SQL, which would put a table definition of many lines
    // into the message.
    if (!r.ok()) return textfmt::Errorf("state: applySchema %q: %w", schemaStmtSummary(stmt), r.error());
  }
  // Comes after the loop because ALTER TABLE needs the commands table, which the loop may just
  // have created. The same holds for agents in the next step.
  if (Error err = migrateAddCommandsPrincipal(ctx, db, dialect)) {
    return textfmt::Errorf("state: applySchema migrate principal: %w", err);
  }
  if (Error err = migrateAddAgentCertColumns(ctx, db, dialect)) {
    return textfmt::Errorf("state: applySchema migrate agent cert columns: %w", err);
  }
  return {};
}

}  // namespace zeltra::state
