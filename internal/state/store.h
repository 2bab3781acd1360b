// The control plane's persistent store: eleven tables behind one Store
// interface, on SQLite or PostgreSQL. Both engines run the same operations
// with the same results except where the engines themselves differ (NULL
// ordering, text comparison, precision of instants).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/state/config.h"
#include "pkg/context/context.h"
#include "pkg/dbutil/dbutil.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/value/value.h"

namespace zeltra::state {

using Time = timeutil::Time;
using Duration = std::chrono::nanoseconds;
using StringMap = std::map<std::string, std::string>;

// "state: not found" and "state: duplicate record".
extern const Error ErrNotFound;
extern const Error ErrDuplicateRecord;

using AgentStatus = std::string;
using CommandStatus = std::string;
using BatchJobStatus = std::string;
using StateRunMode = std::string;
using StateRunStatus = std::string;
using StateRunOutcome = std::string;

// One row of agents. Instants are plain Time values, so an unset one is the zero Time, not an
// empty optional; the optional members can tell absent from empty.
struct AgentRecord {
  std::string ID;
  std::string Hostname;
  std::string OS;
  std::string Architecture;
  std::optional<std::vector<std::string>> IPAddresses;
  std::string PlatformVersion;
  std::string AgentVersion;
  std::optional<StringMap> Labels;
  // The status types are aliases of std::string, so the compiler will not catch a command status
  // assigned here.
  AgentStatus Status;
  Time RegisteredAt;
  Time LastHeartbeatAt;
  // Holds values of mixed kinds, unlike Labels, which maps strings to strings. Absent is stored as
  // NULL.
  std::optional<value::Map> Metrics;
  std::string CertChainPEM;
  std::string CertFingerprint;
  Time CertNotAfter;
  std::string SPIFFEID;
};

// SortColumn may be id, hostname, status, registered_at or last_heartbeat_at; registered_at is the
// default.
struct AgentFilter {
  AgentStatus Status;
  // Key and value feed a single label condition in ListAgents, so set them as a pair.
  std::string LabelKey;
  std::string LabelValue;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

// One row of apikeys. It has a field for the hash but none for the key itself, so the plain key
// cannot be read back through this record.
struct APIKeyRecord {
  std::string ID;
  std::string Name;
  // CreateAPIKey refuses an empty value, as lookups by hash depend on it.
  std::string KeyHash;
  std::string Role;
  Time CreatedAt;
  Time ExpiresAt;
  Time LastUsed;
};

// Sorting is possible on every column except key_hash, with created_at as the default.
struct APIKeyFilter {
  std::string Role;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

// One row of commands, holding both the request and its outcome; UpdateCommandResult fills in the
// outcome part later from a CommandResult.
struct CommandRecord {
  std::string ID;
  std::string AgentID;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  std::optional<StringMap> Env;
  std::string WorkingDir;
  std::string User;
  std::string Principal;
  int64_t TimeoutSeconds = 0;
  CommandStatus Status;
  // Written only when Status is terminal. Before that the column is NULL, so check Status before
  // reading 0 as success.
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  Time StartedAt;
  Time CompletedAt;
};

// All five fields are written on each update. Leaving Stdout empty does not keep earlier output;
// it replaces it.
struct CommandResult {
  CommandStatus Status;
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  Time CompletedAt;
};

// Since and Until bound the start time, whereas DeleteCommandsBefore goes by completion time, so
// the same instant can select different commands in the two calls.
struct CommandFilter {
  std::string AgentID;
  CommandStatus Status;
  Time Since;
  Time Until;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

// One row of batch_jobs. Status and counters are changed through separate calls, so a reader may
// see a finished count before the status says the job has ended.
struct BatchJobRecord {
  std::string ID;
  std::optional<value::Map> Target;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  BatchJobStatus Status;
  int64_t Concurrency = 0;
  // Fixed when the job is created: UpdateBatchJobCounts changes the three counters below it but
  // not this one.
  int64_t TotalAgents = 0;
  int64_t CompletedAgents = 0;
  int64_t SuccessfulAgents = 0;
  int64_t FailedAgents = 0;
  Time CreatedAt;
  // Set by MarkBatchJobRunning, as CompletedAt is by FinalizeBatchJob; both methods refuse a zero
  // instant.
  Time StartedAt;
  Time CompletedAt;
};

// Since and Until refer to CreatedAt. Sortable columns are id, status and the three instants.
struct BatchJobFilter {
  BatchJobStatus Status;
  Time Since;
  Time Until;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

// The outcome of one batch job on one agent; the two ids together form the key, so neither
// identifies a row alone.
struct BatchAgentResultRecord {
  std::string BatchJobID;
  std::string AgentID;
  bool Success = false;
  // Success with code 0 is stored as NULL, and other combinations keep their number, so a failure
  // with code 0 stays visible as 0.
  int64_t ExitCode = 0;
  std::string Error;
  // Optional here, so output that was captured but empty can differ from no output at all;
  // CommandRecord uses plain strings and cannot express that.
  std::optional<std::string> Stdout;  // absent = NULL
  std::optional<std::string> Stderr;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  Time StartedAt;
  Time CompletedAt;
};

// One audit entry. Violations and Metadata differ in form: the first is carried as raw text, the
// second as a map of strings.
struct AuditEntryStoreRecord {
  std::string ID;
  Time Timestamp;
  std::string PolicyID;
  std::string PolicyName;
  std::string PolicyType;
  std::string ResourceType;
  bool Allowed = false;
  int64_t DurationNS = 0;
  std::string Violations;  // JSON array text, not parsed
  std::string EnforcementMode;
  std::string Severity;
  std::string User;
  std::string Action;
  std::optional<StringMap> Metadata;
};

// Shared by list, count and summary, so one filter can describe the same selection to all three.
// Paging uses a cursor and a direction, with no offset or sort column.
struct AuditEntryFilter {
  std::string PolicyID;
  std::string User;
  std::string ResourceType;
  std::string Action;
  std::vector<std::string> Severities;
  // Three states: true, false and unset. An optional holding false still converts to true in a
  // condition, so test for presence and value separately.
  std::optional<bool> Allowed;
  Time Since;
  Time Until;
  std::string Cursor;
  int64_t Limit = 0;
  bool Descending = false;
};

// The maps are ordered by key, not by count, so a caller that wants the largest first has to sort
// for itself.
struct AuditEntrySummaryRecord {
  int64_t TotalEvaluations = 0;
  int64_t AllowedCount = 0;
  int64_t DeniedCount = 0;
  std::map<std::string, int64_t> ViolationsByPolicy;
  std::map<std::string, int64_t> ViolationsBySeverity;
  Time RangeStart;
  Time RangeEnd;
};

struct AuditRetentionPolicy {
  // Counted in nanoseconds: one day is 86400000000000. Coarser std::chrono durations such as hours
  // convert without a cast.
  Duration MaxAge{0};
  int64_t MaxCount = 0;
  std::string MinSeverity;
};

// One join token. TTL and ExpiresAt are separate fields that nothing in the struct ties together,
// so whoever fills it in must keep them consistent.
struct JoinTokenRecord {
  std::string ID;
  // Binary content in a std::string may contain zero bytes, so use its size and never treat it as
  // a C string. The same goes for Salt.
  std::string Hash;  // bytes
  std::string Salt;  // bytes
  std::string Prefix;
  std::string AgentID;
  Duration TTL{0};
  Time CreatedAt;
  Time ExpiresAt;
  Time UsedAt;
  int64_t MaxUses = 0;
  int64_t UsedCount = 0;
  std::optional<StringMap> Metadata;
};

struct JoinTokenFilter {
  std::string AgentID;
  bool Unused = false;
  // An instant, not a flag, so the caller supplies the clock; this also lets a test choose the
  // moment.
  Time UnexpiredAt;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

// One event. Tags maps strings to strings, while Data can hold values of any kind that value::Map
// supports.
struct EventStoreRecord {
  std::string ID;
  std::string Type;
  std::string Source;
  Time EventTime;  // column "time"
  std::string Severity;
  std::string CorrelationID;
  std::optional<StringMap> Tags;
  std::optional<value::Map> Data;
  std::string Subject;
};

// Paged by cursor like AuditEntryFilter. The exact type and the type prefix are separate fields,
// so a prefix placed in Type is not marked as one.
struct EventFilter {
  std::string Type;
  std::string TypePrefix;
  std::string Source;
  std::vector<std::string> Severities;
  // Not optional, unlike the Tags of a record: an empty map is the only way to give no tags.
  StringMap Tags;
  std::string CorrelationID;
  Time Since;
  Time Until;
  std::string Cursor;
  int64_t Limit = 0;
  bool Descending = false;
};

// Limits for one event type. ApplyEventsRetention takes a list of these, so different types can
// have different limits.
struct EventsRetentionPolicy {
  std::string Type;
  Duration MaxAge{0};
  int64_t MaxCount = 0;
};

// One lease. The three durations and instants of its lifetime are plain fields with no link
// between them; a renewal that moves ExpiresAt does not adjust the others by itself.
struct LeaseStoreRecord {
  std::string ID;
  std::string Backend;
  std::string SecretPath;
  Time IssuedAt;
  Time ExpiresAt;
  Duration LeaseDuration{0};  // column duration_ns
  bool Renewable = false;
  Duration MaxTTL{0};
  std::string State;
  std::string Strategy;
  std::string IssuedFor;
  Time LastRenewedAt;
  int64_t RenewCount = 0;
  Time RevokedAt;
  std::optional<StringMap> Metadata;
};

// Uses limit, offset and a sort column like the agent and command filters, not the cursor of
// events and audit entries.
struct LeaseFilter {
  std::string Backend;
  std::string State;
  std::string PathPrefix;
  bool IncludeRevoked = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

// One state run. The six counters and the ending fields also appear in StateRunEnd, so a counter
// added to one belongs in the other too.
struct StateRunRecord {
  std::string ID;
  StateRunMode Mode;
  std::string Source;
  std::string ClusterID;
  std::string AgentID;
  Time StartedAt;
  Time EndedAt;
  StateRunStatus Status;
  std::string ErrorMessage;
  int64_t Total = 0;
  int64_t Changed = 0;
  int64_t Unchanged = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t Drifted = 0;
  // Kept as text, so a caller that needs the declarations has to parse it.
  std::string DeclarationsJSON;
};

struct StateRunResultRecord {
  std::string RunID;
  std::string DeclID;
  std::string Module;
  StateRunOutcome Outcome;
  // The check, apply and test answers are optional so that "no answer" stays distinct from false.
  // Dereference them only after testing that they hold a value.
  std::optional<bool> CheckMatches;
  std::string CheckDiff;
  std::optional<bool> ApplyChanged;
  std::string ApplyDiff;
  std::string ApplyComment;
  std::optional<bool> TestResult;
  std::string ErrorMessage;
  Time StartedAt;
  int64_t DurationMS = 0;
};

// Carries just the ending of a run; the run id travels as a separate argument of FinalizeStateRun.
// The counters default to 0, so set each one that applies.
struct StateRunEnd {
  StateRunStatus Status;
  Time EndedAt;
  std::string ErrorMessage;
  int64_t Total = 0;
  int64_t Changed = 0;
  int64_t Unchanged = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t Drifted = 0;
};

// The time bounds are called After and Before here, where the other filters say Since and Until.
struct StateRunFilter {
  std::string AgentID;
  StateRunMode Mode;
  StateRunStatus Status;
  Time After;
  Time Before;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

struct StateRunWithResults {
  StateRunRecord Run;
  std::vector<StateRunResultRecord> Results;
};

using Ctx = context::Context;

// The six state-run operations that the desired-state engine's history
// look-up needs.
class StateHistoryStore {
 public:
  // Virtual because NewStore hands out a unique_ptr to the base class Store, whose deletion must
  // reach the concrete destructor.
  virtual ~StateHistoryStore() = default;
  // The run id is passed beside the record, which has a RunID field of its own; callers should
  // give both the same value.
  virtual Error AddStateRunResult(const Ctx& ctx, const std::string& runID, const StateRunResultRecord* rec) = 0;
  virtual Error CreateStateRun(const Ctx& ctx, const StateRunRecord* rec) = 0;
  virtual Result<int64_t> DeleteStateRunsBefore(const Ctx& ctx, Time cutoff,
                                                const std::vector<StateRunStatus>& statuses) = 0;
  virtual Error FinalizeStateRun(const Ctx& ctx, const std::string& runID, const StateRunEnd& end) = 0;
  virtual Result<StateRunWithResults> GetStateRun(const Ctx& ctx, const std::string& runID) = 0;
  virtual Result<std::vector<StateRunRecord>> ListStateRuns(const Ctx& ctx, const StateRunFilter& filter) = 0;
};

// Extends the history interface, so a Store can be passed wherever only the state-run operations
// are wanted. Every operation is pure virtual: adding one obliges each concrete store, test
// doubles included, to implement it.
class Store : public StateHistoryStore {
 public:
  virtual Error Close() = 0;
  virtual Error Ping(const Ctx& ctx) = 0;

  // Records are passed by pointer and a null one is reported as an error, not dereferenced. The
  // store takes no ownership.
  virtual Error CreateAgent(const Ctx& ctx, const AgentRecord* rec) = 0;
  virtual Result<AgentRecord> GetAgent(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<AgentRecord>> ListAgents(const Ctx& ctx, const AgentFilter& f) = 0;
  virtual Error UpdateAgent(const Ctx& ctx, const AgentRecord* rec) = 0;
  virtual Error UpdateAgentHeartbeat(const Ctx& ctx, const std::string& id, Time t) = 0;
  virtual Error UpdateAgentStatus(const Ctx& ctx, const std::string& id, const AgentStatus& status) = 0;
  virtual Error DeleteAgent(const Ctx& ctx, const std::string& id) = 0;

  virtual Error CreateAPIKey(const Ctx& ctx, const APIKeyRecord* rec) = 0;
  virtual Result<APIKeyRecord> GetAPIKey(const Ctx& ctx, const std::string& id) = 0;
  // Expects the finished hash, not the key.
  virtual Result<APIKeyRecord> GetAPIKeyByHash(const Ctx& ctx, const std::string& hash) = 0;
  virtual Result<std::vector<APIKeyRecord>> ListAPIKeys(const Ctx& ctx, const APIKeyFilter& f) = 0;
  virtual Error UpdateAPIKeyLastUsed(const Ctx& ctx, const std::string& id, Time t) = 0;
  virtual Error DeleteAPIKey(const Ctx& ctx, const std::string& id) = 0;

  virtual Error CreateCommand(const Ctx& ctx, const CommandRecord* rec) = 0;
  virtual Result<CommandRecord> GetCommand(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<CommandRecord>> ListCommands(const Ctx& ctx, const CommandFilter& f) = 0;
  virtual Error UpdateCommandResult(const Ctx& ctx, const std::string& id, const CommandResult& r) = 0;
  // Returns the number of rows removed. An empty status list or a zero cutoff is an error, so
  // there is no shorthand for deleting everything.
  virtual Result<int64_t> DeleteCommandsBefore(const Ctx& ctx, Time cutoff,
                                               const std::vector<CommandStatus>& statuses) = 0;

  virtual Error CreateBatchJob(const Ctx& ctx, const BatchJobRecord* rec) = 0;
  virtual Result<BatchJobRecord> GetBatchJob(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<BatchJobRecord>> ListBatchJobs(const Ctx& ctx, const BatchJobFilter& f) = 0;
  // Pass totals so far, not increments.
  virtual Error UpdateBatchJobCounts(const Ctx& ctx, const std::string& id, int64_t completed, int64_t successful,
                                     int64_t failed) = 0;
  virtual Error MarkBatchJobRunning(const Ctx& ctx, const std::string& id, Time startedAt) = 0;
  // Accepts completed, failed, cancelled or partial. Write the final counts with
  // UpdateBatchJobCounts as well, since this call leaves them alone.
  virtual Error FinalizeBatchJob(const Ctx& ctx, const std::string& id, const BatchJobStatus& status,
                                 Time completedAt) = 0;
  virtual Error CreateBatchAgentResult(const Ctx& ctx, const BatchAgentResultRecord* rec) = 0;
  virtual Result<BatchAgentResultRecord> GetBatchAgentResult(const Ctx& ctx, const std::string& jobID,
                                                             const std::string& agentID) = 0;
  virtual Result<std::vector<BatchAgentResultRecord>> ListBatchAgentResults(const Ctx& ctx,
                                                                            const std::string& jobID) = 0;

  virtual Error CreateAuditEntry(const Ctx& ctx, const AuditEntryStoreRecord* rec) = 0;
  // The vector holds plain pointers, so the caller owns the records and must keep them alive until
  // the call returns.
  virtual Error CreateAuditEntriesBatch(const Ctx& ctx, const std::vector<const AuditEntryStoreRecord*>& recs) = 0;
  virtual Result<AuditEntryStoreRecord> GetAuditEntry(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<AuditEntryStoreRecord>> ListAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) = 0;
  virtual Result<int64_t> CountAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) = 0;
  virtual Result<AuditEntrySummaryRecord> SummarizeAuditEntries(const Ctx& ctx, const AuditEntryFilter& f) = 0;
  virtual Error DeleteAuditEntry(const Ctx& ctx, const std::string& id) = 0;
  // The count deleted so far is reported beside a failure.
  virtual std::pair<int64_t, Error> ApplyAuditRetention(const Ctx& ctx, const AuditRetentionPolicy& p) = 0;

  virtual Error CreateJoinToken(const Ctx& ctx, const JoinTokenRecord* rec) = 0;
  virtual Result<JoinTokenRecord> GetJoinToken(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<JoinTokenRecord> LookupJoinTokenByPrefix(const Ctx& ctx, const std::string& prefix) = 0;
  virtual Result<std::vector<JoinTokenRecord>> ListJoinTokens(const Ctx& ctx, const JoinTokenFilter& f) = 0;
  virtual Error MarkJoinTokenUsed(const Ctx& ctx, const std::string& id, Time usedAt) = 0;
  virtual Error DeleteJoinToken(const Ctx& ctx, const std::string& id) = 0;
  // The current time comes from the caller, as with the other cutoffs in this interface.
  virtual Result<int64_t> DeleteExpiredJoinTokens(const Ctx& ctx, Time now) = 0;

  virtual Error CreateEvent(const Ctx& ctx, const EventStoreRecord* rec) = 0;
  virtual Error CreateEventsBatch(const Ctx& ctx, const std::vector<const EventStoreRecord*>& recs) = 0;
  virtual Result<EventStoreRecord> GetEvent(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<EventStoreRecord>> ListEvents(const Ctx& ctx, const EventFilter& f) = 0;
  virtual Result<int64_t> CountEvents(const Ctx& ctx, const EventFilter& f) = 0;
  virtual Error DeleteEvent(const Ctx& ctx, const std::string& id) = 0;
  // The total deleted so far is reported beside a failure.
  virtual std::pair<int64_t, Error> ApplyEventsRetention(const Ctx& ctx,
                                                         const std::vector<EventsRetentionPolicy>& policies) = 0;

  virtual Error CreateLease(const Ctx& ctx, const LeaseStoreRecord* rec) = 0;
  virtual Result<LeaseStoreRecord> GetLease(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<LeaseStoreRecord>> ListLeases(const Ctx& ctx, const LeaseFilter& f) = 0;
  virtual Error UpdateLease(const Ctx& ctx, const LeaseStoreRecord* rec) = 0;
  virtual Error DeleteLease(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<int64_t> DeleteExpiredLeases(const Ctx& ctx, Time cutoff) = 0;

  // The engine's connection handle, for the migrator's own statements.
  virtual dbutil::DB* db() = 0;
  // Lets code that writes its own statements through db() pick the right dialect.
  virtual bool postgres() const = 0;
};

// How NewStore treats what the Config names.
struct OpenOptions {
  // A SQLite database that must already exist (a store to read from): a
  // path that names nothing, an empty file, or anything but a SQLite
  // database file is refused before anything is written beside it.
  bool ExistingOnly = false;
};

// Validates, fills in defaults (written back into cfg), opens the engine
// and brings the schema up to date. The context interrupts a PostgreSQL
// connect that hangs.
Result<std::unique_ptr<Store>> NewStore(Config* cfg, const Ctx& ctx = Ctx(), OpenOptions open = {});

// Schema statements of a dialect ("sqlite", "postgresql"; others: none).
std::vector<std::string> Schema(const std::string& dialect);
std::string schemaStmtSummary(const std::string& stmt);

// SQLite text form of an instant and its parser.
std::string tsArgRequired(Time t);
// Returns the instant in UTC, whatever offset the text has.
Result<Time> tsParseRequired(const std::string& text);
// "state: sort column %q not allowed; allowed: %v".
Error validateSortColumn(const std::string& col, const std::vector<std::string>& allowed);
std::string orderByClause(const std::string& col, bool desc, const std::string& def);
std::string limitOffsetClause(int64_t limit, int64_t offset);
bool isDuplicateKeyError(const Error& err);
// Together with decodeMetadata this does not preserve an empty map: it is written as "{}" and read
// back as absent.
Result<std::string> encodeMetadata(const std::optional<StringMap>& m);
Result<std::optional<StringMap>> decodeMetadata(const std::string& text);

}  // namespace zeltra::state
