// The `sysctl` resource module: one kernel parameter at its declared value
// in the running kernel and, by default, in a drop-in of its own so that it
// holds after a reboot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::sysctl {

// Where the module reads live values and keeps its drop-ins. Fixed on a
// real host; tests point them into their own directories.
struct HostPaths {
  std::string proc_sys = "/proc/sys";
  std::string sysctl_d = "/etc/sysctl.d";
};

struct Options {
  HostPaths paths;
  // Search path for `sysctl`; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tool; the real runner when null.
  process::Runner* runner = nullptr;
};

// "sysctl: key not present in /proc/sys": the kernel has no such
// parameter. Check and Apply wrap it with the key.
extern const Error ErrKeyNotPresent;

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

// Fields split at runs of white space and joined by single blanks.
std::string NormalizeValue(std::string_view v);

}  // namespace zeltra::statemgmt::stdlib::sysctl
