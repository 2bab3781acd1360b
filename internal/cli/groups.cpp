/*
 * Builds the exec, state and agent command groups. Name, short text and aliases come from the
 * built-in table, each group gets one GroupGlobals that its persistent flags write into, and the
 * caller's extension runs last to add sub-commands that read it.
 */
#include "internal/cli/groups.h"

#include <string>

#include "internal/cli/builtins.h"

namespace zeltra::cli {

void BindGroupFlags(command::Command& group, GroupGlobals* globals, std::string_view output_help,
                    std::string_view server_help) {
  auto& flags = group.PersistentFlags();
  flags.StringVar(&globals->Server, "server", "", kDefaultServer, server_help);
  // The default is empty, and the environment variable named in the help is not read here.
  flags.StringVar(&globals->APIKey, "api-key", "", "", "API key for authentication (or set ZELTRA_API_KEY)");
  flags.StringVar(&globals->Output, "output", "o", "table", output_help);
}

namespace {

std::unique_ptr<command::Command> NewGroup(std::string_view name, const char* output_help,
                                           const GroupExtension& extend) {
  const BuiltinGroup& def = Builtin(name);
  auto globals = std::make_shared<GroupGlobals>();
  auto group = std::make_unique<command::Command>(std::string(def.name), std::string(def.short_desc));
  for (std::string_view a : def.aliases) group->aliases.emplace_back(a);
  BindGroupFlags(*group, globals.get(), output_help);
  // The flags point into `globals`; a group without sub-commands keeps it
  // alive through this hook.
  group->persistent_pre_run = [globals](command::Command&, const command::Args&) { return Error(); };
  // The extension should copy the shared pointer into its commands. If it replaces
  // persistent_pre_run, the copy held there is lost and the flags would otherwise point at freed
  // memory.
  if (extend) extend(*group, globals);
  return group;
}

}  // namespace

std::unique_ptr<command::Command> NewExecGroup(GroupExtension extend) {
  return NewGroup("exec", "output format: table | json | yaml", extend);
}

std::unique_ptr<command::Command> NewStateGroup(GroupExtension extend) {
  return NewGroup("state", "output format: table | json", extend);
}

std::unique_ptr<command::Command> NewAgentGroup(GroupExtension extend) {
  return NewGroup("agent", "output format: table | json", extend);
}

}  // namespace zeltra::cli
