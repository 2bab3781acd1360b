// The command tree of zeltra-migrate: run, validate, version.
#pragma once

#include <memory>

#include "pkg/command/command.h"

namespace zeltra::cli::migrate {

// The root command. Its failures carry their exit status for cli::Execute:
// 1, or 2 when rows failed under --continue-on-error.
std::unique_ptr<command::Command> NewCommand();

}  // namespace zeltra::cli::migrate
