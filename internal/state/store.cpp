/*
 * Opens the SQL store on SQLite or PostgreSQL and carries out its operations on agents, API keys,
 * commands, batch jobs and per-agent batch results. Each table is described once by a static
 * Entity, and the SqlStore methods hand that description a connection, a context and the values to
 * bind. Lists with a caller-chosen sort resolve the order first, then build a Where, then append
 * order and limit text. Narrow updates skip the Entity and run hand-written SQL through ExecByKey,
 * so a renamed column has to change in both places. NewStore comes first: it validates the config
 * and applies the schema.
 */
#include "internal/state/pg.h"
#include "internal/state/store_impl.h"
#include "pkg/json/json.h"

namespace zeltra::state {

// GetBatchAgentResult tests for this value with Is and hands it back without an operation prefix,
// so callers can compare against it directly.
const Error ErrNotFound = Error::New("state: not found");
const Error ErrDuplicateRecord = Error::New("state: duplicate record");

using dbutil::Args;
using dbutil::Json;
using dbutil::Null;
using dbutil::Value;
using textfmt::Errorf;

// --- conventions --------------------------------------------------------------

std::string tsArgRequired(Time t) { return t.UTC().FormatRFC3339Nano(); }

// The result is moved to UTC whatever offset the text carries: 03:00 at +02:00 comes back as 01:00
// UTC. Empty text has no special case and goes to the parser like any other; a failure quotes the
// text and wraps the parser's error.
Result<Time> tsParseRequired(const std::string& text) {
  auto t = timeutil::ParseRFC3339(text);
  if (!t.ok()) return Errorf("state: parse timestamp %q: %w", text, t.error());
  return t->UTC();
}

// Column names cannot be bound as SQL parameters, so a sort column ends up in the statement text
// itself. Checking it against a fixed list is what keeps arbitrary text out of that position.
Error validateSortColumn(const std::string& col, const std::vector<std::string>& allowed) {
  return StoreComponent().CheckSortColumn(col, allowed);
}

// Takes no list of allowed names, so it cannot tell a real column from other text;
// validateSortColumn is the check to run on col beforehand.
std::string orderByClause(const std::string& col, bool desc, const std::string& def) {
  return dbutil::OrderByClause(col, desc, def);
}

// The list methods glue this straight onto the order text with no separator, so the pieces must
// bring their own spacing.
std::string limitOffsetClause(int64_t limit, int64_t offset) { return dbutil::LimitOffsetClause(limit, offset); }

// Leaves the recognition of each engine's duplicate-key failure to dbutil, so callers need not
// know which engine raised it.
bool isDuplicateKeyError(const Error& err) { return dbutil::IsDuplicateKey(err); }

// An absent map and an empty one both become "{}", so the difference between them is lost once
// written; decodeMetadata turns that text back into an absent map.
Result<std::string> encodeMetadata(const std::optional<StringMap>& m) {
  if (!m || m->empty()) return std::string("{}");
  auto r = json::Encode(ToValue(m));
  if (!r.ok()) return r.error();
  return *r;
}

// Empty text, "{}" and JSON null all give an absent map. The shortcut compares the exact text, so
// "{ }" with a space goes through the parser instead and gives a map that is present but empty.
Result<std::optional<StringMap>> decodeMetadata(const std::string& text) {
  std::optional<StringMap> out;
  if (text.empty() || text == "{}") return out;
  auto v = json::Decode(text);
  if (!v.ok()) return v.error();
  if (v->is_null()) return out;
  // Any other top-level kind is an error that names the kind found, so an array or a bare number
  // is not mistaken for missing metadata.
  if (!v->is_map()) return Error::New("json: cannot unmarshal " + std::string(value::KindName(v->kind())) + " into map of strings");
  StringMap m;
  for (const auto& [k, e] : v->as_map()) {
    // One value that is not a string fails the whole decode: {"a":"x","b":1} returns an error, not
    // a map holding only a.
    if (!e.is_string()) return Error::New("json: cannot unmarshal " + std::string(value::KindName(e.kind())) + " into string");
    m.emplace(k, e.as_string());
  }
  out = std::move(m);
  return out;
}

// --- opening -----------------------------------------------------------------

Error SqlStore::Close() {
  // Having no handle counts as already closed. The handle is not reset after closing, so a second
  // Close is passed on to the database object too.
  if (!db_) return {};
  Error err = db_->Close();
  return err;
}

Error SqlStore::Ping(const Ctx& ctx) {
  // Unlike Close, a missing handle is an error here, since there is nothing that could answer.
  if (!db_) return dbutil::ErrClosed;
  return db_->Ping(ctx);
}

namespace {

// Opens the file, applies the schema and only then wraps the connection in a store, so no caller
// sees a store whose schema step failed. It takes no caller context: the schema step runs under a
// fresh Ctx.
Result<std::unique_ptr<Store>> newSQLiteStore(const Config& cfg, const OpenOptions& open) {
  std::vector<dbutil::Option> opts = {dbutil::WithBusyTimeout(cfg.SQLite.BusyTimeout)};
  if (open.ExistingOnly) opts.push_back(dbutil::WithMustExist());
  auto db = dbutil::OpenSQLite(cfg.SQLite.Path, std::move(opts));
  if (!db.ok()) return Errorf("state: open sqlite: %w", db.error());
  // On failure the connection is closed before returning, as no store exists yet to do it. The
  // result of that close is dropped so that the schema error is the one reported.
  if (Error err = applySchema(Ctx(), **db, "sqlite")) {
    (void)(*db)->Close();
    return Errorf("state: %w", err);
  }
  // The last argument tells SqlStore which engine it is on: false here, true on the PostgreSQL
  // path.
  return std::unique_ptr<Store>(std::make_unique<SqlStore>(*db, cfg, false));
}

// Follows the same open, schema, wrap order as SQLite, with a ping in between and the caller's
// context on both the ping and the schema step.
Result<std::unique_ptr<Store>> newPostgreSQLStore(const Config& cfg, const Ctx& ctx) {
  PgPoolOptions opts;
  // Both limits are converted to int for the pool, so configured values have to fit in an int.
  opts.maxOpen = static_cast<int>(cfg.MaxOpenConns);
  opts.maxIdle = static_cast<int>(cfg.MaxIdleConns);
  opts.maxLife = cfg.ConnMaxLife;
  auto db = OpenPostgres(buildPostgresDSN(cfg.PostgreSQL), opts);
  if (!db.ok()) return Errorf("state: open postgres: %w", db.error());
  // Pinging before the schema step gives an unreachable server its own message, "state: ping
  // postgres", instead of a confusing schema failure.
  if (Error err = (*db)->Ping(ctx)) {
    (void)(*db)->Close();
    return Errorf("state: ping postgres: %w", err);
  }
  if (Error err = applySchema(ctx, **db, "postgresql")) {
    (void)(*db)->Close();
    return Errorf("state: %w", err);
  }
  return std::unique_ptr<Store>(std::make_unique<SqlStore>(*db, cfg, true));
}

}  // namespace

// The order matters: Validate sees the caller's own values, then the defaults are written into the
// same object, and the openers read the completed config. The caller's cfg is therefore changed
// even if opening fails later.
Result<std::unique_ptr<Store>> NewStore(Config* cfg, const Ctx& ctx, OpenOptions open) {
  if (!cfg) return Error::New("state: Config is required");
  ZELTRA_TRY(cfg->Validate());
  cfg->applyDefaults();
  // Whatever is not "sqlite" takes the PostgreSQL path, so a new backend needs its own branch
  // before the last return. The open options reach only the SQLite side.
  if (cfg->Backend == "sqlite") return newSQLiteStore(*cfg, open);
  return newPostgreSQLStore(*cfg, ctx);
}

// --- agents ------------------------------------------------------------------

namespace {

// Metrics are NULL when absent. An encoding failure carries no operation
// name: "state: marshal metrics: ..." on SQLite, the JSON codec's own
// "state: marshal json: ..." on PostgreSQL.
Result<Value> agentMetricsArg(const AgentRecord& a, bool pg) {
  // Only an absent map becomes NULL; one that is present but empty is still encoded, as {}.
  if (!a.Metrics) return Value(Null{});
  auto m = json::Encode(value::Value(*a.Metrics));
  if (!m.ok()) {
    if (pg) return Errorf("state: marshal json: %w", m.error());
    return Errorf("state: marshal metrics: %w", m.error());
  }
  return Value(Json{*m});
}

}  // namespace

const Entity<AgentRecord>& Agents() {
  using R = AgentRecord;
  // Built on the first call and shared afterwards; the language makes that first initialisation
  // thread-safe. A new column must be listed here, and also under sortable if lists are to order
  // by it.
  static const Entity<R> e({
      .table = "agents",
      .scanName = "scanAgent",
      .columns = {col::Text("id", &R::ID), col::Text("hostname", &R::Hostname), col::Text("os", &R::OS),
                  col::Text("architecture", &R::Architecture), col::Json("ip_addresses", &R::IPAddresses),
                  col::OptText("platform_version", &R::PlatformVersion),
                  col::OptText("agent_version", &R::AgentVersion), col::Json("labels", &R::Labels),
                  col::Text("status", &R::Status), col::Time("registered_at", &R::RegisteredAt),
                  col::OptTime("last_heartbeat_at", &R::LastHeartbeatAt),
                  col::OptJson("metrics", &R::Metrics).BindWith(agentMetricsArg).ScanLast(),
                  col::OptText("cert_chain_pem", &R::CertChainPEM),
                  col::OptText("cert_fingerprint", &R::CertFingerprint),
                  col::OptTime("cert_not_after", &R::CertNotAfter), col::OptText("spiffe_id", &R::SPIFFEID)},
      .sortable = {"id", "hostname", "status", "registered_at", "last_heartbeat_at"},
      .defaultSort = "registered_at",
  });
  return e;
}

// The null check has to come before *rec is formed. The operation name passed along matches the
// method.
Error SqlStore::CreateAgent(const Ctx& ctx, const AgentRecord* rec) {
  if (!rec) return Error::New("state: CreateAgent: nil record");
  return Agents().Create(*db_, ctx, "CreateAgent", *rec, pg_);
}

// One key value is enough, as the agents description sets no .key of its own; BatchAgentResults
// sets two and needs both.
Result<AgentRecord> SqlStore::GetAgent(const Ctx& ctx, const std::string& id) {
  return Agents().Get(*db_, ctx, {id}, pg_);
}

Result<std::vector<AgentRecord>> SqlStore::ListAgents(const Ctx& ctx, const AgentFilter& f) {
  // Resolved before the filter is built, so a refused sort column returns its error without any
  // query being sent.
  ZELTRA_ASSIGN_OR_RETURN(auto order, Agents().OrderBy(f.SortColumn, f.SortDesc));
  Where w(pg_);
  w.Eq("status", f.Status).Label("labels", f.LabelKey, f.LabelValue);
  return Agents().List(*db_, ctx, "ListAgents", w, order + limitOffsetClause(f.Limit, f.Offset));
}

// Hands over the whole record, whereas the heartbeat and status updates below each touch a single
// column and need no prior read.
Error SqlStore::UpdateAgent(const Ctx& ctx, const AgentRecord* rec) {
  if (!rec) return Error::New("state: UpdateAgent: nil record");
  return Agents().UpdateRow(*db_, ctx, "UpdateAgent", *rec, pg_);
}

// Writing one column means a heartbeat cannot overwrite a status or label change made meanwhile.
// Arguments bind by position, so the id comes last, as in the WHERE clause.
Error SqlStore::UpdateAgentHeartbeat(const Ctx& ctx, const std::string& id, Time t) {
  return ExecByKey(*db_, ctx, "UpdateAgentHeartbeat", "UPDATE agents SET last_heartbeat_at = ? WHERE id = ?",
                   {NullTime(t), id});
}

// The status is stored as given; no list of valid values is checked here.
Error SqlStore::UpdateAgentStatus(const Ctx& ctx, const std::string& id, const AgentStatus& status) {
  return ExecByKey(*db_, ctx, "UpdateAgentStatus", "UPDATE agents SET status = ? WHERE id = ?", {status, id});
}

Error SqlStore::DeleteAgent(const Ctx& ctx, const std::string& id) {
  return Agents().DeleteRow(*db_, ctx, "DeleteAgent", {id});
}

// --- API keys ----------------------------------------------------------------

const Entity<APIKeyRecord>& APIKeys() {
  using R = APIKeyRecord;
  // key_hash is left out of sortable, so API key lists cannot be ordered by it.
  static const Entity<R> e({
      .table = "apikeys",
      .scanName = "scanAPIKey",
      .columns = {col::Text("id", &R::ID), col::Text("name", &R::Name), col::Text("key_hash", &R::KeyHash),
                  col::Text("role", &R::Role), col::Time("created_at", &R::CreatedAt),
                  col::OptTime("expires_at", &R::ExpiresAt), col::OptTime("last_used", &R::LastUsed)},
      .sortable = {"id", "name", "role", "created_at", "expires_at", "last_used"},
      .defaultSort = "created_at",
  });
  return e;
}

Error SqlStore::CreateAPIKey(const Ctx& ctx, const APIKeyRecord* rec) {
  if (!rec) return Error::New("state: CreateAPIKey: nil record");
  // GetAPIKeyByHash searches on this column, so a record without a hash could not be told apart by
  // that lookup.
  if (rec->KeyHash.empty()) return Error::New("state: CreateAPIKey: KeyHash is required");
  return APIKeys().Create(*db_, ctx, "CreateAPIKey", *rec, pg_);
}

Result<APIKeyRecord> SqlStore::GetAPIKey(const Ctx& ctx, const std::string& id) {
  return APIKeys().Get(*db_, ctx, {id}, pg_);
}

// The argument is compared as it stands, so the caller must already have hashed the key. The
// condition is mandatory and uses Key, where the optional list filters use Eq.
Result<APIKeyRecord> SqlStore::GetAPIKeyByHash(const Ctx& ctx, const std::string& hash) {
  return APIKeys().Find(*db_, ctx, Where(pg_).Key("key_hash", hash));
}

Result<std::vector<APIKeyRecord>> SqlStore::ListAPIKeys(const Ctx& ctx, const APIKeyFilter& f) {
  ZELTRA_ASSIGN_OR_RETURN(auto order, APIKeys().OrderBy(f.SortColumn, f.SortDesc));
  Where w(pg_);
  w.Eq("role", f.Role);
  return APIKeys().List(*db_, ctx, "ListAPIKeys", w, order + limitOffsetClause(f.Limit, f.Offset));
}

Error SqlStore::UpdateAPIKeyLastUsed(const Ctx& ctx, const std::string& id, Time t) {
  return ExecByKey(*db_, ctx, "UpdateAPIKeyLastUsed", "UPDATE apikeys SET last_used = ? WHERE id = ?",
                   {NullTime(t), id});
}

Error SqlStore::DeleteAPIKey(const Ctx& ctx, const std::string& id) {
  return APIKeys().DeleteRow(*db_, ctx, "DeleteAPIKey", {id});
}

// --- commands ----------------------------------------------------------------

const Entity<CommandRecord>& Commands() {
  using R = CommandRecord;
  // The user column is quoted because USER is a reserved word in PostgreSQL. exit_code is NULL
  // until the status is terminal, so the default 0 of an unfinished command does not read as
  // success.
  static const Entity<R> e({
      .table = "commands",
      .scanName = "scanCommand",
      .columns = {col::Text("id", &R::ID), col::Text("agent_id", &R::AgentID), col::Text("command", &R::Command),
                  col::Json("args", &R::Args), col::Json("env", &R::Env), col::OptText("working_dir", &R::WorkingDir),
                  col::OptText("\"user\"", &R::User), col::OptText("principal", &R::Principal),
                  col::Int("timeout_seconds", &R::TimeoutSeconds), col::Text("status", &R::Status),
                  col::Int("exit_code", &R::ExitCode).NullWhen([](const R& c) { return !IsTerminalCommand(c.Status); }),
                  col::OptText("stdout", &R::Stdout), col::OptText("stderr", &R::Stderr),
                  col::OptTime("started_at", &R::StartedAt), col::OptTime("completed_at", &R::CompletedAt)},
      .sortable = {"id", "agent_id", "status", "started_at", "completed_at"},
      .defaultSort = "started_at",
  });
  return e;
}

Error SqlStore::CreateCommand(const Ctx& ctx, const CommandRecord* rec) {
  if (!rec) return Error::New("state: CreateCommand: nil record");
  return Commands().Create(*db_, ctx, "CreateCommand", *rec, pg_);
}

Result<CommandRecord> SqlStore::GetCommand(const Ctx& ctx, const std::string& id) {
  return Commands().Get(*db_, ctx, {id}, pg_);
}

Result<std::vector<CommandRecord>> SqlStore::ListCommands(const Ctx& ctx, const CommandFilter& f) {
  ZELTRA_ASSIGN_OR_RETURN(auto order, Commands().OrderBy(f.SortColumn, f.SortDesc));
  Where w(pg_);
  // The time range applies to started_at. In SQL a comparison with NULL is not true, so a row with
  // no start time cannot match a bound.
  w.Eq("agent_id", f.AgentID).Eq("status", f.Status).Range("started_at", f.Since, f.Until);
  return Commands().List(*db_, ctx, "ListCommands", w, order + limitOffsetClause(f.Limit, f.Offset));
}

Error SqlStore::UpdateCommandResult(const Ctx& ctx, const std::string& id, const CommandResult& res) {
  // Repeats the exit_code rule of the Commands description, because this statement does not go
  // through it; change the two together.
  Value exit = IsTerminalCommand(res.Status) ? Value(res.ExitCode) : Value(Null{});
  return ExecByKey(*db_, ctx, "UpdateCommandResult",
                   "UPDATE commands SET status = ?, exit_code = ?, stdout = ?, stderr = ?, completed_at = ? WHERE id = ?",
                   {res.Status, exit, NullableString(res.Stdout), NullableString(res.Stderr),
                    NullTime(res.CompletedAt), id});
}

// Removes finished commands in the given states and returns how many went. The comparison is
// strict, so a row completed exactly at the cutoff stays, as does one with no completion time.
Result<int64_t> SqlStore::DeleteCommandsBefore(const Ctx& ctx, Time cutoff,
                                               const std::vector<CommandStatus>& statuses) {
  // An empty list would produce "IN ()", which PostgreSQL rejects as a syntax error.
  if (statuses.empty()) return Error::New("state: DeleteCommandsBefore: statuses required");
  if (cutoff.IsZero()) return Error::New("state: DeleteCommandsBefore: cutoff must be non-zero");
  // The cutoff goes first because its placeholder precedes the IN list: two statuses give three
  // arguments, the cutoff and then both statuses.
  Args args{cutoff.UTC()};
  for (const auto& s : statuses) args.push_back(s);
  auto r = db_->Exec(ctx,
                     "DELETE FROM commands WHERE completed_at IS NOT NULL AND completed_at < ? AND status IN (" +
                         Placeholders(statuses.size()) + ")",
                     args);
  if (!r.ok()) return Errorf("state: DeleteCommandsBefore: %w", r.error());
  return *r;
}

// --- batch jobs --------------------------------------------------------------

const Entity<BatchJobRecord>& BatchJobs() {
  using R = BatchJobRecord;
  // The progress counters live on the job row itself, so reading a job's progress needs no pass
  // over its per-agent results.
  static const Entity<R> e({
      .table = "batch_jobs",
      .scanName = "scanBatchJob",
      .columns = {col::Text("id", &R::ID), col::Json("target", &R::Target), col::Text("command", &R::Command),
                  col::Json("args", &R::Args), col::Text("status", &R::Status),
                  col::Int("concurrency", &R::Concurrency), col::Int("total_agents", &R::TotalAgents),
                  col::Int("completed_agents", &R::CompletedAgents),
                  col::Int("successful_agents", &R::SuccessfulAgents), col::Int("failed_agents", &R::FailedAgents),
                  col::Time("created_at", &R::CreatedAt), col::OptTime("started_at", &R::StartedAt),
                  col::OptTime("completed_at", &R::CompletedAt)},
      .sortable = {"id", "status", "created_at", "started_at", "completed_at"},
      .defaultSort = "created_at",
  });
  return e;
}

const Entity<BatchAgentResultRecord>& BatchAgentResults() {
  using R = BatchAgentResultRecord;
  // A row is identified by job and agent together. A NULL exit_code here stands for success with
  // code 0, unlike in commands, where it marks an unfinished one; a failed result with code 0
  // keeps its 0.
  static const Entity<R> e({
      .table = "batch_agent_results",
      .scanName = "scanBatchAgentResult",
      .columns = {col::Text("batch_job_id", &R::BatchJobID), col::Text("agent_id", &R::AgentID),
                  col::Bool("success", &R::Success),
                  // A successful zero is the one exit code not kept.
                  col::Int("exit_code", &R::ExitCode).NullWhen([](const R& b) { return b.Success && b.ExitCode == 0; }),
                  col::OptText("error", &R::Error), col::OptBytes("stdout", &R::Stdout),
                  col::OptBytes("stderr", &R::Stderr), col::Bool("stdout_truncated", &R::StdoutTruncated),
                  col::Bool("stderr_truncated", &R::StderrTruncated), col::OptTime("started_at", &R::StartedAt),
                  col::OptTime("completed_at", &R::CompletedAt)},
      .key = {"batch_job_id", "agent_id"},
  });
  return e;
}

Error SqlStore::CreateBatchJob(const Ctx& ctx, const BatchJobRecord* rec) {
  if (!rec) return Error::New("state: CreateBatchJob: nil record");
  return BatchJobs().Create(*db_, ctx, "CreateBatchJob", *rec, pg_);
}

Result<BatchJobRecord> SqlStore::GetBatchJob(const Ctx& ctx, const std::string& id) {
  return BatchJobs().Get(*db_, ctx, {id}, pg_);
}

Result<std::vector<BatchJobRecord>> SqlStore::ListBatchJobs(const Ctx& ctx, const BatchJobFilter& f) {
  ZELTRA_ASSIGN_OR_RETURN(auto order, BatchJobs().OrderBy(f.SortColumn, f.SortDesc));
  Where w(pg_);
  // Ranges on created_at, not started_at, so jobs that have not started yet can match too.
  w.Eq("status", f.Status).Range("created_at", f.Since, f.Until);
  return BatchJobs().List(*db_, ctx, "ListBatchJobs", w, order + limitOffsetClause(f.Limit, f.Offset));
}

// Sets the three counters to the given values and does not add to them: after 5 results with 1
// failure pass 5, 4, 1. With two writers the later one wins. The sum is not checked, and
// total_agents stays as created.
Error SqlStore::UpdateBatchJobCounts(const Ctx& ctx, const std::string& id, int64_t completed, int64_t successful,
                                     int64_t failed) {
  return ExecByKey(*db_, ctx, "UpdateBatchJobCounts",
                   "UPDATE batch_jobs SET completed_agents = ?, successful_agents = ?, failed_agents = ? WHERE id = ?",
                   {completed, successful, failed, id});
}

// Only the id is matched, not the current status, so the caller must make sure the job is still
// waiting to run.
Error SqlStore::MarkBatchJobRunning(const Ctx& ctx, const std::string& id, Time startedAt) {
  if (startedAt.IsZero()) return Error::New("state: MarkBatchJobRunning: startedAt must be non-zero");
  return ExecByKey(*db_, ctx, "MarkBatchJobRunning", "UPDATE batch_jobs SET status = ?, started_at = ? WHERE id = ?",
                   {std::string("running"), startedAt.UTC(), id});
}

Error SqlStore::FinalizeBatchJob(const Ctx& ctx, const std::string& id, const BatchJobStatus& status,
                                 Time completedAt) {
  // Just these four values end a job; "running", for example, is refused before anything is
  // written.
  if (status != "completed" && status != "failed" && status != "cancelled" && status != "partial") {
    return Errorf("state: FinalizeBatchJob: %q is not a terminal status", status);
  }
  // A finished job must carry a completion time. The counters are not part of this update and need
  // their own UpdateBatchJobCounts call.
  if (completedAt.IsZero()) return Error::New("state: FinalizeBatchJob: completedAt must be non-zero");
  return ExecByKey(*db_, ctx, "FinalizeBatchJob", "UPDATE batch_jobs SET status = ?, completed_at = ? WHERE id = ?",
                   {status, completedAt.UTC(), id});
}

Error SqlStore::CreateBatchAgentResult(const Ctx& ctx, const BatchAgentResultRecord* rec) {
  if (!rec) return Error::New("state: CreateBatchAgentResult: nil record");
  return BatchAgentResults().Create(*db_, ctx, "CreateBatchAgentResult", *rec, pg_);
}

Result<BatchAgentResultRecord> SqlStore::GetBatchAgentResult(const Ctx& ctx, const std::string& jobID,
                                                             const std::string& agentID) {
  // The values must follow the order of .key, job first and then agent.
  auto r = BatchAgentResults().Get(*db_, ctx, {jobID, agentID}, pg_);
  // Other failures gain the operation name, while a missing row is returned as the bare
  // ErrNotFound.
  if (!r.ok() && !r.error().Is(ErrNotFound)) return Errorf("state: GetBatchAgentResult: %w", r.error());
  if (!r.ok()) return ErrNotFound;
  return r;
}

// Takes no limit, so it returns every result of the job. The agent id completes the key within one
// job, which makes the order stable between calls.
Result<std::vector<BatchAgentResultRecord>> SqlStore::ListBatchAgentResults(const Ctx& ctx, const std::string& jobID) {
  Where w(pg_);
  w.Key("batch_job_id", jobID);
  return BatchAgentResults().List(*db_, ctx, "ListBatchAgentResults", w, " ORDER BY agent_id ASC");
}

}  // namespace zeltra::state
