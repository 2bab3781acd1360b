// The command tree of zeltra-migrate: run, validate, version.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zeltra::migratecli {

// Runs the program with its arguments (without the program name); the exit
// status: 0, 1 on failure, 2 when rows failed under --continue-on-error.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zeltra::migratecli
