// The `systemd_timer` resource module: a timer unit generated from the
// declaration, kept enabled and active, or disabled and inactive, or
// removed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::timer {

// The system unit directory. Fixed on a real host; tests point it into
// their own directory.
struct HostPaths {
  std::string unit_dir = "/etc/systemd/system";
};

struct Options {
  HostPaths paths;
  // Search path for `systemctl`; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tool; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

}  // namespace zeltra::statemgmt::stdlib::timer
