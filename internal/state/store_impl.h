// The one implementation of Store behind both engines; the few places where
// the engines differ branch on pg_.
#pragma once

#include <functional>
#include <set>

#include "internal/state/store.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::state {

using strutil::Join;

Error applySchema(const Ctx& ctx, dbutil::DB& db, const std::string& dialect);
Result<std::set<std::string>> sqliteColumns(const Ctx& ctx, dbutil::DB& db, const std::string& table);

// JSON codec of the store: compact, keys sorted, HTML characters escaped.
Result<std::string> marshalJSON(const value::Value& v);
value::Value ToValue(const std::optional<std::vector<std::string>>& l);
value::Value ToValue(const std::optional<StringMap>& m);
value::Value ToValue(const std::optional<value::Map>& m);

Error affectsRow(const Result<int64_t>& r);
Error translateSQLError(const Error& err);

// Row and statement helpers shared by the record files and the migrator.
inline dbutil::Value NullableString(const std::string& s) {
  if (s.empty()) return dbutil::Null{};
  return s;
}

// An optional instant: the zero time is stored as NULL.
inline dbutil::Value NullTime(Time t) {
  if (t.IsZero()) return dbutil::Null{};
  return t.UTC();
}

// Exit codes are kept only once a command has finished.
inline bool IsTerminalCommand(const std::string& s) {
  return s == "completed" || s == "failed" || s == "timeout" || s == "cancelled";
}

inline std::string Where(const std::vector<std::string>& conds) {
  return conds.empty() ? "" : " WHERE " + Join(conds, " AND ");
}

// List filters: an empty text or a zero instant leaves the column unfiltered.
inline void FilterEq(std::vector<std::string>* conds, dbutil::Args* args, const std::string& col,
                     const std::string& v) {
  if (v.empty()) return;
  conds->push_back(col + " = ?");
  args->push_back(v);
}

inline void FilterInclusiveRange(std::vector<std::string>* conds, dbutil::Args* args, const std::string& col,
                                 Time since, Time until) {
  if (!since.IsZero()) {
    conds->push_back(col + " >= ?");
    args->push_back(since.UTC());
  }
  if (!until.IsZero()) {
    conds->push_back(col + " <= ?");
    args->push_back(until.UTC());
  }
}

// Reads every row with `scan`; the messages are the list operation's.
template <class T, class F>
Result<std::vector<T>> ReadAll(dbutil::Querier& q, const Ctx& ctx, const std::string& sql, const dbutil::Args& args,
                               const std::string& op, F scan, const char* iterWord = " iterate: %w") {
  auto rows = q.Query(ctx, sql, args);
  if (!rows.ok()) return textfmt::Errorf("state: %s: %w", op, rows.error());
  std::vector<T> out;
  while ((*rows)->Next()) {
    auto rec = scan(**rows);
    if (!rec.ok()) return textfmt::Errorf("state: %s scan: %w", op, rec.error());
    out.push_back(std::move(*rec));
  }
  if (Error err = (*rows)->Err()) return textfmt::Errorf(std::string("state: %s") + iterWord, op, err);
  return out;
}

template <class T, class F>
Result<T> ReadOne(dbutil::Querier& q, const Ctx& ctx, const std::string& sql, const dbutil::Args& args, F scan) {
  auto row = dbutil::QueryRow(q, ctx, sql, args);
  if (!row.ok()) return translateSQLError(row.error());
  return scan(**row);
}

// An update or delete by key: a driver failure carries `op`, no row is ErrNotFound.
inline Error ExecByKey(dbutil::DB& db, const Ctx& ctx, const std::string& op, const std::string& sql,
                       const dbutil::Args& args) {
  auto r = db.Exec(ctx, sql, args);
  if (!r.ok()) return textfmt::Errorf("state: %s: %w", op, r.error());
  return affectsRow(r);
}

class SqlStore : public Store {
 public:
  SqlStore(std::shared_ptr<dbutil::DB> db, Config cfg, bool pg) : db_(std::move(db)), cfg_(std::move(cfg)), pg_(pg) {}
  ~SqlStore() override { (void)Close(); }

  Error Close() override;
  Error Ping(const Ctx& ctx) override;
  dbutil::DB* db() override { return db_.get(); }
  bool postgres() const override { return pg_; }

  Error CreateAgent(const Ctx& ctx, const AgentRecord* rec) override;
  Result<AgentRecord> GetAgent(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<AgentRecord>> ListAgents(const Ctx& ctx, const AgentFilter& f) override;
  Error UpdateAgent(const Ctx& ctx, const AgentRecord* rec) override;
  Error UpdateAgentHeartbeat(const Ctx& ctx, const std::string& id, Time t) override;
  Error UpdateAgentStatus(const Ctx& ctx, const std::string& id, const AgentStatus& status) override;
  Error DeleteAgent(const Ctx& ctx, const std::string& id) override;

  Error CreateAPIKey(const Ctx& ctx, const APIKeyRecord* rec) override;
  Result<APIKeyRecord> GetAPIKey(const Ctx& ctx, const std::string& id) override;
  Result<APIKeyRecord> GetAPIKeyByHash(const Ctx& ctx, const std::string& hash) override;
  Result<std::vector<APIKeyRecord>> ListAPIKeys(const Ctx& ctx, const APIKeyFilter& f) override;
  Error UpdateAPIKeyLastUsed(const Ctx& ctx, const std::string& id, Time t) override;
  Error DeleteAPIKey(const Ctx& ctx, const std::string& id) override;

  Error CreateCommand(const Ctx& ctx, const CommandRecord* rec) override;
  Result<CommandRecord> GetCommand(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<CommandRecord>> ListCommands(const Ctx& ctx, const CommandFilter& f) override;
  Error UpdateCommandResult(const Ctx& ctx, const std::string& id, const CommandResult& r) override;
  Result<int64_t> DeleteCommandsBefore(const Ctx& ctx, Time cutoff, const std::vector<CommandStatus>& statuses) override;

  Error CreateBatchJob(const Ctx& ctx, const BatchJobRecord* rec) override;
  Result<BatchJobRecord> GetBatchJob(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<BatchJobRecord>> ListBatchJobs(const Ctx& ctx, const BatchJobFilter& f) override;
  Error UpdateBatchJobCounts(const Ctx& ctx, const std::string& id, int64_t completed, int64_t successful,
                             int64_t failed) override;
  Error MarkBatchJobRunning(const Ctx& ctx, const std::string& id, Time startedAt) override;
  Error FinalizeBatchJob(const Ctx& ctx, const std::string& id, const BatchJobStatus& status, Time completedAt) override;
  Error CreateBatchAgentResult(const Ctx& ctx, const BatchAgentResultRecord* rec) override;
  Result<BatchAgentResultRecord> GetBatchAgentResult(const Ctx& ctx, const std::string& jobID,
                                                     const std::string& agentID) override;
  Result<std::vector<BatchAgentResultRecord>> ListBatchAgentResults(const Ctx& ctx, const std::string& jobID) override;

  Error CreateAuditEntry(const Ctx& ctx, const AuditEntryStoreRecord* rec) override;
  Error CreateAuditEntriesBatch(const Ctx& ctx, const std::vector<const AuditEntryStoreRecord*>& recs) override;
  Result<AuditEntryStoreRecord> GetAuditEntry(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<AuditEntryStoreRecord>> ListAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) override;
  Result<int64_t> CountAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) override;
  Result<AuditEntrySummaryRecord> SummarizeAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) override;
  Error DeleteAuditEntry(const Ctx& ctx, const std::string& id) override;
  std::pair<int64_t, Error> ApplyAuditRetention(const Ctx& ctx, const AuditRetentionPolicy& p) override;

  Error CreateJoinToken(const Ctx& ctx, const JoinTokenRecord* rec) override;
  Result<JoinTokenRecord> GetJoinToken(const Ctx& ctx, const std::string& id) override;
  Result<JoinTokenRecord> LookupJoinTokenByPrefix(const Ctx& ctx, const std::string& prefix) override;
  Result<std::vector<JoinTokenRecord>> ListJoinTokens(const Ctx& ctx, const JoinTokenFilter& f) override;
  Error MarkJoinTokenUsed(const Ctx& ctx, const std::string& id, Time usedAt) override;
  Error DeleteJoinToken(const Ctx& ctx, const std::string& id) override;
  Result<int64_t> DeleteExpiredJoinTokens(const Ctx& ctx, Time now) override;

  Error CreateEvent(const Ctx& ctx, const EventStoreRecord* rec) override;
  Error CreateEventsBatch(const Ctx& ctx, const std::vector<const EventStoreRecord*>& recs) override;
  Result<EventStoreRecord> GetEvent(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<EventStoreRecord>> ListEvents(const Ctx& ctx, const EventFilter& f) override;
  Result<int64_t> CountEvents(const Ctx& ctx, const EventFilter& f) override;
  Error DeleteEvent(const Ctx& ctx, const std::string& id) override;
  std::pair<int64_t, Error> ApplyEventsRetention(const Ctx& ctx,
                                                 const std::vector<EventsRetentionPolicy>& policies) override;

  Error CreateLease(const Ctx& ctx, const LeaseStoreRecord* rec) override;
  Result<LeaseStoreRecord> GetLease(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<LeaseStoreRecord>> ListLeases(const Ctx& ctx, const LeaseFilter& f) override;
  Error UpdateLease(const Ctx& ctx, const LeaseStoreRecord* rec) override;
  Error DeleteLease(const Ctx& ctx, const std::string& id) override;
  Result<int64_t> DeleteExpiredLeases(const Ctx& ctx, Time cutoff) override;

  Error AddStateRunResult(const Ctx& ctx, const std::string& runID, const StateRunResultRecord* rec) override;
  Error CreateStateRun(const Ctx& ctx, const StateRunRecord* rec) override;
  Result<int64_t> DeleteStateRunsBefore(const Ctx& ctx, Time cutoff,
                                        const std::vector<StateRunStatus>& statuses) override;
  Error FinalizeStateRun(const Ctx& ctx, const std::string& runID, const StateRunEnd& end) override;
  Result<StateRunWithResults> GetStateRun(const Ctx& ctx, const std::string& runID) override;
  Result<std::vector<StateRunRecord>> ListStateRuns(const Ctx& ctx, const StateRunFilter& filter) override;

  // Row readers, shared by Get and List and by the migrator.
  Result<AgentRecord> scanAgent(const dbutil::Row& r) const;
  Result<APIKeyRecord> scanAPIKey(const dbutil::Row& r) const;
  Result<CommandRecord> scanCommand(const dbutil::Row& r) const;
  Result<BatchJobRecord> scanBatchJob(const dbutil::Row& r) const;
  Result<BatchAgentResultRecord> scanBatchAgentResult(const dbutil::Row& r) const;
  Result<AuditEntryStoreRecord> scanAuditEntry(const dbutil::Row& r) const;
  Result<JoinTokenRecord> scanJoinToken(const dbutil::Row& r) const;
  Result<EventStoreRecord> scanEvent(const dbutil::Row& r) const;
  Result<LeaseStoreRecord> scanLease(const dbutil::Row& r) const;
  Result<StateRunRecord> scanStateRun(const dbutil::Row& r) const;
  Result<StateRunResultRecord> scanStateRunResult(const dbutil::Row& r) const;

 protected:
  // A required instant column: the driver's instant, or the SQLite text parsed.
  Result<Time> ReqTime(const dbutil::Row& r, int c) const;
  Result<Time> OptTime(const dbutil::Row& r, int c) const;
  dbutil::Value TimeArg(Time t) const { return t.UTC(); }
  Result<dbutil::Json> MetaArg(const std::optional<StringMap>& m, bool pgAbsentAsEmpty) const;
  // Inserts n rows: one multi-row statement on PostgreSQL, one statement per
  // row inside a transaction on SQLite. `argsOf(i)` gives row i's values (its
  // error is returned as is); `op` names the operation in the messages.
  Error insertBatch(const Ctx& ctx, const std::string& op, const std::string& head, size_t cols, size_t n,
                    const std::function<Result<dbutil::Args>(size_t)>& argsOf);

  std::shared_ptr<dbutil::DB> db_;
  Config cfg_;
  bool pg_;
};

}  // namespace zeltra::state

namespace zeltra::state {
// Select lists of the tables the migrator copies, in each reader's order.
extern const char* const kAgentCols;
extern const char* const kAPIKeyCols;
extern const char* const kCommandCols;
extern const char* const kBatchJobCols;
extern const char* const kBatchResultCols;
}  // namespace zeltra::state
