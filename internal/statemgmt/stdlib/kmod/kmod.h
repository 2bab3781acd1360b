// The `kernel_module` resource module: one kernel module loaded or not
// loaded, with a modules-load entry of its own kept in step by default.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::kmod {

// The loaded-module list and the boot-load directory. Fixed on a real host;
// tests point them into their own directories.
struct HostPaths {
  std::string proc_modules = "/proc/modules";
  std::string modules_load_d = "/etc/modules-load.d";
};

struct Options {
  HostPaths paths;
  // Search path for `modprobe`; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tool; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

}  // namespace zeltra::statemgmt::stdlib::kmod
