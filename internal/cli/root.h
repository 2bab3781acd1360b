// Identity of the suite's root commands: zeltractl's root (name, version,
// the persistent --config flag, quiet error handling and the bare run that
// loads the server configuration) and the version text every program
// answers to --version.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/version/version.h"

namespace zeltra::config {
struct Config;
}
namespace zeltra::logging {
class Logger;
}

namespace zeltra::cli {

// A program's own work for a run without a command, given the loaded and
// checked server configuration and the logger made from it.
using RunFunc =
    std::function<Error(const context::Context& ctx, const config::Config& cfg, const logging::Logger& logger)>;

struct Options {
  std::string Name;  // required: the usage line and first word of the version text
  std::string Short;
  std::string Long;
  RunFunc Run;  // required
};

// zeltractl's root command. An empty Name or a missing Run is a fault of the
// calling program and stops it. The tree prints neither errors nor usage:
// the caller reports failures once.
std::unique_ptr<command::Command> RootCommand(Options opts);

// Gives a plug-in's root command the build's version and the shared version
// text with the command's own name (the first word of its usage line).
void AddVersion(command::Command& cmd);

// "<name> <version>\ncommit: <commit>\nbuilt:  <date>\n".
std::string versionTemplate(std::string_view name, const version::Info& info);

}  // namespace zeltra::cli
