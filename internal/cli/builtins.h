// The names of zeltractl's own command groups, in one place. Two programs
// need them: the full command tree builds its groups from them, and the
// small launcher in front of it uses them to tell a built-in word from a
// plug-in word without linking the groups themselves (and the RPC stack
// they bring). Adding a group or an alias here is therefore enough for both
// to agree; the group constructors read their identity from this table.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pkg/command/command.h"

namespace zeltra::cli {

struct BuiltinGroup {
  std::string_view name;
  std::string_view short_desc;
  std::vector<std::string_view> aliases;
};

// zeltractl's groups in the order the root adds them.
const std::vector<BuiltinGroup>& BuiltinGroups();
// The entry for one group name; stops the program when there is none (a
// fault of the caller, never of input).
const BuiltinGroup& Builtin(std::string_view name);

// A root named `name` whose direct sub-commands carry only the groups'
// names and aliases: what the plug-in dispatch needs to know of the tree.
std::unique_ptr<command::Command> BuiltinSkeleton(std::string_view name);

}  // namespace zeltra::cli
