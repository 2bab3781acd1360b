// Audit entries, join tokens, events, secret leases and state runs.
#include "internal/state/store_impl.h"

namespace zeltra::state {

using dbutil::Args;
using textfmt::Errorf;

// --- audit entries -------------------------------------------------------------

const Entity<AuditEntryStoreRecord>& AuditEntries() {
  using R = AuditEntryStoreRecord;
  // Built once, on the first call, and shared by the audit methods after that. The "user" column
  // carries its SQL quotes here because USER is a reserved word in Postgres; AuditConditions has
  // to spell it the same way. No sortable list is given, since audit listings take their order
  // from KeysetOrder.
  static const Entity<R> e({
      .table = "audit_entries",
      .scanName = "scan audit_entries",
      .columns = {col::Text("id", &R::ID), col::Time("timestamp", &R::Timestamp), col::Text("policy_id", &R::PolicyID),
                  col::Text("policy_name", &R::PolicyName), col::Text("policy_type", &R::PolicyType),
                  col::Text("resource_type", &R::ResourceType), col::Bool("allowed", &R::Allowed),
                  col::Int("duration_ns", &R::DurationNS), col::JsonText("violations", &R::Violations, "[]"),
                  col::Text("enforcement_mode", &R::EnforcementMode), col::Text("severity", &R::Severity),
                  col::Text("\"user\"", &R::User), col::Text("action", &R::Action),
                  col::Object("metadata", &R::Metadata)},
      .translateDuplicates = true,
  });
  return e;
}

namespace {

// Stops at the first missing field. The NOT NULL columns in the schema would still accept an empty
// string, so the check for empty text has to happen here. Policy and resource fields, user,
// violations and metadata may be left unset.
Error validateAuditEntryForCreate(const AuditEntryStoreRecord* r) {
  if (!r) return Error::New("state: CreateAuditEntry: nil record");
  if (r->ID.empty()) return Error::New("state: CreateAuditEntry: ID is required");
  if (r->Timestamp.IsZero()) return Error::New("state: CreateAuditEntry: Timestamp is required");
  if (r->Action.empty()) return Error::New("state: CreateAuditEntry: Action is required");
  if (r->Severity.empty()) return Error::New("state: CreateAuditEntry: Severity is required");
  if (r->EnforcementMode.empty()) return Error::New("state: CreateAuditEntry: EnforcementMode is required");
  return {};
}

// Listing, counting and summarising build their WHERE clause here, so a filter added to this chain
// reaches the three of them together. A filter that sets nothing can give an empty clause, which
// SummarizeAuditEntries has to allow for.
Where AuditConditions(const AuditEntryFilter& f, bool pg) {
  Where w(pg);
  w.Eq("policy_id", f.PolicyID)
      .Eq("\"user\"", f.User)
      .Eq("resource_type", f.ResourceType)
      .Eq("action", f.Action)
      .In("severity", f.Severities)
      .Flag("allowed", f.Allowed)
      .HalfOpen("timestamp", f.Since, f.Until)
      .Cursor(f.Cursor, f.Descending);
  return w;
}

// Counting and summarising look at the whole filtered set, not one page.
AuditEntryFilter WholeSet(AuditEntryFilter f) {
  // A cursor left in place would limit the count to rows beyond one page boundary. AuditConditions
  // reads Descending only along with the cursor and does not read Limit at all. The filter was
  // passed by value, so the caller's copy keeps its page settings.
  f.Cursor.clear();
  f.Limit = 0;
  f.Descending = false;
  return f;
}

}  // namespace

Error SqlStore::CreateAuditEntry(const Ctx& ctx, const AuditEntryStoreRecord* rec) {
  // Has to come before the next line, which dereferences rec; a null record is turned into an
  // error here.
  ZELTRA_TRY(validateAuditEntryForCreate(rec));
  return AuditEntries().Create(*db_, ctx, "CreateAuditEntry", *rec, pg_);
}

Error SqlStore::CreateAuditEntriesBatch(const Ctx& ctx, const std::vector<const AuditEntryStoreRecord*>& recs) {
  // An empty batch succeeds without touching the database.
  if (recs.empty()) return {};
  // The whole batch is checked before the insert starts, so one bad record means nothing is
  // written. It also rules out null pointers before the vector is handed on.
  for (size_t i = 0; i < recs.size(); ++i) {
    // The index counts from zero and the inner message keeps its own prefix: a second record
    // without an action gives "state: CreateAuditEntriesBatch [1]: state: CreateAuditEntry: Action
    // is required".
    if (Error e = validateAuditEntryForCreate(recs[i])) return Errorf("state: CreateAuditEntriesBatch [%d]: %w", i, e);
  }
  return AuditEntries().CreateBatch(*db_, ctx, "CreateAuditEntriesBatch", recs, pg_);
}

Result<AuditEntryStoreRecord> SqlStore::GetAuditEntry(const Ctx& ctx, const std::string& id) {
  return AuditEntries().Get(*db_, ctx, {id}, pg_);
}

Result<std::vector<AuditEntryStoreRecord>> SqlStore::ListAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) {
  // The same Descending value goes into the cursor condition and into the sort order. If the two
  // disagreed, following a cursor would repeat or skip rows.
  return AuditEntries().List(*db_, ctx, "ListAuditEntries", AuditConditions(f, pg_),
                             AuditEntries().KeysetOrder(f.Descending, f.Limit));
}

Result<int64_t> SqlStore::CountAuditEntries(const Ctx& ctx, const AuditEntryFilter& filter) {
  Where w = AuditConditions(WholeSet(filter), pg_);
  // The SQL text and the arguments come from the same Where, so placeholders and values stay in
  // step.
  auto row = dbutil::QueryRow(*db_, ctx, "SELECT COUNT(*) FROM audit_entries" + w.Sql(), w.Args());
  if (!row.ok()) return Errorf("state: CountAuditEntries: %w", row.error());
  return (*row)->Int(0);
}

Result<AuditEntrySummaryRecord> SqlStore::SummarizeAuditEntries(const Ctx& ctx, const AuditEntryFilter& filter) {
  Where where = AuditConditions(WholeSet(filter), pg_);
  const Args& args = where.Args();
  std::string w = where.Sql();
  // Postgres has a real BOOLEAN column and rejects a comparison with an integer, while SQLite
  // stores the flag as INTEGER. Neither form uses a placeholder, so both can be spliced in without
  // changing the argument list.
  std::string allowed = pg_ ? "allowed" : "allowed = 1";
  std::string denied = pg_ ? "NOT allowed" : "allowed = 0";
  AuditEntrySummaryRecord out;
  {
    // One pass over the table gives the totals and the time range. SUM over no rows is NULL, hence
    // COALESCE; COUNT gives 0 by itself. The enclosing braces end the life of this row before the
    // grouped queries start.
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
    // MIN and MAX are NULL when no entry matched, and the range then keeps its default value.
    if (!r.IsNull(3)) {
      auto t = ReadTime(r, 3, pg_);
      if (!t.ok()) return Errorf("state: SummarizeAuditEntries min ts: %w", t.error());
      out.RangeStart = *t;
    }
    if (!r.IsNull(4)) {
      auto t = ReadTime(r, 4, pg_);
      if (!t.ok()) return Errorf("state: SummarizeAuditEntries max ts: %w", t.error());
      out.RangeEnd = *t;
    }
  }
  // With no matching entries there is nothing to group, so the two further queries are skipped and
  // a default record is returned.
  if (out.TotalEvaluations == 0) return AuditEntrySummaryRecord{};
  // The clause from Where already begins with its own WHERE, so the denied test is either joined
  // with AND or has to bring the keyword itself. On SQLite an empty filter gives " WHERE allowed =
  // 0".
  std::string d = w.empty() ? " WHERE " + denied : w + " AND " + denied;
  // Counts denied entries per value of col. The column name is spliced into the SQL, so it must be
  // a fixed name as in the two calls below. The arguments can be reused because the denied test
  // adds no placeholder.
  auto group = [&](const std::string& col, std::map<std::string, int64_t>* m) -> Error {
    auto rows = db_->Query(ctx, "SELECT " + col + ", COUNT(*) FROM audit_entries" + d + " GROUP BY " + col, args);
    if (!rows.ok()) return rows.error();
    while ((*rows)->Next()) (*m)[(*rows)->Text(0)] = (*rows)->Int(1);
    // Next also returns false when reading fails, so the error has to be asked for after the loop;
    // otherwise a partly filled map would pass for a full one.
    return (*rows)->Err();
  };
  // Counts entries, not the items inside their violations JSON: with 10 entries of which 3 were
  // denied, the values in this map add up to 3, provided the table did not change in between.
  // Entries without a policy are counted under the empty key.
  if (Error e = group("policy_id", &out.ViolationsByPolicy)) {
    return Errorf("state: SummarizeAuditEntries by policy: %w", e);
  }
  if (Error e = group("severity", &out.ViolationsBySeverity)) {
    return Errorf("state: SummarizeAuditEntries by severity: %w", e);
  }
  return out;
}

Error SqlStore::DeleteAuditEntry(const Ctx& ctx, const std::string& id) {
  return AuditEntries().DeleteRow(*db_, ctx, "DeleteAuditEntry", {id});
}

// Applies the age rule first and the count rule to what is left. The number of deleted rows is
// returned beside the error, because the first rule may have removed rows before the second one
// fails. A limit of zero or below switches its rule off.
std::pair<int64_t, Error> SqlStore::ApplyAuditRetention(const Ctx& ctx, const AuditRetentionPolicy& p) {
  if (p.MaxAge.count() <= 0 && p.MaxCount <= 0) return {0, {}};
  // Ranked from least to most severe; the search below depends on this order.
  static const std::vector<std::string> order = {"low", "medium", "high", "critical"};
  std::vector<std::string> protectedNames;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == p.MinSeverity) {
      // Protects the named severity and those ranked above it: "high" gives high and critical, and
      // "low" gives the full list. A name that is not in the list leaves protectedNames empty, so
      // neither rule exempts anything.
      protectedNames.assign(order.begin() + static_cast<long>(i), order.end());
      break;
    }
  }
  // For "high" this becomes an AND severity NOT IN clause with two placeholders. Both DELETE
  // statements append it last, which is why the severity names are pushed after the first argument
  // in each case.
  std::string notIn;
  if (!protectedNames.empty())
    notIn = " AND severity NOT IN (" + Placeholders(protectedNames.size(), pg_ ? ", " : ",") + ")";
  Time cutoff = Time::Now().UTC().Add(-p.MaxAge);
  int64_t total = 0;
  if (p.MaxAge.count() > 0) {
    Args args{cutoff};
    for (const auto& n : protectedNames) args.push_back(n);
    auto r = db_->Exec(ctx, "DELETE FROM audit_entries WHERE timestamp < ?" + notIn, args);
    // Zero is accurate here, as no earlier statement has deleted anything.
    if (!r.ok()) return {0, Errorf("state: ApplyAuditRetention max-age: %w", r.error())};
    total += *r;
  }
  if (p.MaxCount > 0) {
    Args args{p.MaxCount};
    for (const auto& n : protectedNames) args.push_back(n);
    // Keeps the MaxCount highest ids, so id order, not the timestamp, decides what counts as
    // newest. Protected rows take up places in that set and also survive outside it. With ids 1 to
    // 5, MaxCount 2 and id 1 protected, 5 and 4 are kept, 2 and 3 are deleted, and 1 stays,
    // leaving three rows.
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

const Entity<JoinTokenRecord>& JoinTokens() {
  using R = JoinTokenRecord;
  // The sortable list holds the column names meant for ORDER BY, where a name cannot be passed as
  // a bound argument. used_at is an optional time because its column is NULL until the first use.
  static const Entity<R> e({
      .table = "join_tokens",
      .scanName = "scan join_token",
      .columns = {col::Text("id", &R::ID), col::Bytes("hash", &R::Hash), col::Bytes("salt", &R::Salt),
                  col::Text("prefix", &R::Prefix), col::Text("agent_id", &R::AgentID), col::Nanos("ttl_ns", &R::TTL),
                  col::Time("created_at", &R::CreatedAt), col::Time("expires_at", &R::ExpiresAt),
                  col::OptTime("used_at", &R::UsedAt), col::Int("max_uses", &R::MaxUses),
                  col::Int("used_count", &R::UsedCount),
                  col::Object("metadata", &R::Metadata, col::Absent::NullOnPostgres)},
      .sortable = {"id", "prefix", "agent_id", "created_at", "expires_at", "used_at"},
      .defaultSort = "created_at",
      .translateDuplicates = true,
  });
  return e;
}

namespace {
// An empty agent ID is accepted and matches the column's default of an empty string.
Error validateJoinTokenForCreate(const JoinTokenRecord* r) {
  if (!r) return Error::New("state: CreateJoinToken: nil record");
  if (r->ID.empty()) return Error::New("state: CreateJoinToken: ID is required");
  if (r->Prefix.empty()) return Error::New("state: CreateJoinToken: Prefix is required");
  if (r->Hash.empty()) return Error::New("state: CreateJoinToken: Hash is required");
  if (r->Salt.empty()) return Error::New("state: CreateJoinToken: Salt is required");
  if (r->ExpiresAt.IsZero()) return Error::New("state: CreateJoinToken: ExpiresAt is required");
  // A token with MaxUses 0 could never be used: MarkJoinTokenUsed needs used_count < max_uses, and
  // 0 < 0 is false from the start.
  if (r->MaxUses <= 0) return Error::New("state: CreateJoinToken: MaxUses must be > 0");
  return {};
}
}  // namespace

Error SqlStore::CreateJoinToken(const Ctx& ctx, const JoinTokenRecord* rec) {
  ZELTRA_TRY(validateJoinTokenForCreate(rec));
  return JoinTokens().Create(*db_, ctx, "CreateJoinToken", *rec, pg_);
}

Result<JoinTokenRecord> SqlStore::GetJoinToken(const Ctx& ctx, const std::string& id) {
  return JoinTokens().Get(*db_, ctx, {id}, pg_);
}

Result<JoinTokenRecord> SqlStore::LookupJoinTokenByPrefix(const Ctx& ctx, const std::string& prefix) {
  // The schema declares prefix UNIQUE, so at most one row can match. The record comes back with
  // its hash and salt; comparing a presented secret with them is left to the caller.
  return JoinTokens().Find(*db_, ctx, Where(pg_).Key("prefix", prefix));
}

Result<std::vector<JoinTokenRecord>> SqlStore::ListJoinTokens(const Ctx& ctx, const JoinTokenFilter& f) {
  // A sort request that OrderBy turns down ends the call here, before any query is run.
  ZELTRA_ASSIGN_OR_RETURN(auto order, JoinTokens().OrderBy(f.SortColumn, f.SortDesc));
  Where w(pg_);
  // Unused means that uses are left, not that the token was never used: with max_uses 3, a
  // used_count of 2 is still listed and 3 is not. MarkJoinTokenUsed applies the same test.
  w.Eq("agent_id", f.AgentID).If(f.Unused, "used_count < max_uses").Compare("expires_at", ">", f.UnexpiredAt);
  return JoinTokens().List(*db_, ctx, "ListJoinTokens", w, order + limitOffsetClause(f.Limit, f.Offset));
}

Error SqlStore::MarkJoinTokenUsed(const Ctx& ctx, const std::string& id, Time usedAt) {
  // Test and increment sit in one UPDATE, so two callers racing for the last use cannot both get
  // it; splitting this into a read and a write would lose that. A used-up token and an unknown id
  // look alike, as no row changes in either case. used_at is overwritten and so holds the latest
  // recorded use.
  return ExecByKey(*db_, ctx, "MarkJoinTokenUsed",
                   "UPDATE join_tokens SET used_count = used_count + 1, used_at = ? WHERE id = ? AND used_count < max_uses",
                   {NullTime(usedAt), id});
}

Error SqlStore::DeleteJoinToken(const Ctx& ctx, const std::string& id) {
  return JoinTokens().DeleteRow(*db_, ctx, "DeleteJoinToken", {id});
}

Result<int64_t> SqlStore::DeleteExpiredJoinTokens(const Ctx& ctx, Time now) {
  // A token that expires exactly at now is deleted, which fits the strict > test on expires_at in
  // ListJoinTokens. Use counts play no part.
  auto r = db_->Exec(ctx, "DELETE FROM join_tokens WHERE expires_at <= ?", {now.UTC()});
  if (!r.ok()) return Errorf("state: DeleteExpiredJoinTokens: %w", r.error());
  return *r;
}

// --- events ------------------------------------------------------------------

const Entity<EventStoreRecord>& Events() {
  using R = EventStoreRecord;
  // The record's EventTime is stored in a column called time, the name that conditions and
  // retention SQL must use. Like audit entries, events are listed in keyset order and need no
  // sortable list.
  static const Entity<R> e({
      .table = "events",
      .scanName = "scan event",
      .columns = {col::Text("id", &R::ID), col::Text("type", &R::Type), col::Text("source", &R::Source),
                  col::Time("time", &R::EventTime), col::Text("severity", &R::Severity),
                  col::Text("correlation_id", &R::CorrelationID), col::Object("tags", &R::Tags),
                  col::Object("data", &R::Data), col::Text("subject", &R::Subject)},
      .translateDuplicates = true,
  });
  return e;
}

namespace {

// Correlation ID, subject, tags and data are optional. The required texts are tested for emptiness
// because NOT NULL alone would let an empty string through.
Error validateEventForCreate(const EventStoreRecord* r) {
  if (!r) return Error::New("state: CreateEvent: nil record");
  if (r->ID.empty()) return Error::New("state: CreateEvent: ID is required");
  if (r->Type.empty()) return Error::New("state: CreateEvent: Type is required");
  if (r->Source.empty()) return Error::New("state: CreateEvent: Source is required");
  if (r->EventTime.IsZero()) return Error::New("state: CreateEvent: Time is required");
  if (r->Severity.empty()) return Error::New("state: CreateEvent: Severity is required");
  return {};
}

Where EventConditions(const EventFilter& f, bool pg) {
  Where w(pg);
  // Shared by ListEvents and CountEvents, so a count follows the same filter as the listing. Type
  // and TypePrefix both work on the type column, one as an exact match and one as a prefix.
  w.Eq("type", f.Type)
      .Prefix("type", f.TypePrefix)
      .Eq("source", f.Source)
      .In("severity", f.Severities)
      .Eq("correlation_id", f.CorrelationID)
      .HalfOpen("time", f.Since, f.Until)
      .Members("tags", f.Tags)
      .Cursor(f.Cursor, f.Descending);
  return w;
}

}  // namespace

Error SqlStore::CreateEvent(const Ctx& ctx, const EventStoreRecord* rec) {
  ZELTRA_TRY(validateEventForCreate(rec));
  return Events().Create(*db_, ctx, "CreateEvent", *rec, pg_);
}

Error SqlStore::CreateEventsBatch(const Ctx& ctx, const std::vector<const EventStoreRecord*>& recs) {
  if (recs.empty()) return {};
  // As with audit batches, each record is checked before the insert, so an invalid one stops the
  // batch with nothing written and its zero-based index in the message.
  for (size_t i = 0; i < recs.size(); ++i) {
    if (Error e = validateEventForCreate(recs[i])) return Errorf("state: CreateEventsBatch [%d]: %w", i, e);
  }
  return Events().CreateBatch(*db_, ctx, "CreateEventsBatch", recs, pg_);
}

Result<EventStoreRecord> SqlStore::GetEvent(const Ctx& ctx, const std::string& id) {
  return Events().Get(*db_, ctx, {id}, pg_);
}

Result<std::vector<EventStoreRecord>> SqlStore::ListEvents(const Ctx& ctx, const EventFilter& f) {
  // Descending must match the value EventConditions gave to the cursor, or paging breaks.
  return Events().List(*db_, ctx, "ListEvents", EventConditions(f, pg_), Events().KeysetOrder(f.Descending, f.Limit));
}

Result<int64_t> SqlStore::CountEvents(const Ctx& ctx, const EventFilter& filter) {
  // Works on a copy because the filter is const. Without its cursor the count covers the full
  // filtered set. Limit can stay as it is, since EventConditions does not read it.
  EventFilter f = filter;
  f.Cursor.clear();
  f.Descending = false;
  Where w = EventConditions(f, pg_);
  auto row = dbutil::QueryRow(*db_, ctx, "SELECT COUNT(*) FROM events" + w.Sql(), w.Args());
  if (!row.ok()) return Errorf("state: CountEvents: %w", row.error());
  return (*row)->Int(0);
}

Error SqlStore::DeleteEvent(const Ctx& ctx, const std::string& id) {
  return Events().DeleteRow(*db_, ctx, "DeleteEvent", {id});
}

// Runs the policies in the given order, each on the rows its predecessors left. The first failure
// ends the run: the remaining policies are not applied, and the rows deleted so far are reported
// with the error.
std::pair<int64_t, Error> SqlStore::ApplyEventsRetention(const Ctx& ctx,
                                                         const std::vector<EventsRetentionPolicy>& policies) {
  if (policies.empty()) return {0, {}};
  // Read once so that the policies measure age from the same moment, however long the deletes
  // take.
  Time now = Time::Now().UTC();
  int64_t total = 0;
  for (const auto& p : policies) {
    if (p.MaxAge.count() > 0) {
      std::string sql = "DELETE FROM events WHERE time < ?";
      Args args{now.Add(-p.MaxAge)};
      // The comma operator keeps both steps under the one if: the extra condition and its argument
      // are added together or not at all. An empty Type applies the age limit to events of any
      // type.
      if (!p.Type.empty()) sql += " AND type = ?", args.push_back(p.Type);
      auto r = db_->Exec(ctx, sql, args);
      if (!r.ok()) return {total, Errorf("state: ApplyEventsRetention max-age: %w", r.error())};
      total += *r;
    }
    if (p.MaxCount > 0) {
      // Only a starting value; one of the three branches below replaces it.
      Result<int64_t> r = int64_t{0};
      if (!p.Type.empty()) {
        if (pg_) {
          // The type test is needed twice. Without the outer one, events of other types would be
          // deleted; without the inner one, they would use up places in the LIMIT. Numbered
          // placeholders let $1 serve both spots, so two arguments are enough.
          r = db_->Exec(ctx,
                        "DELETE FROM events WHERE type = $1 AND id NOT IN (SELECT id FROM events WHERE type = $1 ORDER "
                        "BY id DESC LIMIT $2)",
                        {p.Type, p.MaxCount});
        } else {
          // Each plain ? takes its own argument, so the type is passed twice, ahead of the limit.
          r = db_->Exec(ctx,
                        "DELETE FROM events WHERE type = ? AND id NOT IN (SELECT id FROM events WHERE type = ? ORDER BY "
                        "id DESC LIMIT ?)",
                        {p.Type, p.Type, p.MaxCount});
        }
      } else {
        // With no type the limit covers the table as a whole: MaxCount 100 leaves at most 100
        // events across the types together, not 100 of each.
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

const Entity<LeaseStoreRecord>& Leases() {
  using R = LeaseStoreRecord;
  // last_renewed_at and revoked_at are optional times because a lease may never be renewed or
  // revoked. ListLeases relies on revoked_at being NULL for leases that are not revoked.
  static const Entity<R> e({
      .table = "secret_leases",
      .scanName = "scan lease",
      .columns = {col::Text("id", &R::ID), col::Text("backend", &R::Backend), col::Text("secret_path", &R::SecretPath),
                  col::Time("issued_at", &R::IssuedAt), col::Time("expires_at", &R::ExpiresAt),
                  col::Nanos("duration_ns", &R::LeaseDuration), col::Bool("renewable", &R::Renewable),
                  col::Nanos("max_ttl_ns", &R::MaxTTL), col::Text("state", &R::State),
                  col::Text("strategy", &R::Strategy), col::Text("issued_for", &R::IssuedFor),
                  col::OptTime("last_renewed_at", &R::LastRenewedAt), col::Int("renew_count", &R::RenewCount),
                  col::OptTime("revoked_at", &R::RevokedAt),
                  col::Object("metadata", &R::Metadata, col::Absent::NullOnPostgres)},
      .sortable = {"id", "backend", "secret_path", "state", "strategy", "issued_at", "expires_at", "last_renewed_at"},
      .defaultSort = "expires_at",
      .translateDuplicates = true,
  });
  return e;
}

namespace {
// State and strategy are only tested for being non-empty, not against a list of known values,
// although DeleteExpiredLeases gives the state "active" a special meaning.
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

Error SqlStore::CreateLease(const Ctx& ctx, const LeaseStoreRecord* rec) {
  ZELTRA_TRY(validateLeaseForCreate(rec));
  return Leases().Create(*db_, ctx, "CreateLease", *rec, pg_);
}

Result<LeaseStoreRecord> SqlStore::GetLease(const Ctx& ctx, const std::string& id) {
  return Leases().Get(*db_, ctx, {id}, pg_);
}

Result<std::vector<LeaseStoreRecord>> SqlStore::ListLeases(const Ctx& ctx, const LeaseFilter& f) {
  ZELTRA_ASSIGN_OR_RETURN(auto order, Leases().OrderBy(f.SortColumn, f.SortDesc));
  Where w(pg_);
  // Whether a lease counts as revoked is decided by revoked_at, not by its state text. Such leases
  // are left out unless IncludeRevoked is set.
  w.Eq("backend", f.Backend)
      .Eq("state", f.State)
      .Prefix("secret_path", f.PathPrefix)
      .If(!f.IncludeRevoked, "revoked_at IS NULL");
  return Leases().List(*db_, ctx, "ListLeases", w, order + limitOffsetClause(f.Limit, f.Offset));
}

Error SqlStore::UpdateLease(const Ctx& ctx, const LeaseStoreRecord* rec) {
  // A null record and an empty ID share one message; the null test comes first so that the ID can
  // be read.
  if (!rec || rec->ID.empty()) return Error::New("state: UpdateLease: ID is required");
  return Leases().UpdateRow(*db_, ctx, "UpdateLease", *rec, pg_);
}

Error SqlStore::DeleteLease(const Ctx& ctx, const std::string& id) {
  return Leases().DeleteRow(*db_, ctx, "DeleteLease", {id});
}

Result<int64_t> SqlStore::DeleteExpiredLeases(const Ctx& ctx, Time cutoff) {
  // Both conditions must hold. A lease still marked active stays even when it is past its expiry,
  // until something changes its state; one in another state goes as soon as expires_at is at or
  // before the cutoff.
  auto r = db_->Exec(ctx, "DELETE FROM secret_leases WHERE expires_at <= ? AND state != ?",
                     {cutoff.UTC(), std::string("active")});
  if (!r.ok()) return Errorf("state: DeleteExpiredLeases: %w", r.error());
  return *r;
}

// --- state runs ----------------------------------------------------------------

const Entity<StateRunRecord>& StateRuns() {
  using R = StateRunRecord;
  // ended_at is optional because a run is stored before it has finished; FinalizeStateRun fills it
  // in later. The counters and the status are rewritten at that point too.
  static const Entity<R> e({
      .table = "state_runs",
      .columns = {col::Text("id", &R::ID), col::Text("mode", &R::Mode), col::Text("source", &R::Source),
                  col::Text("cluster_id", &R::ClusterID), col::Text("agent_id", &R::AgentID),
                  col::Time("started_at", &R::StartedAt), col::OptTime("ended_at", &R::EndedAt),
                  col::Text("status", &R::Status), col::Text("error_message", &R::ErrorMessage),
                  col::Int("total_count", &R::Total), col::Int("changed_count", &R::Changed),
                  col::Int("unchanged_count", &R::Unchanged), col::Int("failed_count", &R::Failed),
                  col::Int("skipped_count", &R::Skipped), col::Int("drifted_count", &R::Drifted),
                  col::JsonText("declarations_json", &R::DeclarationsJSON, "[]")},
      .sortable = {"id", "mode", "status", "agent_id", "started_at", "ended_at"},
      .defaultSort = "started_at",
  });
  return e;
}

const Entity<StateRunResultRecord>& StateRunResults() {
  using R = StateRunResultRecord;
  // The key is the pair of run and declaration, matching the table's primary key, so a declaration
  // has at most one result per run. The three TriState fields go with nullable boolean columns,
  // where NULL is distinct from false.
  static const Entity<R> e({
      .table = "state_run_results",
      .columns = {col::Text("run_id", &R::RunID), col::Text("decl_id", &R::DeclID), col::Text("module", &R::Module),
                  col::Text("outcome", &R::Outcome), col::TriState("check_matches", &R::CheckMatches),
                  col::Text("check_diff", &R::CheckDiff), col::TriState("apply_changed", &R::ApplyChanged),
                  col::Text("apply_diff", &R::ApplyDiff), col::Text("apply_comment", &R::ApplyComment),
                  col::TriState("test_result", &R::TestResult), col::Text("error_message", &R::ErrorMessage),
                  col::Time("started_at", &R::StartedAt), col::Int("duration_ms", &R::DurationMS)},
      .key = {"run_id", "decl_id"},
  });
  return e;
}

Error SqlStore::CreateStateRun(const Ctx& ctx, const StateRunRecord* rec) {
  if (!rec) return Error::New("state: CreateStateRun: nil record");
  if (rec->ID.empty()) return Error::New("state: CreateStateRun: empty ID");
  return StateRuns().Create(*db_, ctx, "CreateStateRun", *rec, pg_);
}

Error SqlStore::FinalizeStateRun(const Ctx& ctx, const std::string& runID, const StateRunEnd& e) {
  // The counts replace the stored ones and are not added to them, so the caller passes final
  // totals. The arguments follow the order of the placeholders, with runID last for the WHERE
  // clause.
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
  // The record is const, so a copy takes the run ID. The runID argument wins over whatever RunID
  // the caller's record holds.
  StateRunResultRecord r = *rec;
  r.RunID = runID;
  return StateRunResults().Create(*db_, ctx, "AddStateRunResult", r, pg_);
}

Result<StateRunWithResults> SqlStore::GetStateRun(const Ctx& ctx, const std::string& runID) {
  StateRunWithResults out;
  // If the run cannot be fetched, the call ends here and its results are not queried.
  ZELTRA_ASSIGN_OR_RETURN(out.Run, StateRuns().Get(*db_, ctx, {runID}, pg_));
  // Results come back in the order they started; decl_id breaks ties so that equal start times
  // still give a repeatable order. A run without results gives an empty list, not an error.
  auto rows =
      db_->Query(ctx, StateRunResults().Select() + " WHERE run_id = ? ORDER BY started_at ASC, decl_id ASC", {runID});
  if (!rows.ok()) return Errorf("state: GetStateRun results: %w", rows.error());
  while ((*rows)->Next()) {
    auto rec = StateRunResults().Scan(**rows, pg_);
    if (!rec.ok()) return Errorf("state: GetStateRun scan result: %w", rec.error());
    out.Results.push_back(std::move(*rec));
  }
  // Separates a normal end of rows from a read that broke off, which would otherwise return a
  // shortened result list.
  if (Error e = (*rows)->Err()) return Errorf("state: GetStateRun rows: %w", e);
  return out;
}

Result<std::vector<StateRunRecord>> SqlStore::ListStateRuns(const Ctx& ctx, const StateRunFilter& f) {
  ZELTRA_ASSIGN_OR_RETURN(auto order, StateRuns().OrderBy(f.SortColumn, f.SortDesc));
  Where w(pg_);
  w.Eq("agent_id", f.AgentID).Eq("mode", f.Mode).Eq("status", f.Status).HalfOpen("started_at", f.After, f.Before);
  return StateRuns().List(*db_, ctx, "ListStateRuns", w, order + limitOffsetClause(f.Limit, f.Offset), " rows: %w");
}

Result<int64_t> SqlStore::DeleteStateRunsBefore(const Ctx& ctx, Time cutoff,
                                                const std::vector<StateRunStatus>& statuses) {
  // An empty list is refused because it would produce IN (), which Postgres does not accept as
  // SQL.
  if (statuses.empty()) return Error::New("state: DeleteStateRunsBefore: statuses must be non-empty");
  // The cutoff goes first because its placeholder stands before the status list.
  Args args{cutoff.UTC()};
  for (const auto& s : statuses) args.push_back(s);
  // Unfinished runs are kept, and so is a run that ended exactly at the cutoff. Result rows are
  // left to the ON DELETE CASCADE on state_run_results, which SQLite carries out only while
  // foreign key enforcement is on for the connection.
  auto r = db_->Exec(ctx,
                     "DELETE FROM state_runs WHERE ended_at IS NOT NULL AND ended_at < ? AND status IN (" +
                         Placeholders(statuses.size(), ",") + ")",
                     args);
  if (!r.ok()) return Errorf("state: DeleteStateRunsBefore: %w", r.error());
  return *r;
}

}  // namespace zeltra::state
