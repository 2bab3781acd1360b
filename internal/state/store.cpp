#include "internal/state/pg.h"
#include "internal/state/store_impl.h"
#include "pkg/json/json.h"

namespace zeltra::state {

const Error ErrNotFound = Error::New("state: not found");
const Error ErrDuplicateRecord = Error::New("state: duplicate record");

using dbutil::Args;
using dbutil::Json;
using dbutil::Null;
using dbutil::Value;
using textfmt::Errorf;

// --- conventions --------------------------------------------------------------

std::string tsArgRequired(Time t) { return t.UTC().FormatRFC3339Nano(); }

Result<Time> tsParseRequired(const std::string& text) {
  auto t = timeutil::ParseRFC3339(text);
  if (!t.ok()) return Errorf("state: parse timestamp %q: %w", text, t.error());
  return t->UTC();
}

Error validateSortColumn(const std::string& col, const std::vector<std::string>& allowed) {
  if (col.empty()) return {};
  for (const auto& a : allowed) {
    if (a == col) return {};
  }
  std::string list = "[";
  for (size_t i = 0; i < allowed.size(); ++i) list += (i ? " " : "") + allowed[i];
  list += "]";
  return Errorf("state: sort column %q not allowed; allowed: %s", col, list);
}

std::string orderByClause(const std::string& col, bool desc, const std::string& def) {
  if (col.empty()) return " ORDER BY " + def + " DESC";
  return " ORDER BY " + col + (desc ? " DESC" : " ASC");
}

std::string limitOffsetClause(int64_t limit, int64_t offset) {
  std::string out;
  if (limit > 0) {
    out += " LIMIT " + std::to_string(limit);
  } else if (offset > 0) {
    out += " LIMIT 2147483647";
  }
  if (offset > 0) out += " OFFSET " + std::to_string(offset);
  return out;
}

bool isDuplicateKeyError(const Error& err) {
  if (!err) return false;
  const auto& m = err.Message();
  return m.find("UNIQUE constraint") != std::string::npos || m.find("unique constraint") != std::string::npos;
}

Error affectsRow(const Result<int64_t>& r) {
  if (!r.ok()) return Errorf("state: rows affected: %w", r.error());
  if (*r == 0) return ErrNotFound;
  return {};
}

Error translateSQLError(const Error& err) {
  if (err.Is(dbutil::ErrNoRows)) return ErrNotFound;
  return err;
}

Result<std::string> marshalJSON(const value::Value& v) {
  auto r = json::Encode(v);
  if (!r.ok()) return Errorf("state: marshal json: %w", r.error());
  return *r;
}

value::Value ToValue(const std::optional<std::vector<std::string>>& l) {
  if (!l) return value::Value();
  value::List out;
  for (const auto& s : *l) out.emplace_back(s);
  return value::Value(std::move(out));
}

value::Value ToValue(const std::optional<StringMap>& m) {
  if (!m) return value::Value();
  value::Map out;
  for (const auto& [k, v] : *m) out.emplace(k, value::Value(v));
  return value::Value(std::move(out));
}

value::Value ToValue(const std::optional<value::Map>& m) {
  if (!m) return value::Value();
  return value::Value(*m);
}

namespace {

Result<value::Value> unmarshalValue(const std::string& text) {
  auto v = json::Decode(text, json::DecodeOptions{.numbers_as_float = true});
  if (!v.ok()) return Errorf("state: unmarshal json: %w", v.error());
  return *v;
}

Error TypeError(const std::string& want, const value::Value& got) {
  return Errorf("state: unmarshal json: json: cannot unmarshal %s into a %s", std::string(value::KindName(got.kind())),
                want);
}

// Empty text leaves the destination untouched; null gives an absent value.
Error unmarshalList(const std::string& text, std::optional<std::vector<std::string>>* out) {
  if (text.empty()) return {};
  ZELTRA_ASSIGN_OR_RETURN(auto v, unmarshalValue(text));
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_list()) return TypeError("list of strings", v);
  std::vector<std::string> l;
  for (const auto& e : v.as_list()) {
    if (!e.is_string()) return TypeError("string", e);
    l.push_back(e.as_string());
  }
  *out = std::move(l);
  return {};
}

Error unmarshalStringMap(const std::string& text, std::optional<StringMap>* out) {
  if (text.empty()) return {};
  ZELTRA_ASSIGN_OR_RETURN(auto v, unmarshalValue(text));
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_map()) return TypeError("map of strings", v);
  StringMap m;
  for (const auto& [k, e] : v.as_map()) {
    if (!e.is_string()) return TypeError("string", e);
    m.emplace(k, e.as_string());
  }
  *out = std::move(m);
  return {};
}

Error unmarshalAnyMap(const std::string& text, std::optional<value::Map>* out) {
  if (text.empty()) return {};
  ZELTRA_ASSIGN_OR_RETURN(auto v, unmarshalValue(text));
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_map()) return TypeError("map", v);
  *out = v.as_map();
  return {};
}

}  // namespace

Result<std::string> encodeMetadata(const std::optional<StringMap>& m) {
  if (!m || m->empty()) return std::string("{}");
  auto r = json::Encode(ToValue(m));
  if (!r.ok()) return r.error();
  return *r;
}

Result<std::optional<StringMap>> decodeMetadata(const std::string& text) {
  std::optional<StringMap> out;
  if (text.empty() || text == "{}") return out;
  auto v = json::Decode(text);
  if (!v.ok()) return v.error();
  if (v->is_null()) return out;
  if (!v->is_map()) return Error::New("json: cannot unmarshal " + std::string(value::KindName(v->kind())) + " into map of strings");
  StringMap m;
  for (const auto& [k, e] : v->as_map()) {
    if (!e.is_string()) return Error::New("json: cannot unmarshal " + std::string(value::KindName(e.kind())) + " into string");
    m.emplace(k, e.as_string());
  }
  out = std::move(m);
  return out;
}

Result<Time> SqlStore::ReqTime(const dbutil::Row& r, int c) const {
  if (pg_) return r.Time(c);
  return tsParseRequired(r.Text(c));
}

Result<Time> SqlStore::OptTime(const dbutil::Row& r, int c) const {
  if (r.IsNull(c)) return Time();
  return ReqTime(r, c);
}

Result<Json> SqlStore::MetaArg(const std::optional<StringMap>& m, bool pgAbsentAsEmpty) const {
  if (!pg_) {
    ZELTRA_ASSIGN_OR_RETURN(auto text, encodeMetadata(m));
    return Json{text};
  }
  std::optional<StringMap> v = m;
  if (!v && pgAbsentAsEmpty) v = StringMap{};
  ZELTRA_ASSIGN_OR_RETURN(auto text, marshalJSON(ToValue(v)));
  return Json{text};
}

// --- opening -----------------------------------------------------------------

Error SqlStore::Close() {
  if (!db_) return {};
  Error err = db_->Close();
  return err;
}

Error SqlStore::Ping(const Ctx& ctx) {
  if (!db_) return dbutil::ErrClosed;
  return db_->Ping(ctx);
}

namespace {

Result<std::unique_ptr<Store>> newSQLiteStore(const Config& cfg) {
  auto db = dbutil::OpenSQLite(cfg.SQLite.Path, {dbutil::WithBusyTimeout(cfg.SQLite.BusyTimeout)});
  if (!db.ok()) return Errorf("state: open sqlite: %w", db.error());
  if (Error err = applySchema(Ctx(), **db, "sqlite")) {
    (void)(*db)->Close();
    return Errorf("state: %w", err);
  }
  return std::unique_ptr<Store>(std::make_unique<SqlStore>(*db, cfg, false));
}

Result<std::unique_ptr<Store>> newPostgreSQLStore(const Config& cfg, const Ctx& ctx) {
  PgPoolOptions opts;
  opts.maxOpen = static_cast<int>(cfg.MaxOpenConns);
  opts.maxIdle = static_cast<int>(cfg.MaxIdleConns);
  opts.maxLife = cfg.ConnMaxLife;
  auto db = OpenPostgres(buildPostgresDSN(cfg.PostgreSQL), opts);
  if (!db.ok()) return Errorf("state: open postgres: %w", db.error());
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

Result<std::unique_ptr<Store>> NewStore(Config* cfg, const Ctx& ctx) {
  if (!cfg) return Error::New("state: Config is required");
  ZELTRA_TRY(cfg->Validate());
  cfg->applyDefaults();
  if (cfg->Backend == "sqlite") return newSQLiteStore(*cfg);
  return newPostgreSQLStore(*cfg, ctx);
}

// --- agents ------------------------------------------------------------------

const char* const kAgentCols =
    "id, hostname, os, architecture, ip_addresses, COALESCE(platform_version, ''), COALESCE(agent_version, ''), "
    "labels, status, registered_at, last_heartbeat_at, metrics, COALESCE(cert_chain_pem, ''), "
    "COALESCE(cert_fingerprint, ''), cert_not_after, COALESCE(spiffe_id, '')";
namespace {
const std::vector<std::string> kAgentSort = {"id", "hostname", "status", "registered_at", "last_heartbeat_at"};
}  // namespace

Result<AgentRecord> SqlStore::scanAgent(const dbutil::Row& r) const {
  AgentRecord a;
  a.ID = r.Text(0);
  a.Hostname = r.Text(1);
  a.OS = r.Text(2);
  a.Architecture = r.Text(3);
  a.PlatformVersion = r.Text(5);
  a.AgentVersion = r.Text(6);
  a.Status = r.Text(8);
  a.CertChainPEM = r.Text(12);
  a.CertFingerprint = r.Text(13);
  a.SPIFFEID = r.Text(15);
  if (Error e = unmarshalList(r.Text(4), &a.IPAddresses)) return Errorf("state: scanAgent ip_addresses: %w", e);
  if (Error e = unmarshalStringMap(r.Text(7), &a.Labels)) return Errorf("state: scanAgent labels: %w", e);
  auto reg = ReqTime(r, 9);
  if (!reg.ok()) return Errorf("state: scanAgent registered_at: %w", reg.error());
  a.RegisteredAt = *reg;
  auto hb = OptTime(r, 10);
  if (!hb.ok()) return Errorf("state: scanAgent last_heartbeat_at: %w", hb.error());
  a.LastHeartbeatAt = *hb;
  auto na = OptTime(r, 14);
  if (!na.ok()) return Errorf("state: scanAgent cert_not_after: %w", na.error());
  a.CertNotAfter = *na;
  if (!r.IsNull(11)) {
    if (Error e = unmarshalAnyMap(r.Text(11), &a.Metrics)) return Errorf("state: scanAgent metrics: %w", e);
  }
  return a;
}

static Result<Args> agentArgs(const AgentRecord& a, const std::string& op, bool pg) {
  auto ips = marshalJSON(ToValue(a.IPAddresses));
  if (!ips.ok()) return Errorf("state: %s ip_addresses: %w", op, ips.error());
  auto labels = marshalJSON(ToValue(a.Labels));
  if (!labels.ok()) return Errorf("state: %s labels: %w", op, labels.error());
  Value metrics = Null{};
  if (a.Metrics) {
    auto m = json::Encode(value::Value(*a.Metrics));
    if (!m.ok()) {
      if (pg) return Errorf("state: marshal json: %w", m.error());
      return Errorf("state: marshal metrics: %w", m.error());
    }
    metrics = Json{*m};
  }
  return Args{a.ID,
              a.Hostname,
              a.OS,
              a.Architecture,
              Json{*ips},
              NullableString(a.PlatformVersion),
              NullableString(a.AgentVersion),
              Json{*labels},
              a.Status,
              a.RegisteredAt.UTC(),
              NullTime(a.LastHeartbeatAt),
              metrics,
              NullableString(a.CertChainPEM),
              NullableString(a.CertFingerprint),
              NullTime(a.CertNotAfter),
              NullableString(a.SPIFFEID)};
}

Error SqlStore::CreateAgent(const Ctx& ctx, const AgentRecord* rec) {
  if (!rec) return Error::New("state: CreateAgent: nil record");
  ZELTRA_ASSIGN_OR_RETURN(auto args, agentArgs(*rec, "CreateAgent", pg_));
  auto r = db_->Exec(ctx,
                     "INSERT INTO agents (id, hostname, os, architecture, ip_addresses, platform_version, "
                     "agent_version, labels, status, registered_at, last_heartbeat_at, metrics, cert_chain_pem, "
                     "cert_fingerprint, cert_not_after, spiffe_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     args);
  if (!r.ok()) return Errorf("state: CreateAgent: %w", r.error());
  return {};
}

Result<AgentRecord> SqlStore::GetAgent(const Ctx& ctx, const std::string& id) {
  return ReadOne<AgentRecord>(*db_, ctx, std::string("SELECT ") + kAgentCols + " FROM agents WHERE id = ?", {id},
                              [this](const dbutil::Row& r) { return scanAgent(r); });
}

Result<std::vector<AgentRecord>> SqlStore::ListAgents(const Ctx& ctx, const AgentFilter& f) {
  ZELTRA_TRY(validateSortColumn(f.SortColumn, kAgentSort));
  std::vector<std::string> conds;
  Args args;
  FilterEq(&conds, &args, "status", f.Status);
  if (!f.LabelKey.empty()) {
    if (pg_) {
      if (!f.LabelValue.empty()) {
        // The containment document is built by the JSON encoder, so a key
        // or value can never change the document's shape.
        value::Map m;
        m.emplace(f.LabelKey, value::Value(f.LabelValue));
        conds.push_back("labels @> ?::jsonb");
        args.push_back(json::Encode(value::Value(std::move(m))).value_or("{}"));
      } else {
        conds.push_back("labels ?? ?");
        args.push_back(f.LabelKey);
      }
    } else {
      conds.push_back("labels LIKE ?");
      if (!f.LabelValue.empty()) {
        args.push_back("%\"" + f.LabelKey + "\":\"" + f.LabelValue + "\"%");
      } else {
        args.push_back("%\"" + f.LabelKey + "\":%");
      }
    }
  }
  std::string sql = std::string("SELECT ") + kAgentCols + " FROM agents" + Where(conds) +
                    orderByClause(f.SortColumn, f.SortDesc, "registered_at") + limitOffsetClause(f.Limit, f.Offset);
  return ReadAll<AgentRecord>(*db_, ctx, sql, args, "ListAgents", [this](const dbutil::Row& r) { return scanAgent(r); });
}

Error SqlStore::UpdateAgent(const Ctx& ctx, const AgentRecord* rec) {
  if (!rec) return Error::New("state: UpdateAgent: nil record");
  ZELTRA_ASSIGN_OR_RETURN(auto args, agentArgs(*rec, "UpdateAgent", pg_));
  args.push_back(args.front());
  args.erase(args.begin());
  auto r = db_->Exec(ctx,
                     "UPDATE agents SET hostname = ?, os = ?, architecture = ?, ip_addresses = ?, platform_version = ?, "
                     "agent_version = ?, labels = ?, status = ?, registered_at = ?, last_heartbeat_at = ?, metrics = ?, "
                     "cert_chain_pem = ?, cert_fingerprint = ?, cert_not_after = ?, spiffe_id = ? WHERE id = ?",
                     args);
  if (!r.ok()) return Errorf("state: UpdateAgent: %w", r.error());
  return affectsRow(r);
}

Error SqlStore::UpdateAgentHeartbeat(const Ctx& ctx, const std::string& id, Time t) {
  return ExecByKey(*db_, ctx, "UpdateAgentHeartbeat", "UPDATE agents SET last_heartbeat_at = ? WHERE id = ?",
                   {NullTime(t), id});
}

Error SqlStore::UpdateAgentStatus(const Ctx& ctx, const std::string& id, const AgentStatus& status) {
  return ExecByKey(*db_, ctx, "UpdateAgentStatus", "UPDATE agents SET status = ? WHERE id = ?", {status, id});
}

Error SqlStore::DeleteAgent(const Ctx& ctx, const std::string& id) {
  return ExecByKey(*db_, ctx, "DeleteAgent", "DELETE FROM agents WHERE id = ?", {id});
}

// --- API keys ----------------------------------------------------------------

const char* const kAPIKeyCols = "id, name, key_hash, role, created_at, last_used, expires_at";
namespace {
const std::vector<std::string> kAPIKeySort = {"id", "name", "role", "created_at", "expires_at", "last_used"};
}  // namespace

Result<APIKeyRecord> SqlStore::scanAPIKey(const dbutil::Row& r) const {
  APIKeyRecord k;
  k.ID = r.Text(0);
  k.Name = r.Text(1);
  k.KeyHash = r.Text(2);
  k.Role = r.Text(3);
  auto c = ReqTime(r, 4);
  if (!c.ok()) return Errorf("state: scanAPIKey created_at: %w", c.error());
  k.CreatedAt = *c;
  auto e = OptTime(r, 6);
  if (!e.ok()) return Errorf("state: scanAPIKey expires_at: %w", e.error());
  k.ExpiresAt = *e;
  auto u = OptTime(r, 5);
  if (!u.ok()) return Errorf("state: scanAPIKey last_used: %w", u.error());
  k.LastUsed = *u;
  return k;
}

Error SqlStore::CreateAPIKey(const Ctx& ctx, const APIKeyRecord* rec) {
  if (!rec) return Error::New("state: CreateAPIKey: nil record");
  if (rec->KeyHash.empty()) return Error::New("state: CreateAPIKey: KeyHash is required");
  auto r = db_->Exec(ctx,
                     "INSERT INTO apikeys (id, name, key_hash, role, created_at, expires_at, last_used) VALUES (?, ?, ?, "
                     "?, ?, ?, ?)",
                     {rec->ID, rec->Name, rec->KeyHash, rec->Role, TimeArg(rec->CreatedAt), NullTime(rec->ExpiresAt),
                      NullTime(rec->LastUsed)});
  if (!r.ok()) return Errorf("state: CreateAPIKey: %w", r.error());
  return {};
}

Result<APIKeyRecord> SqlStore::GetAPIKey(const Ctx& ctx, const std::string& id) {
  return ReadOne<APIKeyRecord>(*db_, ctx, std::string("SELECT ") + kAPIKeyCols + " FROM apikeys WHERE id = ?", {id},
                               [this](const dbutil::Row& r) { return scanAPIKey(r); });
}

Result<APIKeyRecord> SqlStore::GetAPIKeyByHash(const Ctx& ctx, const std::string& hash) {
  return ReadOne<APIKeyRecord>(*db_, ctx, std::string("SELECT ") + kAPIKeyCols + " FROM apikeys WHERE key_hash = ?",
                               {hash}, [this](const dbutil::Row& r) { return scanAPIKey(r); });
}

Result<std::vector<APIKeyRecord>> SqlStore::ListAPIKeys(const Ctx& ctx, const APIKeyFilter& f) {
  ZELTRA_TRY(validateSortColumn(f.SortColumn, kAPIKeySort));
  std::vector<std::string> conds;
  Args args;
  FilterEq(&conds, &args, "role", f.Role);
  std::string sql = std::string("SELECT ") + kAPIKeyCols + " FROM apikeys" + Where(conds) +
                    orderByClause(f.SortColumn, f.SortDesc, "created_at") + limitOffsetClause(f.Limit, f.Offset);
  return ReadAll<APIKeyRecord>(*db_, ctx, sql, args, "ListAPIKeys",
                               [this](const dbutil::Row& r) { return scanAPIKey(r); });
}

Error SqlStore::UpdateAPIKeyLastUsed(const Ctx& ctx, const std::string& id, Time t) {
  return ExecByKey(*db_, ctx, "UpdateAPIKeyLastUsed", "UPDATE apikeys SET last_used = ? WHERE id = ?",
                   {NullTime(t), id});
}

Error SqlStore::DeleteAPIKey(const Ctx& ctx, const std::string& id) {
  return ExecByKey(*db_, ctx, "DeleteAPIKey", "DELETE FROM apikeys WHERE id = ?", {id});
}

// --- commands ----------------------------------------------------------------

const char* const kCommandCols =
    "id, agent_id, command, args, env, COALESCE(working_dir, ''), COALESCE(\"user\", ''), COALESCE(principal, ''), "
    "timeout_seconds, status, exit_code, COALESCE(stdout, ''), COALESCE(stderr, ''), started_at, completed_at";
namespace {
const std::vector<std::string> kCommandSort = {"id", "agent_id", "status", "started_at", "completed_at"};
}  // namespace

Result<CommandRecord> SqlStore::scanCommand(const dbutil::Row& r) const {
  CommandRecord c;
  c.ID = r.Text(0);
  c.AgentID = r.Text(1);
  c.Command = r.Text(2);
  c.WorkingDir = r.Text(5);
  c.User = r.Text(6);
  c.Principal = r.Text(7);
  c.TimeoutSeconds = r.Int(8);
  c.Status = r.Text(9);
  c.ExitCode = r.IsNull(10) ? 0 : r.Int(10);
  c.Stdout = r.Text(11);
  c.Stderr = r.Text(12);
  if (Error e = unmarshalList(r.Text(3), &c.Args)) return Errorf("state: scanCommand args: %w", e);
  if (Error e = unmarshalStringMap(r.Text(4), &c.Env)) return Errorf("state: scanCommand env: %w", e);
  auto s = OptTime(r, 13);
  if (!s.ok()) return Errorf("state: scanCommand started_at: %w", s.error());
  c.StartedAt = *s;
  auto d = OptTime(r, 14);
  if (!d.ok()) return Errorf("state: scanCommand completed_at: %w", d.error());
  c.CompletedAt = *d;
  return c;
}

Error SqlStore::CreateCommand(const Ctx& ctx, const CommandRecord* rec) {
  if (!rec) return Error::New("state: CreateCommand: nil record");
  auto a = marshalJSON(ToValue(rec->Args));
  if (!a.ok()) return Errorf("state: CreateCommand args: %w", a.error());
  auto e = marshalJSON(ToValue(rec->Env));
  if (!e.ok()) return Errorf("state: CreateCommand env: %w", e.error());
  Value exit = IsTerminalCommand(rec->Status) ? Value(rec->ExitCode) : Value(Null{});
  auto r = db_->Exec(ctx,
                     "INSERT INTO commands (id, agent_id, command, args, env, working_dir, \"user\", principal, "
                     "timeout_seconds, status, exit_code, stdout, stderr, started_at, completed_at) VALUES (?, ?, ?, ?, "
                     "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {rec->ID, rec->AgentID, rec->Command, Json{*a}, Json{*e}, NullableString(rec->WorkingDir),
                      NullableString(rec->User), NullableString(rec->Principal), rec->TimeoutSeconds, rec->Status, exit,
                      NullableString(rec->Stdout), NullableString(rec->Stderr), NullTime(rec->StartedAt),
                      NullTime(rec->CompletedAt)});
  if (!r.ok()) return Errorf("state: CreateCommand: %w", r.error());
  return {};
}

Result<CommandRecord> SqlStore::GetCommand(const Ctx& ctx, const std::string& id) {
  return ReadOne<CommandRecord>(*db_, ctx, std::string("SELECT ") + kCommandCols + " FROM commands WHERE id = ?", {id},
                                [this](const dbutil::Row& r) { return scanCommand(r); });
}

Result<std::vector<CommandRecord>> SqlStore::ListCommands(const Ctx& ctx, const CommandFilter& f) {
  ZELTRA_TRY(validateSortColumn(f.SortColumn, kCommandSort));
  std::vector<std::string> conds;
  Args args;
  FilterEq(&conds, &args, "agent_id", f.AgentID);
  FilterEq(&conds, &args, "status", f.Status);
  FilterInclusiveRange(&conds, &args, "started_at", f.Since, f.Until);
  std::string sql = std::string("SELECT ") + kCommandCols + " FROM commands" + Where(conds) +
                    orderByClause(f.SortColumn, f.SortDesc, "started_at") + limitOffsetClause(f.Limit, f.Offset);
  return ReadAll<CommandRecord>(*db_, ctx, sql, args, "ListCommands",
                                [this](const dbutil::Row& r) { return scanCommand(r); });
}

Error SqlStore::UpdateCommandResult(const Ctx& ctx, const std::string& id, const CommandResult& res) {
  Value exit = IsTerminalCommand(res.Status) ? Value(res.ExitCode) : Value(Null{});
  return ExecByKey(*db_, ctx, "UpdateCommandResult",
                   "UPDATE commands SET status = ?, exit_code = ?, stdout = ?, stderr = ?, completed_at = ? WHERE id = ?",
                   {res.Status, exit, NullableString(res.Stdout), NullableString(res.Stderr),
                    NullTime(res.CompletedAt), id});
}

Result<int64_t> SqlStore::DeleteCommandsBefore(const Ctx& ctx, Time cutoff,
                                               const std::vector<CommandStatus>& statuses) {
  if (statuses.empty()) return Error::New("state: DeleteCommandsBefore: statuses required");
  if (cutoff.IsZero()) return Error::New("state: DeleteCommandsBefore: cutoff must be non-zero");
  Args args{TimeArg(cutoff)};
  std::vector<std::string> ph;
  for (const auto& s : statuses) {
    ph.push_back("?");
    args.push_back(s);
  }
  auto r = db_->Exec(ctx,
                     "DELETE FROM commands WHERE completed_at IS NOT NULL AND completed_at < ? AND status IN (" +
                         Join(ph, ", ") + ")",
                     args);
  if (!r.ok()) return Errorf("state: DeleteCommandsBefore: %w", r.error());
  return *r;
}

// --- batch jobs --------------------------------------------------------------

const char* const kBatchJobCols =
    "id, target, command, args, status, concurrency, total_agents, completed_agents, successful_agents, "
    "failed_agents, created_at, started_at, completed_at";
const char* const kBatchResultCols =
    "batch_job_id, agent_id, success, exit_code, COALESCE(error, ''), stdout, stderr, stdout_truncated, "
    "stderr_truncated, started_at, completed_at";
namespace {
const std::vector<std::string> kBatchJobSort = {"id", "status", "created_at", "started_at", "completed_at"};
}  // namespace

Result<BatchJobRecord> SqlStore::scanBatchJob(const dbutil::Row& r) const {
  BatchJobRecord j;
  j.ID = r.Text(0);
  j.Command = r.Text(2);
  j.Status = r.Text(4);
  j.Concurrency = r.Int(5);
  j.TotalAgents = r.Int(6);
  j.CompletedAgents = r.Int(7);
  j.SuccessfulAgents = r.Int(8);
  j.FailedAgents = r.Int(9);
  if (Error e = unmarshalAnyMap(r.Text(1), &j.Target)) return Errorf("state: scanBatchJob target: %w", e);
  if (Error e = unmarshalList(r.Text(3), &j.Args)) return Errorf("state: scanBatchJob args: %w", e);
  auto c = ReqTime(r, 10);
  if (!c.ok()) return Errorf("state: scanBatchJob created_at: %w", c.error());
  j.CreatedAt = *c;
  auto s = OptTime(r, 11);
  if (!s.ok()) return Errorf("state: scanBatchJob started_at: %w", s.error());
  j.StartedAt = *s;
  auto d = OptTime(r, 12);
  if (!d.ok()) return Errorf("state: scanBatchJob completed_at: %w", d.error());
  j.CompletedAt = *d;
  return j;
}

Error SqlStore::CreateBatchJob(const Ctx& ctx, const BatchJobRecord* rec) {
  if (!rec) return Error::New("state: CreateBatchJob: nil record");
  auto t = marshalJSON(ToValue(rec->Target));
  if (!t.ok()) return Errorf("state: CreateBatchJob target: %w", t.error());
  auto a = marshalJSON(ToValue(rec->Args));
  if (!a.ok()) return Errorf("state: CreateBatchJob args: %w", a.error());
  auto r = db_->Exec(ctx,
                     "INSERT INTO batch_jobs (id, target, command, args, status, concurrency, total_agents, "
                     "completed_agents, successful_agents, failed_agents, created_at, started_at, completed_at) VALUES "
                     "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {rec->ID, Json{*t}, rec->Command, Json{*a}, rec->Status, rec->Concurrency, rec->TotalAgents,
                      rec->CompletedAgents, rec->SuccessfulAgents, rec->FailedAgents, TimeArg(rec->CreatedAt),
                      NullTime(rec->StartedAt), NullTime(rec->CompletedAt)});
  if (!r.ok()) return Errorf("state: CreateBatchJob: %w", r.error());
  return {};
}

Result<BatchJobRecord> SqlStore::GetBatchJob(const Ctx& ctx, const std::string& id) {
  return ReadOne<BatchJobRecord>(*db_, ctx, std::string("SELECT ") + kBatchJobCols + " FROM batch_jobs WHERE id = ?",
                                 {id}, [this](const dbutil::Row& r) { return scanBatchJob(r); });
}

Result<std::vector<BatchJobRecord>> SqlStore::ListBatchJobs(const Ctx& ctx, const BatchJobFilter& f) {
  ZELTRA_TRY(validateSortColumn(f.SortColumn, kBatchJobSort));
  std::vector<std::string> conds;
  Args args;
  FilterEq(&conds, &args, "status", f.Status);
  FilterInclusiveRange(&conds, &args, "created_at", f.Since, f.Until);
  std::string sql = std::string("SELECT ") + kBatchJobCols + " FROM batch_jobs" + Where(conds) +
                    orderByClause(f.SortColumn, f.SortDesc, "created_at") + limitOffsetClause(f.Limit, f.Offset);
  return ReadAll<BatchJobRecord>(*db_, ctx, sql, args, "ListBatchJobs",
                                 [this](const dbutil::Row& r) { return scanBatchJob(r); });
}

Error SqlStore::UpdateBatchJobCounts(const Ctx& ctx, const std::string& id, int64_t completed, int64_t successful,
                                     int64_t failed) {
  return ExecByKey(*db_, ctx, "UpdateBatchJobCounts",
                   "UPDATE batch_jobs SET completed_agents = ?, successful_agents = ?, failed_agents = ? WHERE id = ?",
                   {completed, successful, failed, id});
}

Error SqlStore::MarkBatchJobRunning(const Ctx& ctx, const std::string& id, Time startedAt) {
  if (startedAt.IsZero()) return Error::New("state: MarkBatchJobRunning: startedAt must be non-zero");
  return ExecByKey(*db_, ctx, "MarkBatchJobRunning", "UPDATE batch_jobs SET status = ?, started_at = ? WHERE id = ?",
                   {std::string("running"), TimeArg(startedAt), id});
}

Error SqlStore::FinalizeBatchJob(const Ctx& ctx, const std::string& id, const BatchJobStatus& status,
                                 Time completedAt) {
  if (status != "completed" && status != "failed" && status != "cancelled" && status != "partial") {
    return Errorf("state: FinalizeBatchJob: %q is not a terminal status", status);
  }
  if (completedAt.IsZero()) return Error::New("state: FinalizeBatchJob: completedAt must be non-zero");
  return ExecByKey(*db_, ctx, "FinalizeBatchJob", "UPDATE batch_jobs SET status = ?, completed_at = ? WHERE id = ?",
                   {status, TimeArg(completedAt), id});
}

Result<BatchAgentResultRecord> SqlStore::scanBatchAgentResult(const dbutil::Row& r) const {
  BatchAgentResultRecord b;
  b.BatchJobID = r.Text(0);
  b.AgentID = r.Text(1);
  b.Success = r.Bool(2);
  b.ExitCode = r.IsNull(3) ? 0 : r.Int(3);
  b.Error = r.Text(4);
  if (!r.IsNull(5)) b.Stdout = r.Text(5);
  if (!r.IsNull(6)) b.Stderr = r.Text(6);
  b.StdoutTruncated = r.Bool(7);
  b.StderrTruncated = r.Bool(8);
  auto s = OptTime(r, 9);
  if (!s.ok()) return Errorf("state: scanBatchAgentResult started_at: %w", s.error());
  b.StartedAt = *s;
  auto d = OptTime(r, 10);
  if (!d.ok()) return Errorf("state: scanBatchAgentResult completed_at: %w", d.error());
  b.CompletedAt = *d;
  return b;
}

Error SqlStore::CreateBatchAgentResult(const Ctx& ctx, const BatchAgentResultRecord* rec) {
  if (!rec) return Error::New("state: CreateBatchAgentResult: nil record");
  Value exit = (rec->Success && rec->ExitCode == 0) ? Value(Null{}) : Value(rec->ExitCode);
  auto bytes = [](const std::optional<std::string>& b) -> Value {
    if (!b) return Null{};
    return dbutil::Blob{*b};
  };
  auto r = db_->Exec(ctx,
                     "INSERT INTO batch_agent_results (batch_job_id, agent_id, success, exit_code, error, stdout, "
                     "stderr, stdout_truncated, stderr_truncated, started_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
                     "?, ?, ?, ?)",
                     {rec->BatchJobID, rec->AgentID, rec->Success, exit, NullableString(rec->Error),
                      bytes(rec->Stdout), bytes(rec->Stderr), rec->StdoutTruncated, rec->StderrTruncated,
                      NullTime(rec->StartedAt), NullTime(rec->CompletedAt)});
  if (!r.ok()) return Errorf("state: CreateBatchAgentResult: %w", r.error());
  return {};
}

Result<BatchAgentResultRecord> SqlStore::GetBatchAgentResult(const Ctx& ctx, const std::string& jobID,
                                                             const std::string& agentID) {
  auto r = ReadOne<BatchAgentResultRecord>(
      *db_, ctx,
      std::string("SELECT ") + kBatchResultCols + " FROM batch_agent_results WHERE batch_job_id = ? AND agent_id = ?",
      {jobID, agentID}, [this](const dbutil::Row& row) { return scanBatchAgentResult(row); });
  if (!r.ok() && !r.error().Is(ErrNotFound)) return Errorf("state: GetBatchAgentResult: %w", r.error());
  if (!r.ok()) return ErrNotFound;
  return r;
}

Result<std::vector<BatchAgentResultRecord>> SqlStore::ListBatchAgentResults(const Ctx& ctx, const std::string& jobID) {
  return ReadAll<BatchAgentResultRecord>(
      *db_, ctx,
      std::string("SELECT ") + kBatchResultCols + " FROM batch_agent_results WHERE batch_job_id = ? ORDER BY agent_id ASC",
      {jobID}, "ListBatchAgentResults", [this](const dbutil::Row& r) { return scanBatchAgentResult(r); });
}

}  // namespace zeltra::state
