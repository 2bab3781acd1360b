/*
 * Builds the zeltra-bootstrap command and carries out one bootstrap from a seed file. The
 * command's callback makes a logger on the error stream and calls run, which loads the seed, gives
 * the manager a handler that logs each phase, and lets it work through its states. The handler
 * methods return an empty Error, so none of them stops the manager. The summary goes to the output
 * stream, apart from the log records, and only after the manager has succeeded.
 */
#include "internal/cli/bootstrap/bootstrap.h"

#include <ostream>

#include "internal/cli/program.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::bootstrap {

using selfmgmt::SeedConfig;

std::shared_ptr<logging::Logger> newLogger(std::string_view level, std::ostream& out) {
  return std::make_shared<logging::Logger>(logging::NewCLILogger(level, out));
}

Error loggingPhaseHandler::Detect(const context::Context& ctx, const SeedConfig& seed) {
  logger->Info(ctx, "bootstrap: phase Detect", {{"node_role", seed.NodeRole}});
  return {};
}

Error loggingPhaseHandler::Configure(const context::Context& ctx, const SeedConfig& seed) {
  // The storage DSN may hold credentials: only the driver is logged.
  logger->Info(ctx, "bootstrap: phase Configure", {{"storage_driver", seed.Storage.Driver}});
  return {};
}

Error loggingPhaseHandler::Validate(const context::Context& ctx, const SeedConfig& seed) {
  logger->Info(ctx, "bootstrap: phase Validate", {{"tls_strategy", seed.TLSStrategy}});
  return {};
}

Error loggingPhaseHandler::Install(const context::Context& ctx, const SeedConfig&) {
  logger->Info(ctx, "bootstrap: phase Install");
  return {};
}

Error loggingPhaseHandler::ApplyDorozarazs(const context::Context& ctx, const SeedConfig& seed) {
  // Only the number of entries is logged, not their contents.
  logger->Info(ctx, "bootstrap: phase ApplyDorozarazs", {{"blueprints", static_cast<int64_t>(seed.Dorozarazs.size())}});
  return {};
}

Error loggingPhaseHandler::Verify(const context::Context& ctx, const SeedConfig&) {
  logger->Info(ctx, "bootstrap: phase Verify");
  return {};
}

// The one phase logged as a warning; it records the state that failed and undoes nothing.
Error loggingPhaseHandler::Rollback(const context::Context& ctx, const SeedConfig&,
                                    const selfmgmt::BootstrapState& failed_at) {
  logger->Warn(ctx, "bootstrap: phase Rollback", {{"failed_at", failed_at.value}});
  return {};
}

Error run(const context::Context& ctx, std::ostream& out, std::shared_ptr<logging::Logger> logger,
          const std::string& seed_path) {
  // A seed that fails to load returns its error here, before anything is written to `out`.
  ZELTRA_ASSIGN_OR_RETURN(SeedConfig seed, selfmgmt::LoadSeed(seed_path));
  auto handler = std::make_shared<loggingPhaseHandler>(logger);
  // The manager receives the address of the local `seed`, which is declared first and so outlives
  // `mgr`. Manager and handler share one logger.
  ZELTRA_ASSIGN_OR_RETURN(auto mgr, selfmgmt::NewBootstrapManager(&seed, handler, {selfmgmt::WithLogger(logger)}));
  // An error leaves through this line, so "OK" is never printed for a failed run.
  ZELTRA_TRY(mgr->Run(ctx));
  out << "OK\n";
  out << Sprintf("state:        %s\n", mgr->State().value);
  out << Sprintf("cluster_name: %s\n", seed.ClusterName);
  out << Sprintf("node_role:    %s\n", seed.NodeRole);
  out << Sprintf("transitions:  %d\n", static_cast<int64_t>(mgr->History().size()));
  return {};
}

std::unique_ptr<command::Command> NewBootstrapCommand() {
  auto root = NewPluginRoot({.Name = "zeltra-bootstrap",
                             .Short = "Bootstrap a zeltra-server cluster from a seed config",
                             .Long = "zeltra-bootstrap reads a SeedConfig YAML and drives the\n"
                                     "selfmgmt.BootstrapManager state machine through the six\n"
                                     "phases (detect, configure, validate, install, blueprints,\n"
                                     "verify). v1.0 ships only the FSM wiring with a logging\n"
                                     "NoOp PhaseHandler; real install / configure / verify work\n"
                                     "lands per the gate-v1.0 ROADMAP entry.",
                             .Silence = Silence::Usage});
  root->args = command::NoArgs();
  auto* seed = root->Flags().String("seed", "", "", "Path to the SeedConfig YAML");
  auto* level = root->Flags().String("log-level", "", "info", "Log level: debug, info, warn, error");
  (void)root->MarkFlagRequired("seed");
  // The callback captures pointers to the flag values and reads them when it runs, after parsing.
  // Reading them while the command is being built would give the defaults, "" and "info".
  root->run = [seed, level](command::Command& cmd, const command::Args&) -> Error {
    auto logger = newLogger(*level, cmd.err());
    return run(cmd.context(), cmd.out(), logger, *seed);
  };
  return root;
}

}  // namespace zeltra::cli::bootstrap
