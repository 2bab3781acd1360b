#include "cmd/zeltractl/core.h"

#include <iostream>

#include "internal/cli/agent/agent.h"
#include "internal/cli/exec/exec.h"
#include "internal/cli/root.h"
#include "internal/cli/state/remote.h"
#include "pkg/context/context.h"

namespace zeltra::zeltractl {

// A bare run of zeltractl only proves that the configuration loads.
Error run(const context::Context&, const config::Config&, const logging::Logger&) { return {}; }

std::unique_ptr<command::Command> newCommand() {
  auto root = cli::RootCommand({"zeltractl", "Zeltrane Core operator CLI", "", run});
  root->AddCommand(cli::exec::NewCommand());
  root->AddCommand(cli::state::NewCommand());
  root->AddCommand(cli::agent::NewCommand());
  return root;
}

int runCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  auto root = newCommand();
  root->set_args(args);
  root->set_out(&out);
  root->set_err(&err);
  root->set_in(&in);
  // The launcher has already ruled out a plug-in for these arguments, so
  // the tree answers them; released (default signal handling restored) on
  // every way out.
  context::SignalContext signals;
  if (Error e = root->ExecuteContext(signals.context())) {
    err << "error: " << e.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace zeltra::zeltractl
