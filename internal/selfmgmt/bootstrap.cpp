/*
 * Builds a state machine from one table of phases and drives it to an end state, with a handler
 * operation doing the work of each phase. NewBootstrapManager turns the table's rows into
 * transitions; Run finds the row for the current state, fires its start event, calls the handler
 * and fires the done or fail event. Transitions go through fireAndCheckpoint, so the saved state
 * follows the machine one step at a time. A phase error ends in failure, which may ask the handler
 * to undo the work.
 */
#include "internal/selfmgmt/bootstrap.h"

#include <iostream>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::selfmgmt {

const Error ErrBootstrapFailed = Error::New("selfmgmt: bootstrap failed");

namespace {

// One phase: the state it may start in, the event that starts it, the state
// while it runs, its closing events and the handler operation doing its work.
struct phaseStep {
  const char* name;
  const char* before;
  const char* start;
  const char* transient;
  const char* done;
  const char* fail;
  // Points to a virtual member, so the call in Run reaches the concrete handler's override.
  Error (PhaseHandler::*handler)(const context::Context&, const SeedConfig&);
};

// The six phases in run order; each phase's done event leads to the next
// phase's `before` state, the last one's to "verified".
const phaseStep kPhases[] = {
    {"detect", "not_started", "start_detect", "detecting", "detect_done", "detect_fail", &PhaseHandler::Detect},
    {"configure", "detected", "start_configure", "configuring", "configure_done", "configure_fail",
     &PhaseHandler::Configure},
    {"validate", "configured", "start_validate", "validating", "validate_done", "validate_fail",
     &PhaseHandler::Validate},
    {"install", "validated", "start_install", "installing", "install_done", "install_fail", &PhaseHandler::Install},
    {"blueprints", "installed", "start_blueprints", "applying_blueprints", "blueprints_done", "blueprints_fail",
     &PhaseHandler::ApplyDorozarazs},
    {"verify", "blueprints_applied", "start_verify", "verifying", "verify_done", "verify_fail", &PhaseHandler::Verify},
};
constexpr size_t kPhaseCount = sizeof(kPhases) / sizeof(kPhases[0]);

}  // namespace

ManagerOption WithLogger(std::shared_ptr<logging::Logger> logger) {
  return [logger](managerOptions& o) {
    if (logger) o.logger = logger;
  };
}

ManagerOption withCheckpointer(std::shared_ptr<BootstrapCheckpointer> cp) {
  return [cp](managerOptions& o) {
    if (cp) o.checkpointer = cp;
  };
}

ManagerOption withAutoRollback(bool on) {
  return [on](managerOptions& o) { o.autoRollback = on; };
}

std::shared_ptr<logging::Logger> DefaultLogger() {
  static const std::shared_ptr<logging::Logger> def =
      std::make_shared<logging::Logger>(logging::NewCLILogger("info", std::cerr));
  return def;
}

Result<std::unique_ptr<BootstrapManager>> NewBootstrapManager(const SeedConfig* seed,
                                                              std::shared_ptr<PhaseHandler> handler,
                                                              std::vector<ManagerOption> opts) {
  if (!seed) return Error::New("selfmgmt: NewBootstrapManager: seed must not be nil");
  if (!handler) return Error::New("selfmgmt: NewBootstrapManager: handler must not be nil");
  managerOptions o;
  o.checkpointer = statemachine::NewMemoryCheckpointer<BootstrapState, BootstrapEvent>();
  o.logger = DefaultLogger();
  // Options run after the defaults are set and in list order, so a later one wins. An empty
  // std::function is skipped, because calling it would throw.
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  auto b = statemachine::NewBuilder<BootstrapState, BootstrapEvent>(BootstrapState("not_started"));
  for (size_t i = 0; i < kPhaseCount; ++i) {
    const phaseStep& p = kPhases[i];
    // For detect (i = 0) the next state is "detected", the `before` of row 1; for verify (i = 5)
    // there is no further row, so it is "verified".
    BootstrapState next = i + 1 < kPhaseCount ? BootstrapState(kPhases[i + 1].before) : BootstrapState("verified");
    b.Transition(BootstrapState(p.before), BootstrapEvent(p.start), BootstrapState(p.transient));
    b.Transition(BootstrapState(p.transient), BootstrapEvent(p.done), next);
    b.Transition(BootstrapState(p.transient), BootstrapEvent(p.fail), BootstrapState("failed"));
  }
  b.Transition(BootstrapState("failed"), BootstrapEvent("rollback"), BootstrapState("rolled_back"));
  b.State(BootstrapState("verified"), BootstrapState("rolled_back"));
  b.Checkpointer(o.checkpointer);
  auto machine = b.Build();
  if (!machine.ok()) return Errorf("selfmgmt: build state machine: %w", machine.error());

  std::unique_ptr<BootstrapManager> m(new BootstrapManager());
  // The seed is copied, so the caller's object need not outlive the manager.
  m->seed = *seed;
  m->handler = std::move(handler);
  m->cp = o.checkpointer;
  m->logger = o.logger;
  m->auto_ = o.autoRollback;
  m->machine = std::move(machine).value();
  return m;
}

BootstrapState BootstrapManager::State() const { return machine->Current(); }

std::vector<BootstrapRecord> BootstrapManager::History() const { return machine->History(); }

// Fires first and saves second: if the save fails, the machine has already moved and stays in the
// new state. A missing checkpointer is not an error here.
Error BootstrapManager::fireAndCheckpoint(const context::Context& ctx, const BootstrapEvent& ev) {
  if (Error e = machine->Fire(ctx, ev)) return Errorf("selfmgmt: fire %s: %w", ev.value, e);
  Error e = machine->Checkpoint(ctx);
  if (e && !e.Is(statemachine::ErrNoCheckpointer)) return Errorf("selfmgmt: checkpoint after %s: %w", ev.value, e);
  return {};
}

Error BootstrapManager::failure(const context::Context& ctx, std::string_view phase, const BootstrapState& failed_at,
                                const Error& cause) {
  // Both errors are wrapped, so Is finds ErrBootstrapFailed as well as the handler's own error.
  Error fail = Errorf("%w at %s: %w", ErrBootstrapFailed, phase, cause);
  if (!auto_) return fail;
  // The handler undoes its work before the "rollback" event is fired. If it fails, the event is
  // never fired and the machine stays in "failed", with both errors joined for the caller.
  if (Error rb = handler->Rollback(ctx, seed, failed_at)) {
    return errors::Join({fail, Errorf("selfmgmt: rollback: %w", rb)});
  }
  if (Error e = fireAndCheckpoint(ctx, BootstrapEvent("rollback"))) return errors::Join({fail, e});
  return fail;
}

Error BootstrapManager::Run(const context::Context& ctx) {
  // Restoring comes before the first look at the state, so a run continues from the last
  // checkpoint. Finding no saved state is fine: the machine then goes on from where it stands.
  auto [found, err] = machine->RestoreFrom(ctx);
  (void)found;
  if (err && !err.Is(statemachine::ErrNoCheckpointer)) return Errorf("selfmgmt: restore checkpoint: %w", err);
  while (true) {
    BootstrapState cur = machine->Current();
    if (cur.IsTerminal()) return {};
    // "failed" is neither terminal nor in a phase row, so it needs its own check; without it the
    // lookup below would report an unhandled state.
    if (cur.value == "failed") return Errorf("%w: bootstrap is in %s; rerun is a no-op", ErrBootstrapFailed, cur.value);
    const phaseStep* step = nullptr;
    for (const phaseStep& p : kPhases) {
      if (cur.value == p.before || cur.value == p.transient) {
        step = &p;
        break;
      }
    }
    if (!step) return Errorf("selfmgmt: no phase handles state %q", cur.value);
    // A run resumed in a transient state, such as "configuring", skips the start event but still
    // calls the handler. A phase operation can thus run again after an interruption and has to
    // cope with its own half-done work.
    if (cur.value == step->before) {
      ZELTRA_TRY(fireAndCheckpoint(ctx, BootstrapEvent(step->start)));
    }
    logger->Debug(ctx, "selfmgmt: phase starting", {{"phase", step->name}, {"state", machine->Current().value}});
    if (Error herr = (handler.get()->*(step->handler))(ctx, seed)) {
      // Read before the fail event moves the machine to "failed"; for install this keeps
      // "installing", which tells Rollback how far the bootstrap got.
      BootstrapState failed_at = machine->Current();
      if (Error ferr = fireAndCheckpoint(ctx, BootstrapEvent(step->fail))) return errors::Join({herr, ferr});
      return failure(ctx, step->name, failed_at, herr);
    }
    ZELTRA_TRY(fireAndCheckpoint(ctx, BootstrapEvent(step->done)));
  }
}

}  // namespace zeltra::selfmgmt
