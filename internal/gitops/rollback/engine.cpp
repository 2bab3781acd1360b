/*
 * Carries a rollback from request to final state and saves the record at each step. Execute makes
 * a pending record and either stops there to wait for ApproveRollback or RejectRollback, or
 * approves it at once. After approval drive looks up the executor, runs it and, if a verifier is
 * set, checks the outcome. State changes go through fire, which refuses moves the state machine
 * does not allow, notes the transition and saves. A failed rollback is therefore told by the
 * record's state and error text, not by the returned error.
 */
#include "pkg/ids/ids.h"
#include "pkg/statemachine/statemachine.h"
#include "pkg/textfmt/textfmt.h"
#include "internal/gitops/rollback/rollback.h"

namespace zeltra::gitops::rollback {

// Call sites wrap these with %w and add details, so callers should test with Is and not compare
// messages.
const Error ErrNotFound = Error::New("rollback: not found");
const Error ErrInvalidExecutorConfig = Error::New("rollback: invalid executor config");
const Error ErrUnknownExecutorType = Error::New("rollback: unknown executor type");
const Error ErrExecutorClientNotConfigured = Error::New("rollback: executor client not configured");
const Error ErrInvalidStateTransition = Error::New("rollback: invalid state transition");

// Completed is not terminal because verification may still follow, although a rollback stays there
// when the engine has no PostVerifier.
bool IsTerminal(const RollbackState& s) {
  return s == StateFailed || s == StateRejected || s == StateVerified || s == StateVerificationFailed;
}

bool Valid(const Strategy& s) { return s == StrategyPrevious || s == StrategySpecific || s == StrategyLastKnownGood; }

Error Registry::Register(std::shared_ptr<Executor> e) {
  if (!e) return Error::New("rollback: nil executor");
  std::string kind = e->Type();
  if (kind.empty()) return Error::New("rollback: executor reports empty type");
  // `kind` was read before `e` is moved away. Registering a second executor of the same type
  // replaces the first.
  byKind_.Set(kind, std::move(e));
  return {};
}

std::pair<std::shared_ptr<Executor>, bool> Registry::Lookup(std::string_view kind) const {
  std::optional<std::shared_ptr<Executor>> e = byKind_.Find(kind);
  // For an unknown kind the pair is a null pointer and false, so check the flag before using the
  // executor.
  return {e.value_or(nullptr), e.has_value()};
}

// Builds a failed result whose duration runs from `start` to now. `err` may be empty; drive then
// takes the message as the record's error.
Result failf(context::Clock::time_point start, errors::Error err, std::string message) {
  Result r;
  r.Message = std::move(message);
  r.Duration = std::chrono::duration_cast<Nanos>(context::Clock::now() - start);
  r.Error = std::move(err);
  return r;
}

// Turns the strategy into a revision. Two strategies ask the executor, while "specific" takes the
// request's own revision and needs it to be non-empty. Execute does not check the strategy
// beforehand, so an unknown one is refused here, once an executor calls this.
errors::Result<std::string> resolveTarget(const context::Context& ctx, Executor& ex, const Config& config,
                                          const Request& req) {
  if (req.Strategy == StrategyPrevious) return ex.GetPreviousRevision(ctx, config, req);
  if (req.Strategy == StrategySpecific) {
    if (req.Revision.empty()) return Errorf("%w: strategy=specific requires a revision", ErrInvalidExecutorConfig);
    return req.Revision;
  }
  if (req.Strategy == StrategyLastKnownGood) return ex.GetLastKnownGood(ctx, config, req);
  return Errorf("%w: unknown strategy %q", ErrInvalidExecutorConfig, req.Strategy);
}

Engine::Engine(std::shared_ptr<RollbackStore> store, EngineOptions opts)
    : store_(std::move(store)), opts_(std::move(opts)) {}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<RollbackStore> store, EngineOptions opts) {
  return std::make_unique<Engine>(std::move(store), std::move(opts));
}

timeutil::Time Engine::now() const { return timeutil::NowWith(opts_.Clock); }

// Makes one state change and saves it. The machine is built afresh from the record's state, so a
// record loaded from the store continues where it stood. A refused event leaves the record
// untouched. A failed save does not undo the change in `rb`: the caller then holds the new state
// together with the error.
Error Engine::fire(const context::Context& ctx, Rollback& rb, const RollbackEvent& event) {
  auto b = statemachine::NewBuilder<RollbackState, RollbackEvent>(rb.State);
  b.State(StateRejected, StateFailed, StateVerified, StateVerificationFailed)
      .Transition(StatePending, EventApprove, StateApproved)
      .Transition(StatePending, EventReject, StateRejected)
      .Transition(StateApproved, EventStart, StateInProgress)
      .Transition(StateInProgress, EventComplete, StateCompleted)
      .Transition(StateInProgress, EventFail, StateFailed)
      .Transition(StateCompleted, EventVerify, StateVerifying)
      .Transition(StateVerifying, EventVerifyOK, StateVerified)
      .Transition(StateVerifying, EventVerifyFail, StateVerificationFailed);
  ZELTRA_ASSIGN_OR_RETURN(auto machine, b.Build());
  if (Error err = machine->Fire(ctx, event)) {
    // Both mean that the event does not fit the state, so callers get a single error to test for.
    // Other errors pass through as they are.
    if (err.Is(statemachine::ErrNoTransition) || err.Is(statemachine::ErrUnknownEvent)) {
      return Errorf("%w: state=%s event=%s", ErrInvalidStateTransition, rb.State, event);
    }
    return err;
  }
  RollbackState from = rb.State;
  // One clock reading serves both UpdatedAt and the transition, so the two times are equal.
  timeutil::Time at = now();
  rb.State = machine->Current();
  rb.UpdatedAt = at;
  rb.Transitions.push_back(TransitionRecord{from, rb.State, event, at});
  return store_->Save(ctx, rb);
}

// Runs an approved record as far as it will go. It returns nothing: the outcome is in `rb`, and a
// step that cannot be saved before or right after the executor's run ends the drive early.
void Engine::drive(const context::Context& ctx, Rollback& rb) {
  if (fire(ctx, rb, EventStart)) return;
  // Looked up again although Execute already checked, because an approved record comes from the
  // store and its type may not be registered in this engine.
  auto [ex, found] = registry_.Lookup(rb.ExecutorType);
  if (!found) {
    rb.Error = Sprintf("%v: %q", ErrUnknownExecutorType, rb.ExecutorType);
    (void)fire(ctx, rb, EventFail);
    return;
  }
  Request req{rb.Application, rb.Strategy, rb.Revision, rb.Reason};
  Result res = ex->Execute(ctx, rb.Config, req);
  // Result and revisions are set before the next fire, whose save is what writes them to the
  // store.
  rb.Result = res;
  rb.FromRevision = res.FromRevision;
  rb.ToRevision = res.ToRevision;
  if (res.Success) {
    if (fire(ctx, rb, EventComplete)) return;
    if (!opts_.PostVerifier) return;
    if (fire(ctx, rb, EventVerify)) return;
    auto passed = opts_.PostVerifier->Verify(ctx, rb);
    // A verifier that fails and one that answers false both end in verification_failed; only the
    // first leaves an error text.
    if (!passed.ok()) {
      rb.Error = "verification error: " + passed.error().Message();
      (void)fire(ctx, rb, EventVerifyFail);
    } else {
      (void)fire(ctx, rb, *passed ? EventVerifyOK : EventVerifyFail);
    }
    return;
  }
  // The error's text wins over the message: with error "boom" and message "scripted: exploded",
  // the record keeps "boom". If both are empty, the record's error stays as it was.
  if (res.Error) {
    rb.Error = res.Error.Message();
  } else if (!res.Message.empty()) {
    rb.Error = res.Message;
  }
  (void)fire(ctx, rb, EventFail);
}

Outcome Engine::Execute(const context::Context& ctx, const std::string& executorType, const Config& config,
                        const std::string& application, const Strategy& strategy, const std::string& revision,
                        const std::string& reason, bool requireApproval) {
  // Checked first, so an unknown type leaves no record behind.
  if (!registry_.Lookup(executorType).second) {
    return Outcome{std::nullopt, Errorf("%w: %q", ErrUnknownExecutorType, executorType)};
  }
  timeutil::Time at = now();
  Rollback rb;
  rb.ID = opts_.NewID ? opts_.NewID() : ids::NewUUID();
  rb.Application = application;
  rb.ExecutorType = executorType;
  rb.Strategy = strategy;
  rb.Revision = revision;
  rb.Reason = reason;
  rb.RequireApproval = requireApproval;
  rb.State = StatePending;
  rb.Config = config;
  rb.CreatedAt = at;
  rb.UpdatedAt = at;
  // The pending record must be stored before anything runs. If this fails, no record is returned
  // and the executor is not called.
  if (Error err = store_->Save(ctx, rb)) return Outcome{std::nullopt, err};
  if (requireApproval) return Outcome{std::move(rb), Error()};
  if (Error err = fire(ctx, rb, EventApprove)) return Outcome{std::move(rb), err};
  drive(ctx, rb);
  // No error here even if the rollback failed; callers have to read the record's state.
  return Outcome{std::move(rb), Error()};
}

// Turns a missing record into ErrNotFound for approval and rejection. GetRollback passes the empty
// optional on instead.
errors::Result<Rollback> Engine::load(const context::Context& ctx, const std::string& id) {
  ZELTRA_ASSIGN_OR_RETURN(std::optional<Rollback> rb, store_->Get(ctx, id));
  if (!rb) return Errorf("%w: %s", ErrNotFound, id);
  return std::move(*rb);
}

Outcome Engine::ApproveRollback(const context::Context& ctx, const std::string& id, const std::string& approver) {
  auto loaded = load(ctx, id);
  if (!loaded.ok()) return Outcome{std::nullopt, loaded.error()};
  Rollback rb = std::move(*loaded);
  // Set before fire so that its save includes the approver. If the transition is refused, only
  // this local copy has changed and the store keeps the earlier name.
  rb.Approver = approver;
  if (Error err = fire(ctx, rb, EventApprove)) return Outcome{std::move(rb), err};
  drive(ctx, rb);
  return Outcome{std::move(rb), Error()};
}

Outcome Engine::RejectRollback(const context::Context& ctx, const std::string& id, const std::string& approver,
                               const std::string& reason) {
  auto loaded = load(ctx, id);
  if (!loaded.ok()) return Outcome{std::nullopt, loaded.error()};
  Rollback rb = std::move(*loaded);
  rb.Approver = approver;
  // Shares the field that holds failure texts; the prefix tells them apart. An empty reason leaves
  // the field alone.
  if (!reason.empty()) rb.Error = "rejected: " + reason;
  Error err = fire(ctx, rb, EventReject);
  return Outcome{std::move(rb), err};
}

errors::Result<std::optional<Rollback>> Engine::GetRollback(const context::Context& ctx, const std::string& id) {
  return store_->Get(ctx, id);
}

errors::Result<std::vector<Rollback>> Engine::ListRollbacks(const context::Context& ctx) { return store_->List(ctx); }

}  // namespace zeltra::gitops::rollback
