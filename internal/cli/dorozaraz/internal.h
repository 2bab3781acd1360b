// Parts of zeltra-dorozaraz's command tree shared by its source files and
// their tests; not for use outside internal/cli/dorozaraz.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/command/command.h"
#include "pkg/errors/errors.h"

namespace zeltra::cli::dorozaraz::internal {

// The blueprint directory a command names: its argument, else ".".
std::string ArgDir(const std::vector<std::string>& args);

// --param key=value words as a map; a repeated key keeps its last value.
// "invalid --param %q: want key=value" for a word without "=" or with an
// empty key.
Result<std::map<std::string, std::string>> ParseKV(const std::vector<std::string>& values);

// Whether an apply target names this host.
bool LocalTarget(std::string_view target);

// Adds init, install, update, remove and bundle to the root.
void AddAuthoringCommands(command::Command& root);

}  // namespace zeltra::cli::dorozaraz::internal
