// The bootstrap manager: takes one node through six phases in a fixed
// order (detect, configure, validate, install, blueprints, verify) on a
// state machine that is checkpointed after every transition, resumes from
// a checkpoint, and asks the phase handler to roll back a failed phase.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/selfmgmt/seed.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/statemachine/statemachine.h"

namespace zeltra::selfmgmt {

// A name held as a string, distinct per Tag.
template <class Tag>
struct Name {
  std::string value;
  Name() = default;
  Name(const char* v) : value(v) {}                   // NOLINT: names are written as literals
  Name(std::string v) : value(std::move(v)) {}        // NOLINT
  const std::string& String() const { return value; }
  friend bool operator==(const Name& a, const Name& b) { return a.value == b.value; }
};

struct BootstrapStateTag {};
struct BootstrapEventTag {};

struct BootstrapState : Name<BootstrapStateTag> {
  using Name::Name;
  // "verified" and "rolled_back"; "failed" is not terminal.
  bool IsTerminal() const { return value == "verified" || value == "rolled_back"; }
};
using BootstrapEvent = Name<BootstrapEventTag>;

}  // namespace zeltra::selfmgmt

template <>
struct std::hash<zeltra::selfmgmt::BootstrapState> {
  size_t operator()(const zeltra::selfmgmt::BootstrapState& s) const { return std::hash<std::string>{}(s.value); }
};
template <>
struct std::hash<zeltra::selfmgmt::BootstrapEvent> {
  size_t operator()(const zeltra::selfmgmt::BootstrapEvent& e) const { return std::hash<std::string>{}(e.value); }
};

namespace zeltra::selfmgmt {

using BootstrapMachine = statemachine::Machine<BootstrapState, BootstrapEvent>;
using BootstrapCheckpointer = statemachine::Checkpointer<BootstrapState, BootstrapEvent>;
using BootstrapRecord = statemachine::Record<BootstrapState, BootstrapEvent>;

// "selfmgmt: bootstrap failed".
extern const Error ErrBootstrapFailed;

// Does the work of each phase. Operations are called outside the machine's
// lock, so a handler may read the manager's State and History.
class PhaseHandler {
 public:
  virtual ~PhaseHandler() = default;
  virtual Error ApplyDorozarazs(const context::Context& ctx, const SeedConfig& seed) = 0;
  virtual Error Configure(const context::Context& ctx, const SeedConfig& seed) = 0;
  virtual Error Detect(const context::Context& ctx, const SeedConfig& seed) = 0;
  virtual Error Install(const context::Context& ctx, const SeedConfig& seed) = 0;
  // Undoes a failed bootstrap; `failed_at` is the phase's transient state.
  virtual Error Rollback(const context::Context& ctx, const SeedConfig& seed, const BootstrapState& failed_at) = 0;
  virtual Error Validate(const context::Context& ctx, const SeedConfig& seed) = 0;
  virtual Error Verify(const context::Context& ctx, const SeedConfig& seed) = 0;
};

struct managerOptions {
  std::shared_ptr<BootstrapCheckpointer> checkpointer;  // a memory checkpointer of its own
  std::shared_ptr<logging::Logger> logger;              // the default logger
  bool autoRollback = true;
};

using ManagerOption = std::function<void(managerOptions&)>;

// Replaces the logger; an absent one leaves the default in place.
ManagerOption WithLogger(std::shared_ptr<logging::Logger> logger);

// Not offered to programs: they keep the per-manager memory checkpointer
// and automatic rollback. Tests use these to start from a saved state and
// to see a failure left unrolled.
ManagerOption withCheckpointer(std::shared_ptr<BootstrapCheckpointer> cp);
ManagerOption withAutoRollback(bool on);

// The process-wide default logger: text records at info level on standard
// error.
std::shared_ptr<logging::Logger> DefaultLogger();

class BootstrapManager {
 public:
  // None when the machine reaches "verified", or is already in "verified"
  // or "rolled_back" as the run begins.
  Error Run(const context::Context& ctx);
  BootstrapState State() const;
  std::vector<BootstrapRecord> History() const;

 private:
  friend Result<std::unique_ptr<BootstrapManager>> NewBootstrapManager(const SeedConfig*,
                                                                       std::shared_ptr<PhaseHandler>,
                                                                       std::vector<ManagerOption>);
  BootstrapManager() = default;
  Error fireAndCheckpoint(const context::Context& ctx, const BootstrapEvent& ev);
  Error failure(const context::Context& ctx, std::string_view phase, const BootstrapState& failed_at,
                const Error& cause);

  SeedConfig seed;
  std::shared_ptr<PhaseHandler> handler;
  std::shared_ptr<BootstrapCheckpointer> cp;
  std::shared_ptr<logging::Logger> logger;
  bool auto_ = true;
  std::unique_ptr<BootstrapMachine> machine;
};

// Errors: "selfmgmt: NewBootstrapManager: seed must not be nil", then
// "... handler must not be nil"; "selfmgmt: build state machine: %w".
Result<std::unique_ptr<BootstrapManager>> NewBootstrapManager(const SeedConfig* seed,
                                                              std::shared_ptr<PhaseHandler> handler,
                                                              std::vector<ManagerOption> opts = {});

}  // namespace zeltra::selfmgmt
