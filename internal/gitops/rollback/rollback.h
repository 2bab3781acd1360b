// Rollbacks: returning an application to an earlier revision through an
// executor (git, Argo CD, Kubernetes), one persistent Rollback record per
// request moved through a fixed life cycle on the generic state machine:
// an optional approval, the execution, an optional verification.
//
//   pending --approve--> approved --start--> in_progress --complete--> completed
//   pending --reject---> rejected            in_progress --fail------> failed
//   completed --verify--> verifying --verify_ok / verify_fail--> verified / verification_failed
//
// Every transition is appended to the record's history and the record is
// saved after each one through a RollbackStore.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/byname/byname.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/value/value.h"

namespace zeltra::gitops::rollback {

using Nanos = std::chrono::nanoseconds;

// "rollback: not found".
extern const Error ErrNotFound;
// "rollback: invalid executor config".
extern const Error ErrInvalidExecutorConfig;
// "rollback: unknown executor type".
extern const Error ErrUnknownExecutorType;
// "rollback: executor client not configured".
extern const Error ErrExecutorClientNotConfigured;
// "rollback: invalid state transition".
extern const Error ErrInvalidStateTransition;

// "pending", "approved", "in_progress", "completed", "verifying",
// "verified", "verification_failed", "rejected", "failed".
using RollbackState = std::string;
inline const RollbackState StatePending = "pending";
inline const RollbackState StateApproved = "approved";
inline const RollbackState StateInProgress = "in_progress";
inline const RollbackState StateCompleted = "completed";
inline const RollbackState StateVerifying = "verifying";
inline const RollbackState StateVerified = "verified";
inline const RollbackState StateVerificationFailed = "verification_failed";
inline const RollbackState StateRejected = "rejected";
inline const RollbackState StateFailed = "failed";
// True for failed, rejected, verified and verification_failed (a completed
// rollback may still be verified).
bool IsTerminal(const RollbackState& s);

using RollbackEvent = std::string;
inline const RollbackEvent EventApprove = "approve";
inline const RollbackEvent EventReject = "reject";
inline const RollbackEvent EventStart = "start";
inline const RollbackEvent EventComplete = "complete";
inline const RollbackEvent EventFail = "fail";
inline const RollbackEvent EventVerify = "verify";
inline const RollbackEvent EventVerifyOK = "verify_ok";
inline const RollbackEvent EventVerifyFail = "verify_fail";

// "previous", "specific" or "last-known-good".
using Strategy = std::string;
inline const Strategy StrategyPrevious = "previous";
inline const Strategy StrategySpecific = "specific";
inline const Strategy StrategyLastKnownGood = "last-known-good";
// Exactly one of the three, compared exactly.
bool Valid(const Strategy& s);

// The chosen executor's settings. `auth_token` is a credential: stored
// with the record so that a rollback approved later can run, never shown
// in a record's JSON form. `auth_token_file` and `auth_token_env` name
// where a token is read from when the rollback runs, so that the store
// holds no secret.
using Config = value::Map;
inline constexpr std::string_view kAuthTokenKey = "auth_token";
inline constexpr std::string_view kAuthTokenFileKey = "auth_token_file";
inline constexpr std::string_view kAuthTokenEnvKey = "auth_token_env";

// What an executor is asked to do.
struct Request {
  std::string Application;
  rollback::Strategy Strategy;
  std::string Revision;
  std::string Reason;
};

// What an executor reports.
struct Result {
  bool Success = false;
  std::string Message;
  std::string FromRevision;
  std::string ToRevision;
  // Null or a map of executor details.
  value::Value Data;
  Nanos Duration{0};
  errors::Error Error;
};

struct TransitionRecord {
  RollbackState From;
  RollbackState To;
  RollbackEvent Event;
  timeutil::Time At;
};

// The persistent record.
struct Rollback {
  std::string ID;
  std::string Application;
  std::string ExecutorType;
  rollback::Strategy Strategy;
  std::string Revision;
  std::string Reason;
  bool RequireApproval = false;
  RollbackState State;
  rollback::Config Config;
  std::string FromRevision;
  std::string ToRevision;
  std::optional<rollback::Result> Result;
  std::string Approver;
  std::string Error;
  std::vector<TransitionRecord> Transitions;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Failures are reported in the Result, never otherwise.
  virtual rollback::Result Execute(const context::Context& ctx, const rollback::Config& config,
                                   const Request& req) = 0;
  virtual errors::Result<std::string> GetLastKnownGood(const context::Context& ctx, const rollback::Config& config,
                                                       const Request& req) = 0;
  virtual errors::Result<std::string> GetPreviousRevision(const context::Context& ctx,
                                                          const rollback::Config& config, const Request& req) = 0;
  virtual std::string Type() const = 0;
};

// Executors by kind.
class Registry {
 public:
  // "rollback: nil executor", "rollback: executor reports empty type"; a
  // kind registered again replaces the earlier executor.
  Error Register(std::shared_ptr<Executor> e);
  std::pair<std::shared_ptr<Executor>, bool> Lookup(std::string_view kind) const;

 private:
  byname::Registry<std::shared_ptr<Executor>> byKind_;
};

// An optional check after a completed rollback.
class PostVerifier {
 public:
  virtual ~PostVerifier() = default;
  // Whether the rollback passed, or an error when it could not be checked.
  virtual errors::Result<bool> Verify(const context::Context& ctx, const Rollback& rb) = 0;
};

// Where records live.
class RollbackStore {
 public:
  virtual ~RollbackStore() = default;
  // Nothing, without an error, when there is no such record.
  virtual errors::Result<std::optional<Rollback>> Get(const context::Context& ctx, const std::string& id) = 0;
  // Oldest first, by first save.
  virtual errors::Result<std::vector<Rollback>> List(const context::Context& ctx) = 0;
  // Inserts or replaces the record with that ID.
  virtual Error Save(const context::Context& ctx, const Rollback& rb) = 0;
};

// A record and an error; both may be present (a refused transition returns
// the record as it is).
struct Outcome {
  std::optional<Rollback> Record;
  errors::Error Err;
};

struct EngineOptions {
  // None by default; nothing in this program sets one.
  std::shared_ptr<rollback::PostVerifier> PostVerifier;
  // The local system clock by default.
  timeutil::ClockFunc Clock;
  // Random version-4 UUID texts by default.
  std::function<std::string()> NewID;
};

class Engine {
 public:
  Engine(std::shared_ptr<RollbackStore> store, EngineOptions opts);

  Error RegisterExecutor(std::shared_ptr<Executor> e) { return registry_.Register(std::move(e)); }
  std::pair<std::shared_ptr<Executor>, bool> Lookup(std::string_view kind) const { return registry_.Lookup(kind); }

  // Makes, saves and (without approval) runs a rollback. An unknown kind
  // fails ("%w: %q") before any record is made; a store error on the
  // first save comes back alone; executor failures end the record
  // "failed" and are no error.
  Outcome Execute(const context::Context& ctx, const std::string& executorType, const rollback::Config& config,
                  const std::string& application, const Strategy& strategy, const std::string& revision,
                  const std::string& reason, bool requireApproval);
  // Approves a pending record and runs it. A missing record fails with
  // "%w: %s" (ErrNotFound, the ID); a record that is not pending with
  // "%w: state=%s event=%s" (ErrInvalidStateTransition).
  Outcome ApproveRollback(const context::Context& ctx, const std::string& id, const std::string& approver);
  // Rejects a pending record; `reason` (when not empty) becomes the
  // record's error "rejected: <reason>".
  Outcome RejectRollback(const context::Context& ctx, const std::string& id, const std::string& approver,
                         const std::string& reason);
  errors::Result<std::optional<Rollback>> GetRollback(const context::Context& ctx, const std::string& id);
  errors::Result<std::vector<Rollback>> ListRollbacks(const context::Context& ctx);

 private:
  errors::Result<Rollback> load(const context::Context& ctx, const std::string& id);
  Error fire(const context::Context& ctx, Rollback& rb, const RollbackEvent& event);
  void drive(const context::Context& ctx, Rollback& rb);
  timeutil::Time now() const;

  Registry registry_;
  std::shared_ptr<RollbackStore> store_;
  EngineOptions opts_;
};

// An engine over `store` with an empty executor table.
std::unique_ptr<Engine> NewEngine(std::shared_ptr<RollbackStore> store, EngineOptions opts = {});

// The revision a request's strategy leads to: "previous" asks the
// executor's GetPreviousRevision, "specific" is the request's Revision
// ("%w: strategy=specific requires a revision" when empty),
// "last-known-good" the executor's GetLastKnownGood; anything else is
// "%w: unknown strategy %q" (ErrInvalidExecutorConfig).
errors::Result<std::string> resolveTarget(const context::Context& ctx, Executor& ex, const rollback::Config& config,
                                          const Request& req);

// A failed executor Result: the message, no revisions or data, the time
// since `start`, the cause (possibly none).
rollback::Result failf(context::Clock::time_point start, errors::Error err, std::string message);

}  // namespace zeltra::gitops::rollback
