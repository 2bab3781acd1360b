// Audit entries, join tokens, events, secret leases and state runs.
#include "internal/state/store_impl.h"
#include "pkg/json/json.h"

namespace zeltra::state {

using dbutil::Args;
using dbutil::Json;
using dbutil::Null;
using dbutil::Value;
using textfmt::Errorf;

namespace {

std::string Placeholders(size_t n, bool pg) {
  std::vector<std::string> ph(n, "?");
  return Join(ph, pg ? ", " : ",");
}

void FilterIn(std::vector<std::string>* conds, Args* args, const std::string& col,
              const std::vector<std::string>& values, bool pg) {
  if (values.empty()) return;
  conds->push_back(col + " IN (" + Placeholders(values.size(), pg) + ")");
  for (const auto& v : values) args->push_back(v);
}

// Instants from `since` up to, not including, `until`.
void FilterHalfOpenRange(std::vector<std::string>* conds, Args* args, const std::string& col, Time since,
                         Time until) {
  if (!since.IsZero()) conds->push_back(col + " >= ?"), args->push_back(since.UTC());
  if (!until.IsZero()) conds->push_back(col + " < ?"), args->push_back(until.UTC());
}

// Keyset paging: rows past the cursor in the listing's direction.
void FilterCursor(std::vector<std::string>* conds, Args* args, const std::string& cursor, bool descending) {
  if (cursor.empty()) return;
  conds->push_back(descending ? "id < ?" : "id > ?");
  args->push_back(cursor);
}

Error WrapInsert(const std::string& prefix, const Error& err) {
  if (isDuplicateKeyError(err)) return Errorf("%s%w", prefix, ErrDuplicateRecord);
  return Errorf("%s%w", prefix, err);
}

Value TriState(const std::optional<bool>& b) {
  if (!b) return Null{};
  return *b;
}

// Metadata read back: empty, "{}" and null leave the map absent.
Error ReadMetadata(const std::string& text, std::optional<StringMap>* out) {
  auto m = decodeMetadata(text);
  if (!m.ok()) return m.error();
  *out = std::move(*m);
  return {};
}

Result<std::string> encodeAnyMap(const std::optional<value::Map>& m) {
  if (!m || m->empty()) return std::string("{}");
  auto r = json::Encode(value::Value(*m));
  if (!r.ok()) return r.error();
  return *r;
}

Error decodeAnyMap(const std::string& text, std::optional<value::Map>* out) {
  out->reset();
  if (text.empty() || text == "{}") return {};
  auto v = json::Decode(text, json::DecodeOptions{.numbers_as_float = true});
  if (!v.ok()) return v.error();
  if (v->is_null()) return {};
  if (!v->is_map()) return Error::New("json: cannot unmarshal " + std::string(value::KindName(v->kind())) + " into map");
  *out = v->as_map();
  return {};
}

}  // namespace

Error SqlStore::insertBatch(const Ctx& ctx, const std::string& op, const std::string& head, size_t cols, size_t n,
                            const std::function<Result<Args>(size_t)>& argsOf) {
  const std::string one = "(" + Placeholders(cols, true) + ")";
  if (pg_) {
    std::vector<std::string> tuples;
    Args args;
    for (size_t i = 0; i < n; ++i) {
      ZELTRA_ASSIGN_OR_RETURN(auto a, argsOf(i));
      for (auto& v : a) args.push_back(std::move(v));
      tuples.push_back(one);
    }
    auto r = db_->Exec(ctx, head + Join(tuples, ", "), args);
    if (!r.ok()) return WrapInsert("state: " + op + ": ", r.error());
    return {};
  }
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return Errorf("state: %s begin: %w", op, tx.error());
  for (size_t i = 0; i < n; ++i) {
    ZELTRA_ASSIGN_OR_RETURN(auto a, argsOf(i));
    auto r = (*tx)->Exec(ctx, head + one, a);
    if (!r.ok()) return WrapInsert(textfmt::Sprintf("state: %s [%d]: ", op, i), r.error());
  }
  if (Error e = (*tx)->Commit()) return Errorf("state: %s commit: %w", op, e);
  return {};
}

// --- audit entries -------------------------------------------------------------

namespace {
const char* kAuditCols =
    "id, timestamp, policy_id, policy_name, policy_type, resource_type, allowed, duration_ns, violations, "
    "enforcement_mode, severity, \"user\", action, metadata";
const char* kAuditInsert =
    "INSERT INTO audit_entries (id, timestamp, policy_id, policy_name, policy_type, resource_type, allowed, "
    "duration_ns, violations, enforcement_mode, severity, \"user\", action, metadata) VALUES ";

Error validateAuditEntryForCreate(const AuditEntryStoreRecord* r) {
  if (!r) return Error::New("state: CreateAuditEntry: nil record");
  if (r->ID.empty()) return Error::New("state: CreateAuditEntry: ID is required");
  if (r->Timestamp.IsZero()) return Error::New("state: CreateAuditEntry: Timestamp is required");
  if (r->Action.empty()) return Error::New("state: CreateAuditEntry: Action is required");
  if (r->Severity.empty()) return Error::New("state: CreateAuditEntry: Severity is required");
  if (r->EnforcementMode.empty()) return Error::New("state: CreateAuditEntry: EnforcementMode is required");
  return {};
}

Args AuditArgs(const AuditEntryStoreRecord& r, const Json& meta) {
  return Args{r.ID,           r.Timestamp.UTC(),
              r.PolicyID,     r.PolicyName,
              r.PolicyType,   r.ResourceType,
              r.Allowed,      r.DurationNS,
              Json{r.Violations.empty() ? std::string("[]") : r.Violations},
              r.EnforcementMode, r.Severity,
              r.User,         r.Action,
              meta};
}

void AppendAuditConditions(const AuditEntryFilter& f, bool pg, std::vector<std::string>* conds, Args* args) {
  FilterEq(conds, args, "policy_id", f.PolicyID);
  FilterEq(conds, args, "\"user\"", f.User);
  FilterEq(conds, args, "resource_type", f.ResourceType);
  FilterEq(conds, args, "action", f.Action);
  FilterIn(conds, args, "severity", f.Severities, pg);
  if (f.Allowed) conds->push_back("allowed = ?"), args->push_back(*f.Allowed);
  FilterHalfOpenRange(conds, args, "timestamp", f.Since, f.Until);
  FilterCursor(conds, args, f.Cursor, f.Descending);
}
}  // namespace

Result<AuditEntryStoreRecord> SqlStore::scanAuditEntry(const dbutil::Row& r) const {
  AuditEntryStoreRecord a;
  a.ID = r.Text(0);
  auto ts = ReqTime(r, 1);
  if (!ts.ok()) return Errorf("state: scan audit_entries timestamp: %w", ts.error());
  a.Timestamp = *ts;
  a.PolicyID = r.Text(2);
  a.PolicyName = r.Text(3);
  a.PolicyType = r.Text(4);
  a.ResourceType = r.Text(5);
  a.Allowed = r.Bool(6);
  a.DurationNS = r.Int(7);
  a.Violations = r.Text(8);
  a.EnforcementMode = r.Text(9);
  a.Severity = r.Text(10);
  a.User = r.Text(11);
  a.Action = r.Text(12);
  if (Error e = ReadMetadata(r.Text(13), &a.Metadata)) return Errorf("state: scan audit_entries metadata: %w", e);
  return a;
}

Error SqlStore::CreateAuditEntry(const Ctx& ctx, const AuditEntryStoreRecord* rec) {
  ZELTRA_TRY(validateAuditEntryForCreate(rec));
  auto meta = MetaArg(rec->Metadata, true);
  if (!meta.ok()) return Errorf("state: CreateAuditEntry metadata: %w", meta.error());
  auto r = db_->Exec(ctx, std::string(kAuditInsert) + "(" + Placeholders(14, true) + ")", AuditArgs(*rec, *meta));
  if (!r.ok()) return WrapInsert("state: CreateAuditEntry: ", r.error());
  return {};
}

Error SqlStore::CreateAuditEntriesBatch(const Ctx& ctx, const std::vector<const AuditEntryStoreRecord*>& recs) {
  if (recs.empty()) return {};
  for (size_t i = 0; i < recs.size(); ++i) {
    if (Error e = validateAuditEntryForCreate(recs[i])) return Errorf("state: CreateAuditEntriesBatch [%d]: %w", i, e);
  }
  return insertBatch(ctx, "CreateAuditEntriesBatch", kAuditInsert, 14, recs.size(), [&](size_t i) -> Result<Args> {
    auto meta = MetaArg(recs[i]->Metadata, true);
    if (!meta.ok()) return Errorf("state: CreateAuditEntriesBatch [%d] metadata: %w", i, meta.error());
    return AuditArgs(*recs[i], *meta);
  });
}

Result<AuditEntryStoreRecord> SqlStore::GetAuditEntry(const Ctx& ctx, const std::string& id) {
  return ReadOne<AuditEntryStoreRecord>(*db_, ctx, std::string("SELECT ") + kAuditCols + " FROM audit_entries WHERE id = ?",
                                        {id}, [this](const dbutil::Row& r) { return scanAuditEntry(r); });
}

Result<std::vector<AuditEntryStoreRecord>> SqlStore::ListAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) {
  std::vector<std::string> conds;
  Args args;
  AppendAuditConditions(f, pg_, &conds, &args);
  std::string sql = std::string("SELECT ") + kAuditCols + " FROM audit_entries" + Where(conds) +
                    (f.Descending ? " ORDER BY id DESC" : " ORDER BY id ASC");
  if (f.Limit > 0) sql += " LIMIT " + std::to_string(f.Limit);
  return ReadAll<AuditEntryStoreRecord>(*db_, ctx, sql, args, "ListAuditEntries",
                                        [this](const dbutil::Row& r) { return scanAuditEntry(r); });
}

Result<int64_t> SqlStore::CountAuditEntries(const Ctx& ctx, const AuditEntryFilter& filter) {
  AuditEntryFilter f = filter;
  f.Cursor.clear();
  f.Limit = 0;
  f.Descending = false;
  std::vector<std::string> conds;
  Args args;
  AppendAuditConditions(f, pg_, &conds, &args);
  auto row = dbutil::QueryRow(*db_, ctx, "SELECT COUNT(*) FROM audit_entries" + Where(conds), args);
  if (!row.ok()) return Errorf("state: CountAuditEntries: %w", row.error());
  return (*row)->Int(0);
}

Result<AuditEntrySummaryRecord> SqlStore::SummarizeAuditEntries(const Ctx& ctx, const AuditEntryFilter& filter) {
  AuditEntryFilter f = filter;
  f.Cursor.clear();
  f.Limit = 0;
  f.Descending = false;
  std::vector<std::string> conds;
  Args args;
  AppendAuditConditions(f, pg_, &conds, &args);
  std::string w = Where(conds);
  std::string allowed = pg_ ? "allowed" : "allowed = 1";
  std::string denied = pg_ ? "NOT allowed" : "allowed = 0";
  AuditEntrySummaryRecord out;
  {
    auto row = dbutil::QueryRow(*db_, ctx,
                                "SELECT COUNT(*), COALESCE(SUM(CASE WHEN " + allowed +
                                    " THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN " + denied +
                                    " THEN 1 ELSE 0 END), 0), MIN(timestamp), MAX(timestamp) FROM audit_entries" + w,
                                args);
    if (!row.ok()) return Errorf("state: SummarizeAuditEntries totals: %w", row.error());
    const auto& r = **row;
    out.TotalEvaluations = r.Int(0);
    out.AllowedCount = r.Int(1);
    out.DeniedCount = r.Int(2);
    if (!r.IsNull(3)) {
      auto t = ReqTime(r, 3);
      if (!t.ok()) return Errorf("state: SummarizeAuditEntries min ts: %w", t.error());
      out.RangeStart = *t;
    }
    if (!r.IsNull(4)) {
      auto t = ReqTime(r, 4);
      if (!t.ok()) return Errorf("state: SummarizeAuditEntries max ts: %w", t.error());
      out.RangeEnd = *t;
    }
  }
  if (out.TotalEvaluations == 0) return AuditEntrySummaryRecord{};
  std::string d = w.empty() ? " WHERE " + denied : w + " AND " + denied;
  auto group = [&](const std::string& col, std::map<std::string, int64_t>* m) -> Error {
    auto rows = db_->Query(ctx, "SELECT " + col + ", COUNT(*) FROM audit_entries" + d + " GROUP BY " + col, args);
    if (!rows.ok()) return rows.error();
    while ((*rows)->Next()) (*m)[(*rows)->Text(0)] = (*rows)->Int(1);
    return (*rows)->Err();
  };
  if (Error e = group("policy_id", &out.ViolationsByPolicy)) {
    return Errorf("state: SummarizeAuditEntries by policy: %w", e);
  }
  if (Error e = group("severity", &out.ViolationsBySeverity)) {
    return Errorf("state: SummarizeAuditEntries by severity: %w", e);
  }
  return out;
}

Error SqlStore::DeleteAuditEntry(const Ctx& ctx, const std::string& id) {
  return ExecByKey(*db_, ctx, "DeleteAuditEntry", "DELETE FROM audit_entries WHERE id = ?", {id});
}

std::pair<int64_t, Error> SqlStore::ApplyAuditRetention(const Ctx& ctx, const AuditRetentionPolicy& p) {
  if (p.MaxAge.count() <= 0 && p.MaxCount <= 0) return {0, {}};
  static const std::vector<std::string> order = {"low", "medium", "high", "critical"};
  std::vector<std::string> protectedNames;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == p.MinSeverity) {
      protectedNames.assign(order.begin() + static_cast<long>(i), order.end());
      break;
    }
  }
  std::string notIn;
  if (!protectedNames.empty()) notIn = " AND severity NOT IN (" + Placeholders(protectedNames.size(), pg_) + ")";
  Time cutoff = Time::Now().UTC().Add(-p.MaxAge);
  int64_t total = 0;
  if (p.MaxAge.count() > 0) {
    Args args{cutoff};
    for (const auto& n : protectedNames) args.push_back(n);
    auto r = db_->Exec(ctx, "DELETE FROM audit_entries WHERE timestamp < ?" + notIn, args);
    if (!r.ok()) return {0, Errorf("state: ApplyAuditRetention max-age: %w", r.error())};
    total += *r;
  }
  if (p.MaxCount > 0) {
    Args args{p.MaxCount};
    for (const auto& n : protectedNames) args.push_back(n);
    auto r = db_->Exec(ctx,
                       "DELETE FROM audit_entries WHERE id NOT IN (SELECT id FROM audit_entries ORDER BY id DESC LIMIT ?)" +
                           notIn,
                       args);
    // The age rule's deletions stand and are counted.
    if (!r.ok()) return {total, Errorf("state: ApplyAuditRetention max-count: %w", r.error())};
    total += *r;
  }
  return {total, {}};
}

// --- join tokens ---------------------------------------------------------------

namespace {
const char* kTokenCols =
    "id, hash, salt, prefix, agent_id, ttl_ns, created_at, expires_at, used_at, max_uses, used_count, metadata";
const std::vector<std::string> kTokenSort = {"id", "prefix", "agent_id", "created_at", "expires_at", "used_at"};

Error validateJoinTokenForCreate(const JoinTokenRecord* r) {
  if (!r) return Error::New("state: CreateJoinToken: nil record");
  if (r->ID.empty()) return Error::New("state: CreateJoinToken: ID is required");
  if (r->Prefix.empty()) return Error::New("state: CreateJoinToken: Prefix is required");
  if (r->Hash.empty()) return Error::New("state: CreateJoinToken: Hash is required");
  if (r->Salt.empty()) return Error::New("state: CreateJoinToken: Salt is required");
  if (r->ExpiresAt.IsZero()) return Error::New("state: CreateJoinToken: ExpiresAt is required");
  if (r->MaxUses <= 0) return Error::New("state: CreateJoinToken: MaxUses must be > 0");
  return {};
}
}  // namespace

Result<JoinTokenRecord> SqlStore::scanJoinToken(const dbutil::Row& r) const {
  JoinTokenRecord t;
  t.ID = r.Text(0);
  t.Hash = r.Text(1);
  t.Salt = r.Text(2);
  t.Prefix = r.Text(3);
  t.AgentID = r.Text(4);
  t.TTL = Duration(r.Int(5));
  auto c = ReqTime(r, 6);
  if (!c.ok()) return Errorf("state: scan join_token created_at: %w", c.error());
  t.CreatedAt = *c;
  auto e = ReqTime(r, 7);
  if (!e.ok()) return Errorf("state: scan join_token expires_at: %w", e.error());
  t.ExpiresAt = *e;
  auto u = OptTime(r, 8);
  if (!u.ok()) return Errorf("state: scan join_token used_at: %w", u.error());
  t.UsedAt = *u;
  t.MaxUses = r.Int(9);
  t.UsedCount = r.Int(10);
  if (Error err = ReadMetadata(r.Text(11), &t.Metadata)) return Errorf("state: scan join_token metadata: %w", err);
  return t;
}

Error SqlStore::CreateJoinToken(const Ctx& ctx, const JoinTokenRecord* rec) {
  ZELTRA_TRY(validateJoinTokenForCreate(rec));
  auto meta = MetaArg(rec->Metadata, false);
  if (!meta.ok()) return Errorf("state: CreateJoinToken metadata: %w", meta.error());
  auto r = db_->Exec(ctx,
                     "INSERT INTO join_tokens (" + std::string(kTokenCols) + ") VALUES (" + Placeholders(12, true) + ")",
                     {rec->ID, dbutil::Blob{rec->Hash}, dbutil::Blob{rec->Salt}, rec->Prefix, rec->AgentID,
                      static_cast<int64_t>(rec->TTL.count()), rec->CreatedAt.UTC(), rec->ExpiresAt.UTC(),
                      NullTime(rec->UsedAt), rec->MaxUses, rec->UsedCount, *meta});
  if (!r.ok()) return WrapInsert("state: CreateJoinToken: ", r.error());
  return {};
}

Result<JoinTokenRecord> SqlStore::GetJoinToken(const Ctx& ctx, const std::string& id) {
  return ReadOne<JoinTokenRecord>(*db_, ctx, std::string("SELECT ") + kTokenCols + " FROM join_tokens WHERE id = ?",
                                  {id}, [this](const dbutil::Row& r) { return scanJoinToken(r); });
}

Result<JoinTokenRecord> SqlStore::LookupJoinTokenByPrefix(const Ctx& ctx, const std::string& prefix) {
  return ReadOne<JoinTokenRecord>(*db_, ctx, std::string("SELECT ") + kTokenCols + " FROM join_tokens WHERE prefix = ?",
                                  {prefix}, [this](const dbutil::Row& r) { return scanJoinToken(r); });
}

Result<std::vector<JoinTokenRecord>> SqlStore::ListJoinTokens(const Ctx& ctx, const JoinTokenFilter& f) {
  ZELTRA_TRY(validateSortColumn(f.SortColumn, kTokenSort));
  std::vector<std::string> conds;
  Args args;
  if (!f.AgentID.empty()) conds.push_back("agent_id = ?"), args.push_back(f.AgentID);
  if (f.Unused) conds.push_back("used_count < max_uses");
  if (!f.UnexpiredAt.IsZero()) conds.push_back("expires_at > ?"), args.push_back(f.UnexpiredAt.UTC());
  std::string sql = std::string("SELECT ") + kTokenCols + " FROM join_tokens" + Where(conds) +
                    orderByClause(f.SortColumn, f.SortDesc, "created_at") + limitOffsetClause(f.Limit, f.Offset);
  return ReadAll<JoinTokenRecord>(*db_, ctx, sql, args, "ListJoinTokens",
                                  [this](const dbutil::Row& r) { return scanJoinToken(r); });
}

Error SqlStore::MarkJoinTokenUsed(const Ctx& ctx, const std::string& id, Time usedAt) {
  return ExecByKey(*db_, ctx, "MarkJoinTokenUsed",
                   "UPDATE join_tokens SET used_count = used_count + 1, used_at = ? WHERE id = ? AND used_count < max_uses",
                   {NullTime(usedAt), id});
}

Error SqlStore::DeleteJoinToken(const Ctx& ctx, const std::string& id) {
  return ExecByKey(*db_, ctx, "DeleteJoinToken", "DELETE FROM join_tokens WHERE id = ?", {id});
}

Result<int64_t> SqlStore::DeleteExpiredJoinTokens(const Ctx& ctx, Time now) {
  auto r = db_->Exec(ctx, "DELETE FROM join_tokens WHERE expires_at <= ?", {now.UTC()});
  if (!r.ok()) return Errorf("state: DeleteExpiredJoinTokens: %w", r.error());
  return *r;
}

// --- events ------------------------------------------------------------------

namespace {
const char* kEventCols = "id, type, source, time, severity, correlation_id, tags, data, subject";

Error validateEventForCreate(const EventStoreRecord* r) {
  if (!r) return Error::New("state: CreateEvent: nil record");
  if (r->ID.empty()) return Error::New("state: CreateEvent: ID is required");
  if (r->Type.empty()) return Error::New("state: CreateEvent: Type is required");
  if (r->Source.empty()) return Error::New("state: CreateEvent: Source is required");
  if (r->EventTime.IsZero()) return Error::New("state: CreateEvent: Time is required");
  if (r->Severity.empty()) return Error::New("state: CreateEvent: Severity is required");
  return {};
}

void AppendEventConditions(const EventFilter& f, bool pg, std::vector<std::string>* conds, Args* args) {
  FilterEq(conds, args, "type", f.Type);
  if (!f.TypePrefix.empty()) conds->push_back("type LIKE ?"), args->push_back(f.TypePrefix + "%");
  FilterEq(conds, args, "source", f.Source);
  FilterIn(conds, args, "severity", f.Severities, pg);
  FilterEq(conds, args, "correlation_id", f.CorrelationID);
  FilterHalfOpenRange(conds, args, "time", f.Since, f.Until);
  for (const auto& [k, v] : f.Tags) {
    // The key is bound, and in SQLite quoted inside the JSON path, so a
    // key with path syntax names a flat member on both engines.
    conds->push_back(pg ? "tags->>? = ?" : "json_extract(tags, '$.\"' || ? || '\"') = ?");
    args->push_back(k);
    args->push_back(v);
  }
  FilterCursor(conds, args, f.Cursor, f.Descending);
}
}  // namespace

Result<EventStoreRecord> SqlStore::scanEvent(const dbutil::Row& r) const {
  EventStoreRecord e;
  e.ID = r.Text(0);
  e.Type = r.Text(1);
  e.Source = r.Text(2);
  auto t = ReqTime(r, 3);
  if (!t.ok()) return Errorf("state: scan event time: %w", t.error());
  e.EventTime = *t;
  e.Severity = r.Text(4);
  e.CorrelationID = r.Text(5);
  if (Error err = ReadMetadata(r.Text(6), &e.Tags)) return Errorf("state: scan event tags: %w", err);
  if (Error err = decodeAnyMap(r.Text(7), &e.Data)) return Errorf("state: scan event data: %w", err);
  e.Subject = r.Text(8);
  return e;
}

static Result<Args> EventArgs(const EventStoreRecord& e, const std::string& prefix) {
  auto tags = encodeMetadata(e.Tags);
  if (!tags.ok()) return Errorf("%s tags: %w", prefix, tags.error());
  auto data = encodeAnyMap(e.Data);
  if (!data.ok()) return Errorf("%s data: %w", prefix, data.error());
  return Args{e.ID, e.Type, e.Source, e.EventTime.UTC(), e.Severity, e.CorrelationID, Json{*tags}, Json{*data},
              e.Subject};
}

Error SqlStore::CreateEvent(const Ctx& ctx, const EventStoreRecord* rec) {
  ZELTRA_TRY(validateEventForCreate(rec));
  ZELTRA_ASSIGN_OR_RETURN(auto args, EventArgs(*rec, "state: CreateEvent"));
  auto r = db_->Exec(ctx, "INSERT INTO events (" + std::string(kEventCols) + ") VALUES (" + Placeholders(9, true) + ")",
                     args);
  if (!r.ok()) return WrapInsert("state: CreateEvent: ", r.error());
  return {};
}

Error SqlStore::CreateEventsBatch(const Ctx& ctx, const std::vector<const EventStoreRecord*>& recs) {
  if (recs.empty()) return {};
  for (size_t i = 0; i < recs.size(); ++i) {
    if (Error e = validateEventForCreate(recs[i])) return Errorf("state: CreateEventsBatch [%d]: %w", i, e);
  }
  return insertBatch(ctx, "CreateEventsBatch", "INSERT INTO events (" + std::string(kEventCols) + ") VALUES ", 9,
                     recs.size(),
                     [&](size_t i) { return EventArgs(*recs[i], textfmt::Sprintf("state: CreateEventsBatch [%d]", i)); });
}

Result<EventStoreRecord> SqlStore::GetEvent(const Ctx& ctx, const std::string& id) {
  return ReadOne<EventStoreRecord>(*db_, ctx, std::string("SELECT ") + kEventCols + " FROM events WHERE id = ?", {id},
                                   [this](const dbutil::Row& r) { return scanEvent(r); });
}

Result<std::vector<EventStoreRecord>> SqlStore::ListEvents(const Ctx& ctx, const EventFilter& f) {
  std::vector<std::string> conds;
  Args args;
  AppendEventConditions(f, pg_, &conds, &args);
  std::string sql = std::string("SELECT ") + kEventCols + " FROM events" + Where(conds) +
                    (f.Descending ? " ORDER BY id DESC" : " ORDER BY id ASC");
  if (f.Limit > 0) sql += " LIMIT " + std::to_string(f.Limit);
  return ReadAll<EventStoreRecord>(*db_, ctx, sql, args, "ListEvents",
                                   [this](const dbutil::Row& r) { return scanEvent(r); });
}

Result<int64_t> SqlStore::CountEvents(const Ctx& ctx, const EventFilter& filter) {
  EventFilter f = filter;
  f.Cursor.clear();
  f.Descending = false;
  std::vector<std::string> conds;
  Args args;
  AppendEventConditions(f, pg_, &conds, &args);
  auto row = dbutil::QueryRow(*db_, ctx, "SELECT COUNT(*) FROM events" + Where(conds), args);
  if (!row.ok()) return Errorf("state: CountEvents: %w", row.error());
  return (*row)->Int(0);
}

Error SqlStore::DeleteEvent(const Ctx& ctx, const std::string& id) {
  return ExecByKey(*db_, ctx, "DeleteEvent", "DELETE FROM events WHERE id = ?", {id});
}

std::pair<int64_t, Error> SqlStore::ApplyEventsRetention(const Ctx& ctx,
                                                         const std::vector<EventsRetentionPolicy>& policies) {
  if (policies.empty()) return {0, {}};
  Time now = Time::Now().UTC();
  int64_t total = 0;
  for (const auto& p : policies) {
    if (p.MaxAge.count() > 0) {
      std::string sql = "DELETE FROM events WHERE time < ?";
      Args args{now.Add(-p.MaxAge)};
      if (!p.Type.empty()) sql += " AND type = ?", args.push_back(p.Type);
      auto r = db_->Exec(ctx, sql, args);
      if (!r.ok()) return {total, Errorf("state: ApplyEventsRetention max-age: %w", r.error())};
      total += *r;
    }
    if (p.MaxCount > 0) {
      Result<int64_t> r = int64_t{0};
      if (!p.Type.empty()) {
        if (pg_) {
          r = db_->Exec(ctx,
                        "DELETE FROM events WHERE type = $1 AND id NOT IN (SELECT id FROM events WHERE type = $1 ORDER "
                        "BY id DESC LIMIT $2)",
                        {p.Type, p.MaxCount});
        } else {
          r = db_->Exec(ctx,
                        "DELETE FROM events WHERE type = ? AND id NOT IN (SELECT id FROM events WHERE type = ? ORDER BY "
                        "id DESC LIMIT ?)",
                        {p.Type, p.Type, p.MaxCount});
        }
      } else {
        r = db_->Exec(ctx, "DELETE FROM events WHERE id NOT IN (SELECT id FROM events ORDER BY id DESC LIMIT ?)",
                      {p.MaxCount});
      }
      if (!r.ok()) return {total, Errorf("state: ApplyEventsRetention max-count: %w", r.error())};
      total += *r;
    }
  }
  return {total, {}};
}

// --- secret leases -------------------------------------------------------------

namespace {
const char* kLeaseCols =
    "id, backend, secret_path, issued_at, expires_at, duration_ns, renewable, max_ttl_ns, state, strategy, "
    "issued_for, last_renewed_at, renew_count, revoked_at, metadata";
const std::vector<std::string> kLeaseSort = {"id",       "backend",   "secret_path", "state",
                                             "strategy", "issued_at", "expires_at",  "last_renewed_at"};

Error validateLeaseForCreate(const LeaseStoreRecord* r) {
  if (!r) return Error::New("state: CreateLease: nil record");
  if (r->ID.empty()) return Error::New("state: CreateLease: ID is required");
  if (r->Backend.empty()) return Error::New("state: CreateLease: Backend is required");
  if (r->SecretPath.empty()) return Error::New("state: CreateLease: SecretPath is required");
  if (r->IssuedAt.IsZero()) return Error::New("state: CreateLease: IssuedAt is required");
  if (r->ExpiresAt.IsZero()) return Error::New("state: CreateLease: ExpiresAt is required");
  if (r->State.empty()) return Error::New("state: CreateLease: State is required");
  if (r->Strategy.empty()) return Error::New("state: CreateLease: Strategy is required");
  return {};
}
}  // namespace

Result<LeaseStoreRecord> SqlStore::scanLease(const dbutil::Row& r) const {
  LeaseStoreRecord l;
  l.ID = r.Text(0);
  l.Backend = r.Text(1);
  l.SecretPath = r.Text(2);
  auto i = ReqTime(r, 3);
  if (!i.ok()) return Errorf("state: scan lease issued_at: %w", i.error());
  l.IssuedAt = *i;
  auto e = ReqTime(r, 4);
  if (!e.ok()) return Errorf("state: scan lease expires_at: %w", e.error());
  l.ExpiresAt = *e;
  l.LeaseDuration = Duration(r.Int(5));
  l.Renewable = r.Bool(6);
  l.MaxTTL = Duration(r.Int(7));
  l.State = r.Text(8);
  l.Strategy = r.Text(9);
  l.IssuedFor = r.Text(10);
  auto lr = OptTime(r, 11);
  if (!lr.ok()) return Errorf("state: scan lease last_renewed_at: %w", lr.error());
  l.LastRenewedAt = *lr;
  l.RenewCount = r.Int(12);
  auto rv = OptTime(r, 13);
  if (!rv.ok()) return Errorf("state: scan lease revoked_at: %w", rv.error());
  l.RevokedAt = *rv;
  if (Error err = ReadMetadata(r.Text(14), &l.Metadata)) return Errorf("state: scan lease metadata: %w", err);
  return l;
}

Error SqlStore::CreateLease(const Ctx& ctx, const LeaseStoreRecord* rec) {
  ZELTRA_TRY(validateLeaseForCreate(rec));
  auto meta = MetaArg(rec->Metadata, false);
  if (!meta.ok()) return Errorf("state: CreateLease metadata: %w", meta.error());
  auto r = db_->Exec(ctx, "INSERT INTO secret_leases (" + std::string(kLeaseCols) + ") VALUES (" + Placeholders(15, true) + ")",
                     {rec->ID, rec->Backend, rec->SecretPath, rec->IssuedAt.UTC(), rec->ExpiresAt.UTC(),
                      static_cast<int64_t>(rec->LeaseDuration.count()), rec->Renewable,
                      static_cast<int64_t>(rec->MaxTTL.count()), rec->State, rec->Strategy, rec->IssuedFor,
                      NullTime(rec->LastRenewedAt), rec->RenewCount, NullTime(rec->RevokedAt), *meta});
  if (!r.ok()) return WrapInsert("state: CreateLease: ", r.error());
  return {};
}

Result<LeaseStoreRecord> SqlStore::GetLease(const Ctx& ctx, const std::string& id) {
  return ReadOne<LeaseStoreRecord>(*db_, ctx, std::string("SELECT ") + kLeaseCols + " FROM secret_leases WHERE id = ?",
                                   {id}, [this](const dbutil::Row& r) { return scanLease(r); });
}

Result<std::vector<LeaseStoreRecord>> SqlStore::ListLeases(const Ctx& ctx, const LeaseFilter& f) {
  ZELTRA_TRY(validateSortColumn(f.SortColumn, kLeaseSort));
  std::vector<std::string> conds;
  Args args;
  if (!f.Backend.empty()) conds.push_back("backend = ?"), args.push_back(f.Backend);
  if (!f.State.empty()) conds.push_back("state = ?"), args.push_back(f.State);
  if (!f.PathPrefix.empty()) conds.push_back("secret_path LIKE ?"), args.push_back(f.PathPrefix + "%");
  if (!f.IncludeRevoked) conds.push_back("revoked_at IS NULL");
  std::string sql = std::string("SELECT ") + kLeaseCols + " FROM secret_leases" + Where(conds) +
                    orderByClause(f.SortColumn, f.SortDesc, "expires_at") + limitOffsetClause(f.Limit, f.Offset);
  return ReadAll<LeaseStoreRecord>(*db_, ctx, sql, args, "ListLeases",
                                   [this](const dbutil::Row& r) { return scanLease(r); });
}

Error SqlStore::UpdateLease(const Ctx& ctx, const LeaseStoreRecord* rec) {
  if (!rec || rec->ID.empty()) return Error::New("state: UpdateLease: ID is required");
  auto meta = MetaArg(rec->Metadata, false);
  if (!meta.ok()) return Errorf("state: UpdateLease metadata: %w", meta.error());
  return ExecByKey(*db_, ctx, "UpdateLease",
                   "UPDATE secret_leases SET backend = ?, secret_path = ?, issued_at = ?, expires_at = ?, "
                   "duration_ns = ?, renewable = ?, max_ttl_ns = ?, state = ?, strategy = ?, issued_for = ?, "
                   "last_renewed_at = ?, renew_count = ?, revoked_at = ?, metadata = ? WHERE id = ?",
                   {rec->Backend, rec->SecretPath, rec->IssuedAt.UTC(), rec->ExpiresAt.UTC(),
                    static_cast<int64_t>(rec->LeaseDuration.count()), rec->Renewable,
                    static_cast<int64_t>(rec->MaxTTL.count()), rec->State, rec->Strategy, rec->IssuedFor,
                    NullTime(rec->LastRenewedAt), rec->RenewCount, NullTime(rec->RevokedAt), *meta, rec->ID});
}

Error SqlStore::DeleteLease(const Ctx& ctx, const std::string& id) {
  return ExecByKey(*db_, ctx, "DeleteLease", "DELETE FROM secret_leases WHERE id = ?", {id});
}

Result<int64_t> SqlStore::DeleteExpiredLeases(const Ctx& ctx, Time cutoff) {
  auto r = db_->Exec(ctx, "DELETE FROM secret_leases WHERE expires_at <= ? AND state != ?",
                     {cutoff.UTC(), std::string("active")});
  if (!r.ok()) return Errorf("state: DeleteExpiredLeases: %w", r.error());
  return *r;
}

// --- state runs ----------------------------------------------------------------

namespace {
const char* kRunCols =
    "id, mode, source, cluster_id, agent_id, started_at, ended_at, status, error_message, total_count, "
    "changed_count, unchanged_count, failed_count, skipped_count, drifted_count, declarations_json";
const char* kResultCols =
    "run_id, decl_id, module, outcome, check_matches, check_diff, apply_changed, apply_diff, apply_comment, "
    "test_result, error_message, started_at, duration_ms";
const std::vector<std::string> kRunSort = {"id", "mode", "status", "agent_id", "started_at", "ended_at"};
}  // namespace

Result<StateRunRecord> SqlStore::scanStateRun(const dbutil::Row& r) const {
  StateRunRecord s;
  s.ID = r.Text(0);
  s.Mode = r.Text(1);
  s.Source = r.Text(2);
  s.ClusterID = r.Text(3);
  s.AgentID = r.Text(4);
  ZELTRA_ASSIGN_OR_RETURN(s.StartedAt, ReqTime(r, 5));
  ZELTRA_ASSIGN_OR_RETURN(s.EndedAt, OptTime(r, 6));
  s.Status = r.Text(7);
  s.ErrorMessage = r.Text(8);
  s.Total = r.Int(9);
  s.Changed = r.Int(10);
  s.Unchanged = r.Int(11);
  s.Failed = r.Int(12);
  s.Skipped = r.Int(13);
  s.Drifted = r.Int(14);
  s.DeclarationsJSON = r.Text(15);
  return s;
}

Result<StateRunResultRecord> SqlStore::scanStateRunResult(const dbutil::Row& r) const {
  StateRunResultRecord s;
  auto tri = [&](int c) -> std::optional<bool> {
    if (r.IsNull(c)) return std::nullopt;
    return r.Bool(c);
  };
  s.RunID = r.Text(0);
  s.DeclID = r.Text(1);
  s.Module = r.Text(2);
  s.Outcome = r.Text(3);
  s.CheckMatches = tri(4);
  s.CheckDiff = r.Text(5);
  s.ApplyChanged = tri(6);
  s.ApplyDiff = r.Text(7);
  s.ApplyComment = r.Text(8);
  s.TestResult = tri(9);
  s.ErrorMessage = r.Text(10);
  ZELTRA_ASSIGN_OR_RETURN(s.StartedAt, ReqTime(r, 11));
  s.DurationMS = r.Int(12);
  return s;
}

Error SqlStore::CreateStateRun(const Ctx& ctx, const StateRunRecord* rec) {
  if (!rec) return Error::New("state: CreateStateRun: nil record");
  if (rec->ID.empty()) return Error::New("state: CreateStateRun: empty ID");
  std::string decls = rec->DeclarationsJSON.empty() ? "[]" : rec->DeclarationsJSON;
  auto r = db_->Exec(ctx, "INSERT INTO state_runs (" + std::string(kRunCols) + ") VALUES (" + Placeholders(16, true) + ")",
                     {rec->ID, rec->Mode, rec->Source, rec->ClusterID, rec->AgentID, rec->StartedAt.UTC(),
                      NullTime(rec->EndedAt), rec->Status, rec->ErrorMessage, rec->Total, rec->Changed, rec->Unchanged,
                      rec->Failed, rec->Skipped, rec->Drifted, Json{decls}});
  if (!r.ok()) return Errorf("state: CreateStateRun: %w", r.error());
  return {};
}

Error SqlStore::FinalizeStateRun(const Ctx& ctx, const std::string& runID, const StateRunEnd& e) {
  return ExecByKey(*db_, ctx, "FinalizeStateRun",
                   "UPDATE state_runs SET status = ?, ended_at = ?, error_message = ?, total_count = ?, "
                   "changed_count = ?, unchanged_count = ?, failed_count = ?, skipped_count = ?, drifted_count = ? "
                   "WHERE id = ?",
                   {e.Status, NullTime(e.EndedAt), e.ErrorMessage, e.Total, e.Changed, e.Unchanged, e.Failed, e.Skipped,
                    e.Drifted, runID});
}

Error SqlStore::AddStateRunResult(const Ctx& ctx, const std::string& runID, const StateRunResultRecord* rec) {
  if (!rec) return Error::New("state: AddStateRunResult: nil record");
  if (runID.empty() || rec->DeclID.empty()) return Error::New("state: AddStateRunResult: empty runID or DeclID");
  auto r = db_->Exec(ctx,
                     "INSERT INTO state_run_results (" + std::string(kResultCols) + ") VALUES (" + Placeholders(13, true) + ")",
                     {runID, rec->DeclID, rec->Module, rec->Outcome, TriState(rec->CheckMatches), rec->CheckDiff,
                      TriState(rec->ApplyChanged), rec->ApplyDiff, rec->ApplyComment, TriState(rec->TestResult),
                      rec->ErrorMessage, rec->StartedAt.UTC(), rec->DurationMS});
  if (!r.ok()) return Errorf("state: AddStateRunResult: %w", r.error());
  return {};
}

Result<StateRunWithResults> SqlStore::GetStateRun(const Ctx& ctx, const std::string& runID) {
  StateRunWithResults out;
  ZELTRA_ASSIGN_OR_RETURN(out.Run, ReadOne<StateRunRecord>(
                                       *db_, ctx, std::string("SELECT ") + kRunCols + " FROM state_runs WHERE id = ?",
                                       {runID}, [this](const dbutil::Row& r) { return scanStateRun(r); }));
  auto rows = db_->Query(ctx,
                         std::string("SELECT ") + kResultCols +
                             " FROM state_run_results WHERE run_id = ? ORDER BY started_at ASC, decl_id ASC",
                         {runID});
  if (!rows.ok()) return Errorf("state: GetStateRun results: %w", rows.error());
  while ((*rows)->Next()) {
    auto rec = scanStateRunResult(**rows);
    if (!rec.ok()) return Errorf("state: GetStateRun scan result: %w", rec.error());
    out.Results.push_back(std::move(*rec));
  }
  if (Error e = (*rows)->Err()) return Errorf("state: GetStateRun rows: %w", e);
  return out;
}

Result<std::vector<StateRunRecord>> SqlStore::ListStateRuns(const Ctx& ctx, const StateRunFilter& f) {
  ZELTRA_TRY(validateSortColumn(f.SortColumn, kRunSort));
  std::vector<std::string> conds;
  Args args;
  if (!f.AgentID.empty()) conds.push_back("agent_id = ?"), args.push_back(f.AgentID);
  if (!f.Mode.empty()) conds.push_back("mode = ?"), args.push_back(f.Mode);
  if (!f.Status.empty()) conds.push_back("status = ?"), args.push_back(f.Status);
  if (!f.After.IsZero()) conds.push_back("started_at >= ?"), args.push_back(f.After.UTC());
  if (!f.Before.IsZero()) conds.push_back("started_at < ?"), args.push_back(f.Before.UTC());
  std::string sql = std::string("SELECT ") + kRunCols + " FROM state_runs" + Where(conds) +
                    orderByClause(f.SortColumn, f.SortDesc, "started_at") + limitOffsetClause(f.Limit, f.Offset);
  return ReadAll<StateRunRecord>(*db_, ctx, sql, args, "ListStateRuns",
                                 [this](const dbutil::Row& r) { return scanStateRun(r); }, " rows: %w");
}

Result<int64_t> SqlStore::DeleteStateRunsBefore(const Ctx& ctx, Time cutoff,
                                                const std::vector<StateRunStatus>& statuses) {
  if (statuses.empty()) return Error::New("state: DeleteStateRunsBefore: statuses must be non-empty");
  Args args{cutoff.UTC()};
  for (const auto& s : statuses) args.push_back(s);
  auto r = db_->Exec(ctx,
                     "DELETE FROM state_runs WHERE ended_at IS NOT NULL AND ended_at < ? AND status IN (" +
                         Placeholders(statuses.size(), false) + ")",
                     args);
  if (!r.ok()) return Errorf("state: DeleteStateRunsBefore: %w", r.error());
  return *r;
}

}  // namespace zeltra::state
