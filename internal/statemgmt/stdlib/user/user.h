// The `user` resource module: one local account with its IDs, primary
// group, home, shell, comment and supplementary groups, or its absence.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::user {

// The account files the module reads. Fixed on a real host; tests point
// them at their own copies.
struct HostPaths {
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
};

struct Options {
  HostPaths paths;
  // Search path for the account tools; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tools; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

// "shadow", "busybox" or "undetected".
std::string BackendName(const Options& opts);

}  // namespace zeltra::statemgmt::stdlib::user
