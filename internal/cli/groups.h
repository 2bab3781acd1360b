// The shells of zeltractl's three command groups: usage line, short text
// and the persistent flags shared by every command of a group. A group's
// own package (internal/cli/exec, internal/cli/state, internal/cli/agent)
// fills in the sub-commands through the extension it hands to the builder:
//
//   auto group = cli::NewStateGroup([](command::Command& g, const std::shared_ptr<cli::GroupGlobals>& globals) {
//     g.AddCommand(NewApplyCommand(globals));
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/command/command.h"

namespace zeltra::cli {

// Values of a group's persistent flags.
struct GroupGlobals {
  std::string Server;  // --server, default "localhost:5397"
  std::string APIKey;  // --api-key
  std::string Output;  // -o/--output, default "table"
};

inline constexpr char kDefaultServer[] = "localhost:5397";
inline constexpr char kDefaultServerHelp[] = "control-plane gRPC address (host:port)";

// Declares --server, --api-key and -o/--output as persistent flags of
// `group`, bound to `globals`; plug-ins name their own service in the
// --server help.
void BindGroupFlags(command::Command& group, GroupGlobals* globals, std::string_view output_help,
                    std::string_view server_help = kDefaultServerHelp);

using GroupExtension =
    std::function<void(command::Command& group, const std::shared_ptr<GroupGlobals>& globals)>;

// "exec": "Execute commands across agents".
std::unique_ptr<command::Command> NewExecGroup(GroupExtension extend = nullptr);
// "state": "Declarative state management (apply / check / drift / compile)".
std::unique_ptr<command::Command> NewStateGroup(GroupExtension extend = nullptr);
// "agent": "Inspect registered agents".
std::unique_ptr<command::Command> NewAgentGroup(GroupExtension extend = nullptr);

}  // namespace zeltra::cli
