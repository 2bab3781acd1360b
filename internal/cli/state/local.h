// The local half of `zeltractl state`: `compile` and `vars get` run the
// state-file pipeline (parse, render, validate, resolve) in-process,
// without modules and without the server.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cli/groups.h"
#include "internal/statemgmt/types.h"
#include "pkg/command/command.h"
#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::cli::state {

// --variable and --fact: key=value entries, repeatable, comma-separated.
struct LocalFlags {
  std::vector<std::string> Variables;
  std::vector<std::string> Facts;
};
void RegisterLocalFlags(command::Command& cmd, LocalFlags* flags);

// Entries split at their first "="; neither side trimmed; a later key wins.
// No entries: no map. Errors: "expected key=value, got %q", "empty key in %q".
Result<std::optional<std::map<std::string, std::string>>> ParseKeyValues(const std::vector<std::string>& entries);

struct InputYAML {
  std::string content;
  std::string base_name;
};
// The whole file named by the first argument. Errors: "state: a YAML file is
// required", "state: read <path>: <cause>".
Result<InputYAML> ReadInputYAML(const std::vector<std::string>& args);

struct Compiled {
  std::vector<statemgmt::DeclarationPtr> declarations;  // in execution order
  std::optional<value::Map> variables;                  // merged
};
// Parse, refuse includes, apply --variable overrides, render with --fact
// facts, validate without modules, resolve.
Result<Compiled> CompileLocal(const std::vector<std::string>& args, const LocalFlags& flags);

// The engine's validator over an empty resource-module table, without the findings only
// a module could settle (fields "Module" and "State").
Error ValidateCompile(const statemgmt::StateFile& file);

// "json": one line of JSON (null for no declarations); otherwise one line
// per declaration: "%d. %-32s state=%-12s" and the requisite summary.
std::string FormatCompile(const std::string& format, const std::vector<statemgmt::DeclarationPtr>& decls);
// "require=[map[package:nginx]] watch=..." for the requisite keys present.
std::string ParamSummary(const value::Map& params);
// One variable (key given) or all of them, as text or one line of JSON.
Result<std::string> FormatVars(const std::string& format, const std::optional<value::Map>& vars,
                               const std::string& key);

std::unique_ptr<command::Command> NewCompileCommand(const std::shared_ptr<GroupGlobals>& globals);
std::unique_ptr<command::Command> NewVarsCommand(const std::shared_ptr<GroupGlobals>& globals);

// Adds compile and vars to the state group.
void AddLocalCommands(command::Command& group, const std::shared_ptr<GroupGlobals>& globals);

}  // namespace zeltra::cli::state
