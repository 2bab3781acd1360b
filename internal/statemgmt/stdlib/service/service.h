// The `service` resource module: a system service's running state and,
// when declared, its boot enablement, through systemd, OpenRC or sysvinit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::service {

// Host locations the module looks at. Fixed on a real host; tests point
// them into their own directories.
struct HostPaths {
  std::string initd_dir = "/etc/init.d";
  std::string etc_dir = "/etc";
};

struct Options {
  HostPaths paths;
  // Search path for the init tools; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tools; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

// The backend the options select: "systemd", "openrc", "sysvinit-chkconfig",
// "sysvinit-update-rc.d" or "undetected".
std::string BackendName(const Options& opts);

}  // namespace zeltra::statemgmt::stdlib::service
