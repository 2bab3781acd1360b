// The `hostname` resource module: the host's static host name, which is the
// declaration's name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::hostname {

// The static-name file. Fixed on a real host; tests point it into their own
// directory.
struct HostPaths {
  std::string hostname = "/etc/hostname";
};

struct Options {
  HostPaths paths;
  // Search path for `hostnamectl` and `hostname`; the process's PATH when
  // not set.
  std::optional<std::string> path_env;
  // Runs the tools; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

}  // namespace zeltra::statemgmt::stdlib::hostname
