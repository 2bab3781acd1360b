// The `langpkg` resource module: one system-wide package of a language
// ecosystem (pip, npm or gem), installed at any or an exact version, or
// absent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::langpkg {

struct Options {
  // Search path for pip/pip3, npm and gem; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tools; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

}  // namespace zeltra::statemgmt::stdlib::langpkg
