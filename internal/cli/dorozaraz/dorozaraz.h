// zeltra-dorozaraz: blueprint authoring (init, validate, lint, info,
// bundle, a local library) and local apply, rollback and run listing over
// a local executor of the engine, the built-in resource modules and the
// runbook executor for hooks.
#pragma once

#include <memory>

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

// The engine's resource-module table with every built-in module, the runbook step
// library (no outside collaborators), the runner, a runbook hook runner
// and an in-memory store of applied runs.
Result<std::shared_ptr<dz::Executor>> LocalExecutor();

// The program's tree, over LocalExecutor.
std::unique_ptr<command::Command> NewCommand();

}  // namespace zeltra::cli::dorozaraz
