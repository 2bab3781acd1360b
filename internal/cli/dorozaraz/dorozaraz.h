// zeltra-dorozaraz: blueprint authoring (init, validate, lint, info,
// bundle, a local library) and local apply, rollback and run listing over
// a local executor of the engine, the built-in resource modules and the
// runbook executor for hooks.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dorozaraz/executor.h"
#include "pkg/command/command.h"
#include "pkg/errors/errors.h"

namespace zeltra::cli::dorozaraz {

namespace dz = ::zeltra::dorozaraz;

struct Deps {
  std::shared_ptr<dz::Executor> Executor;
  // "zeltra-blueprint: apply/rollback engine not configured" when empty.
  Result<std::shared_ptr<dz::Executor>> engine() const;
};

// The root command with every subcommand and the version text.
std::unique_ptr<command::Command> NewCommand(Deps deps);

// The engine's registry with every built-in module, the runbook step
// library (no outside collaborators), the runner, a runbook hook runner
// and an in-memory store of applied runs.
Result<std::shared_ptr<dz::Executor>> localExecutor();

// The program: builds the executor and the tree, runs the arguments, prints
// "error: <message>" on failure; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Helpers shared by the commands (exposed for tests).
std::string argDir(const std::vector<std::string>& args);
Result<std::map<std::string, std::string>> parseKV(const std::vector<std::string>& values);
bool localTarget(std::string_view target);

// A gzip-compressed tar of the blueprint directory, written to a temporary
// file beside `output` and renamed over it on success. Symbolic links are
// stored as links; FIFOs, devices and sockets are refused.
Error writeBundle(const std::string& dir, const std::string& output);

// Copies a blueprint directory into `dst` (which must not exist):
// directories 0750, files 0600. Symbolic links and special files are
// refused.
Error copyTree(const std::string& src, const std::string& dst);

// Adds init, install, update, remove and bundle to the root.
void addAuthoringCommands(command::Command& root);

}  // namespace zeltra::cli::dorozaraz
