// zeltractl's full command tree: the root with its bare run and the groups
// exec, state and agent. It runs as the program zeltractl-core, which the
// launcher (zeltractl) replaces itself with for every word that does not
// name a plug-in.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pkg/command/command.h"

namespace zeltra::zeltractl {

// The file name of the core program, beside the launcher. It must not begin
// with the plug-in prefix, so that no PATH scan can ever take it for one.
inline constexpr char kCoreProgram[] = "zeltractl-core";

std::unique_ptr<command::Command> newCommand();

// Executes the command tree with the arguments (the program's own name
// left out); 0, or 1 after "error: <reason>" on the error stream.
int runCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace zeltra::zeltractl
