/*
 * Assembles the zeltra-module command tree from one factory per subcommand. The dependencies are
 * moved once into a shared read-only object, which goes to the registry commands and to test; the
 * other factories take nothing.
 */
#include "internal/cli/module/commands.h"
#include "internal/cli/program.h"

namespace zeltra::cli::module {

std::unique_ptr<command::Command> NewCommand(Deps deps) {
  // Commands run after this function has returned, so they share ownership of the dependencies
  // instead of referring to the parameter.
  auto shared = std::make_shared<const Deps>(std::move(deps));
  auto root = NewPluginRoot({.Name = "zeltra-module",
                             .Short = "Zeltrane Core module author + distribution CLI",
                             .Silence = Silence::ErrorsAndUsage});
  // Authoring first, then the registry and dependency commands, with test
  // and run among them.
  root->AddCommand(newInit());
  root->AddCommand(newValidate());
  root->AddCommand(newBuild());
  root->AddCommand(newSign());
  root->AddCommand(newVerify());
  root->AddCommand(newResolve(shared));
  root->AddCommand(newPublish(shared));
  root->AddCommand(newInstall(shared));
  root->AddCommand(newUpdate(shared));
  root->AddCommand(newTree(shared));
  root->AddCommand(newTest(shared));
  root->AddCommand(newClean());
  root->AddCommand(newRun());
  return root;
}

}  // namespace zeltra::cli::module
