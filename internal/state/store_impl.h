// The one implementation of Store behind both engines; the few places where
// the engines differ branch on pg_.
#pragma once

#include <functional>
#include <set>

#include "internal/state/entity.h"
#include "internal/state/store.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::state {

using strutil::Join;

// Works on a bare DB, so it can run before any SqlStore exists; the dialect comes in as text
// because there is no pg_ to consult at that point. A database that already holds the schema has
// to be accepted too, since a store can be reopened on it.
Error applySchema(const Ctx& ctx, dbutil::DB& db, const std::string& dialect);
// Returns the names as a set, so callers can test for a column but learn nothing of the column
// order.
Result<std::set<std::string>> sqliteColumns(const Ctx& ctx, dbutil::DB& db, const std::string& table);

// Exit codes are kept only once a command has finished.
inline bool IsTerminalCommand(const std::string& s) {
  // The match is exact and case-sensitive, so "running", "queued" or an empty status counts as
  // unfinished. A command stored as "running" with exit code 3 reads back 0, while "failed" with 3
  // keeps its 3. The list is for commands: the batch job status "partial" ends a job but gives
  // false here.
  return s == "completed" || s == "failed" || s == "timeout" || s == "cancelled";
}

// The store's record kinds, declared once each (entity.h).
const Entity<AgentRecord>& Agents();
const Entity<APIKeyRecord>& APIKeys();
const Entity<CommandRecord>& Commands();
const Entity<BatchJobRecord>& BatchJobs();
const Entity<BatchAgentResultRecord>& BatchAgentResults();
const Entity<AuditEntryStoreRecord>& AuditEntries();
const Entity<JoinTokenRecord>& JoinTokens();
const Entity<EventStoreRecord>& Events();
const Entity<LeaseStoreRecord>& Leases();
const Entity<StateRunRecord>& StateRuns();
const Entity<StateRunResultRecord>& StateRunResults();

// Methods answer in three shapes: a plain Error, a Result holding a value or an error, and, for
// the retention calls, a count next to an error. The object keeps no records of its own; its state
// is the shared database handle, the configuration and the engine flag, so a change made through
// one method is seen by the next through the database.
class SqlStore : public Store {
 public:
  // Opens and checks nothing. The caller must pass a pg that fits the engine behind db, because
  // the flag is not derived from cfg here.
  SqlStore(std::shared_ptr<dbutil::DB> db, Config cfg, bool pg) : db_(std::move(db)), cfg_(std::move(cfg)), pg_(pg) {}
  // Also runs after an explicit Close, so Close has to bear a second call. A destructor cannot
  // return the error, hence the cast; callers who need the result call Close themselves first.
  ~SqlStore() override { (void)Close(); }

  Error Close() override;
  Error Ping(const Ctx& ctx) override;
  // The pointer is borrowed from db_ and must not be deleted, nor kept beyond the last shared
  // owner of the handle.
  dbutil::DB* db() override { return db_.get(); }
  bool postgres() const override { return pg_; }

  Error CreateAgent(const Ctx& ctx, const AgentRecord* rec) override;
  Result<AgentRecord> GetAgent(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<AgentRecord>> ListAgents(const Ctx& ctx, const AgentFilter& f) override;
  Error UpdateAgent(const Ctx& ctx, const AgentRecord* rec) override;
  // A zero t clears the stored heartbeat rather than being ignored, and an unknown id gives
  // ErrNotFound.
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
  // Refuses an empty status list and a zero cutoff, so a call with forgotten arguments cannot be
  // read as "delete everything". The cutoff itself is exclusive.
  Result<int64_t> DeleteCommandsBefore(const Ctx& ctx, Time cutoff, const std::vector<CommandStatus>& statuses) override;

  Error CreateBatchJob(const Ctx& ctx, const BatchJobRecord* rec) override;
  Result<BatchJobRecord> GetBatchJob(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<BatchJobRecord>> ListBatchJobs(const Ctx& ctx, const BatchJobFilter& f) override;
  Error UpdateBatchJobCounts(const Ctx& ctx, const std::string& id, int64_t completed, int64_t successful,
                             int64_t failed) override;
  Error MarkBatchJobRunning(const Ctx& ctx, const std::string& id, Time startedAt) override;
  // Takes terminal statuses, "partial" among them, and refuses others such as "running" with an
  // error.
  Error FinalizeBatchJob(const Ctx& ctx, const std::string& id, const BatchJobStatus& status, Time completedAt) override;
  Error CreateBatchAgentResult(const Ctx& ctx, const BatchAgentResultRecord* rec) override;
  Result<BatchAgentResultRecord> GetBatchAgentResult(const Ctx& ctx, const std::string& jobID,
                                                     const std::string& agentID) override;
  Result<std::vector<BatchAgentResultRecord>> ListBatchAgentResults(const Ctx& ctx, const std::string& jobID) override;

  Error CreateAuditEntry(const Ctx& ctx, const AuditEntryStoreRecord* rec) override;
  // The batch is stored whole or not at all. The pointed-to records stay the caller's and must
  // live until the call returns.
  Error CreateAuditEntriesBatch(const Ctx& ctx, const std::vector<const AuditEntryStoreRecord*>& recs) override;
  Result<AuditEntryStoreRecord> GetAuditEntry(const Ctx& ctx, const std::string& id) override;
  Result<std::vector<AuditEntryStoreRecord>> ListAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) override;
  Result<int64_t> CountAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) override;
  Result<AuditEntrySummaryRecord> SummarizeAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) override;
  Error DeleteAuditEntry(const Ctx& ctx, const std::string& id) override;
  // A pair instead of a Result, because a later rule can fail after an earlier one has deleted
  // rows: five rows removed by age followed by a failing count rule come back as 5 plus the error.
  // Callers should read the count even when the error is set.
  std::pair<int64_t, Error> ApplyAuditRetention(const Ctx& ctx, const AuditRetentionPolicy& p) override;

  Error CreateJoinToken(const Ctx& ctx, const JoinTokenRecord* rec) override;
  Result<JoinTokenRecord> GetJoinToken(const Ctx& ctx, const std::string& id) override;
  Result<JoinTokenRecord> LookupJoinTokenByPrefix(const Ctx& ctx, const std::string& prefix) override;
  Result<std::vector<JoinTokenRecord>> ListJoinTokens(const Ctx& ctx, const JoinTokenFilter& f) override;
  // Checking for a remaining use and counting it must be one atomic step, or two callers could
  // both take the last use. The loser gets ErrNotFound, the same answer as for an unknown token.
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
  // Passing the expiry time is not enough for removal: a lease still in state "active" stays,
  // whatever the cutoff.
  Result<int64_t> DeleteExpiredLeases(const Ctx& ctx, Time cutoff) override;

  Error AddStateRunResult(const Ctx& ctx, const std::string& runID, const StateRunResultRecord* rec) override;
  Error CreateStateRun(const Ctx& ctx, const StateRunRecord* rec) override;
  Result<int64_t> DeleteStateRunsBefore(const Ctx& ctx, Time cutoff,
                                        const std::vector<StateRunStatus>& statuses) override;
  Error FinalizeStateRun(const Ctx& ctx, const std::string& runID, const StateRunEnd& end) override;
  Result<StateRunWithResults> GetStateRun(const Ctx& ctx, const std::string& runID) override;
  Result<std::vector<StateRunRecord>> ListStateRuns(const Ctx& ctx, const StateRunFilter& filter) override;

 protected:
  // Shared ownership, so the handle can outlive this object if another owner holds it.
  std::shared_ptr<dbutil::DB> db_;
  Config cfg_;
  // Set once by the constructor; a value that does not fit db_ would send the engine branches down
  // the wrong SQL.
  bool pg_;
};

}  // namespace zeltra::state
