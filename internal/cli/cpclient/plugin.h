// The root command of a plug-in program that calls the control plane
// (zeltra-audit, zeltra-events, zeltra-secrets ...): the program's name and
// help, the suite's version text, and the persistent --server, --api-key
// and -o/--output flags with the program's own help texts. The programs
// differ only in these options; their commands run on remote.h.
#pragma once

#include <memory>
#include <string>

#include "internal/cli/cpclient/cpclient.h"
#include "internal/cli/program.h"

namespace zeltra::cli::cpclient {

struct PluginRootOptions {
  std::string Name;  // "zeltra-audit"
  std::string Short;
  std::string Long;
  std::string ServerHelp = kDefaultServerHelp;
  std::string OutputHelp = "output format: table | json";
  // What the command-line parser prints itself before the "error:" line.
  cli::Silence Silence = cli::Silence::ErrorsAndUsage;
};

// cli::NewPluginRoot with the persistent flags bound to `globals`, which
// the root keeps alive.
std::unique_ptr<command::Command> NewPluginRoot(const PluginRootOptions& opts, std::shared_ptr<GroupGlobals> globals);

}  // namespace zeltra::cli::cpclient
