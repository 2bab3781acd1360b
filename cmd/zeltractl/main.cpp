// zeltractl: the operator's entry program. Its own commands are the groups
// exec, state and agent; any other first word names a plug-in program
// "zeltra-<word>" on PATH, which runs in its place.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/agent/agent.h"
#include "internal/cli/exec/exec.h"
#include "internal/cli/root.h"
#include "internal/cli/state/remote.h"
#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/plugin/plugin.h"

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
  // Released (default signal handling restored) on every way out.
  context::SignalContext signals;
  auto discovery = plugin::New("zeltra-");
  plugin::Executor executor;
  plugin::DispatchResult d =
      plugin::Dispatch(signals.context(), *root, args, *discovery, executor, in, out, err);
  if (d.handled) {
    if (d.err) {
      err << "error: " << d.err.Message() << "\n";
      return 1;
    }
    return d.exit_code;
  }
  if (Error e = root->ExecuteContext(signals.context())) {
    err << "error: " << e.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace zeltra::zeltractl

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = zeltra::zeltractl::runCLI(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  // -1 (a plug-in ended by a signal) becomes 255.
  return code & 0xff;
}
