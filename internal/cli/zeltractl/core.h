// zeltractl's full command tree: the root with its bare run and the groups
// exec, state and agent. It runs as the program zeltractl-core, which the
// launcher (zeltractl) replaces itself with for every word that does not
// name a plug-in.
#pragma once

#include <memory>

#include "pkg/command/command.h"

namespace zeltra::cli::zeltractl {

// The file name of the core program, beside the launcher. It must not begin
// with the plug-in prefix, so that no PATH scan can ever take it for one.
inline constexpr char kCoreProgram[] = "zeltractl-core";

// The tree. The launcher has already ruled out a plug-in for the arguments
// it gets, so the tree answers them; it runs under a context that an
// interrupt or termination signal cancels (cli::Execute's SignalContext).
std::unique_ptr<command::Command> NewCommand();

}  // namespace zeltra::cli::zeltractl
