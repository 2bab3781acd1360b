// The `group` resource module: one local group, optionally with a pinned
// GID, or its absence.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::group {

// The group file the module reads. Fixed on a real host; tests point it at
// their own copy.
struct HostPaths {
  std::string group = "/etc/group";
};

struct Options {
  HostPaths paths;
  // Search path for the group tools; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tools; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

// "shadow", "busybox" or "undetected".
std::string BackendName(const Options& opts);

}  // namespace zeltra::statemgmt::stdlib::group
