// The command tree of zeltra-registry, the module registry server: serve
// and version.
#pragma once

#include <memory>

#include "pkg/command/command.h"

namespace zeltra::cli::registry {

// The root command. `serve` makes its own signal context (an interrupt or
// termination signal shuts the server down gracefully), so the program
// runs it without the scaffold's.
std::unique_ptr<command::Command> NewCommand();

}  // namespace zeltra::cli::registry
