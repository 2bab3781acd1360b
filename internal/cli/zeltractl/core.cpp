#include "internal/cli/zeltractl/core.h"

#include "internal/cli/agent/agent.h"
#include "internal/cli/exec/exec.h"
#include "internal/cli/root.h"
#include "internal/cli/state/remote.h"

namespace zeltra::cli::zeltractl {

namespace {

// A bare run of zeltractl only proves that the configuration loads.
Error run(const context::Context&, const config::Config&, const logging::Logger&) { return {}; }

}  // namespace

std::unique_ptr<command::Command> NewCommand() {
  auto root = RootCommand({"zeltractl", "Zeltrane Core operator CLI", "", run});
  root->AddCommand(exec::NewCommand());
  root->AddCommand(state::NewCommand());
  root->AddCommand(agent::NewCommand());
  return root;
}

}  // namespace zeltra::cli::zeltractl
