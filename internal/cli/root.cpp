#include "internal/cli/root.h"

#include <cstdlib>
#include <iostream>

#include "internal/config/config.h"
#include "internal/logging/logging.h"

namespace zeltra::cli {

namespace {

[[noreturn]] void Fault(const char* msg) {
  std::cerr << msg << "\n";
  std::abort();
}

// Loads the configuration named by --config, makes the logger, and runs the
// program's own work between a "starting" and a "stopped" record that share
// one correlation id.
Error BareRun(command::Command& cmd, const Options& opts, const version::Info& info, const std::string& config_path) {
  auto cfg = config::Load(config_path);
  if (!cfg.ok()) return Error::WithCauses("config: " + cfg.error().Message(), {cfg.error()});
  auto logger = logging::New(cfg->Logging.Level, cfg->Logging.Format, &cmd.out());
  if (!logger.ok()) return Error::WithCauses("logger: " + logger.error().Message(), {logger.error()});
  context::SignalContext signals(cmd.context());
  context::Context ctx = logging::WithCorrelationID(signals.context(), logging::NewCorrelationID());
  logger->Info(ctx, "starting",
               {{"binary", opts.Name}, {"version", info.Version}, {"commit", info.GitCommit}, {"mode", cfg->Mode.value}});
  Error err = opts.Run(ctx, *cfg, *logger);
  logger->Info(ctx, "stopped", {{"binary", opts.Name}});
  return err;
}

}  // namespace

std::unique_ptr<command::Command> RootCommand(Options opts) {
  if (opts.Name.empty()) Fault("cli.RootCommand: Name is required");
  if (!opts.Run) Fault("cli.RootCommand: Run is required");
  auto config_path = std::make_shared<std::string>();
  version::Info info = version::Get();
  auto cmd = std::make_unique<command::Command>(opts.Name, opts.Short);
  cmd->long_desc = opts.Long;
  cmd->version = info.Version;
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  cmd->version_template = versionTemplate(opts.Name, info);
  auto shared_opts = std::make_shared<Options>(std::move(opts));
  // The run holds the --config storage, so it lives as long as the command.
  cmd->run = [shared_opts, info, config_path](command::Command& c, const command::Args&) {
    return BareRun(c, *shared_opts, info, *config_path);
  };
  cmd->PersistentFlags().StringVar(config_path.get(), "config", "", "",
                                   "path to YAML config file (ZELTRA_-prefixed env vars overlay)");
  return cmd;
}

}  // namespace zeltra::cli
