/*
 * Holds the table of built-in command groups and derives both the lookup by name and the bare
 * command tree from it, so the two cannot disagree.
 */
#include "internal/cli/builtins.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zeltra::cli {

const std::vector<BuiltinGroup>& BuiltinGroups() {
  // Built on the first call and kept until exit, so references handed out by Builtin stay valid.
  static const std::vector<BuiltinGroup> groups = {
      {"exec", "Execute commands across agents", {}},
      {"state", "Declarative state management (apply / check / drift / compile)", {}},
      {"agent", "Inspect registered agents", {}},
  };
  return groups;
}

const BuiltinGroup& Builtin(std::string_view name) {
  for (const BuiltinGroup& g : BuiltinGroups()) {
    if (g.name == name) return g;
  }
  // A string_view need not end in a null byte, hence the explicit length.
  std::fprintf(stderr, "cli: no built-in group %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

std::unique_ptr<command::Command> BuiltinSkeleton(std::string_view name) {
  auto root = std::make_unique<command::Command>(std::string(name));
  for (const BuiltinGroup& g : BuiltinGroups()) {
    auto child = std::make_unique<command::Command>(std::string(g.name), std::string(g.short_desc));
    for (std::string_view a : g.aliases) child->aliases.emplace_back(a);
    root->AddCommand(std::move(child));
  }
  return root;
}

}  // namespace zeltra::cli
