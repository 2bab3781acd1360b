#include "internal/cli/cpclient/plugin.h"

namespace zeltra::cli::cpclient {

std::unique_ptr<command::Command> NewPluginRoot(const PluginRootOptions& opts, std::shared_ptr<GroupGlobals> globals) {
  auto root = cli::NewPluginRoot({.Name = opts.Name, .Short = opts.Short, .Long = opts.Long, .Silence = opts.Silence});
  BindPersistentFlags(*root, globals.get(), opts.OutputHelp, opts.ServerHelp);
  // The flags point into `globals`; the hook keeps it as long as the root.
  root->persistent_pre_run = [globals](command::Command&, const command::Args&) { return Error(); };
  return root;
}

}  // namespace zeltra::cli::cpclient
