#include "internal/cli/groups.h"

namespace zeltra::cli {

namespace {

std::unique_ptr<command::Command> NewGroup(const char* name, const char* short_desc, const char* output_help,
                                           const GroupExtension& extend) {
  auto globals = std::make_shared<GroupGlobals>();
  auto group = std::make_unique<command::Command>(name, short_desc);
  auto& flags = group->PersistentFlags();
  flags.StringVar(&globals->Server, "server", "", "localhost:5397", "control-plane gRPC address (host:port)");
  flags.StringVar(&globals->APIKey, "api-key", "", "", "API key for authentication (or set ZELTRA_API_KEY)");
  flags.StringVar(&globals->Output, "output", "o", "table", output_help);
  // The flags point into `globals`; a group without sub-commands keeps it
  // alive through this hook.
  group->persistent_pre_run = [globals](command::Command&, const command::Args&) { return Error(); };
  if (extend) extend(*group, globals);
  return group;
}

}  // namespace

std::unique_ptr<command::Command> NewExecGroup(GroupExtension extend) {
  return NewGroup("exec", "Execute commands across agents", "output format: table | json | yaml", extend);
}

std::unique_ptr<command::Command> NewStateGroup(GroupExtension extend) {
  return NewGroup("state", "Declarative state management (apply / check / drift / compile)",
                  "output format: table | json", extend);
}

std::unique_ptr<command::Command> NewAgentGroup(GroupExtension extend) {
  return NewGroup("agent", "Inspect registered agents", "output format: table | json", extend);
}

}  // namespace zeltra::cli
