// The command tree of zeltra-bootstrap: load and validate a seed file, take
// the node through the six bootstrap phases with a handler that only logs,
// and print a short summary.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "internal/logging/logging.h"
#include "internal/selfmgmt/bootstrap.h"
#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::cli::bootstrap {

std::unique_ptr<command::Command> NewBootstrapCommand();

// Text records on `out` at the named level: "debug", "warn" and "error"
// select those; anything else, "info" included, selects info. Records
// carry no correlation id.
std::shared_ptr<logging::Logger> newLogger(std::string_view level, std::ostream& out);

// The only phase handler: logs each phase and succeeds; touches nothing.
class loggingPhaseHandler final : public selfmgmt::PhaseHandler {
 public:
  explicit loggingPhaseHandler(std::shared_ptr<logging::Logger> logger) : logger(std::move(logger)) {}
  Error ApplyDorozarazs(const context::Context& ctx, const selfmgmt::SeedConfig& seed) override;
  Error Configure(const context::Context& ctx, const selfmgmt::SeedConfig& seed) override;
  Error Detect(const context::Context& ctx, const selfmgmt::SeedConfig& seed) override;
  Error Install(const context::Context& ctx, const selfmgmt::SeedConfig& seed) override;
  Error Rollback(const context::Context& ctx, const selfmgmt::SeedConfig& seed,
                 const selfmgmt::BootstrapState& failed_at) override;
  Error Validate(const context::Context& ctx, const selfmgmt::SeedConfig& seed) override;
  Error Verify(const context::Context& ctx, const selfmgmt::SeedConfig& seed) override;

 private:
  std::shared_ptr<logging::Logger> logger;
};

// Loads the seed, runs the manager and writes the five summary lines.
Error run(const context::Context& ctx, std::ostream& out, std::shared_ptr<logging::Logger> logger,
          const std::string& seed_path);

}  // namespace zeltra::cli::bootstrap
