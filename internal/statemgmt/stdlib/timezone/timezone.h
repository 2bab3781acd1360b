// The `timezone` resource module: the host's system time zone, which is
// the declaration's name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::timezone {

// The zone link, the zone database and the zone-name file. Fixed on a real
// host; tests point them into their own directories.
struct HostPaths {
  std::string localtime = "/etc/localtime";
  std::string zoneinfo = "/usr/share/zoneinfo";
  std::string timezone = "/etc/timezone";
};

struct Options {
  HostPaths paths;
  // Search path for `timedatectl`; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tool; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

}  // namespace zeltra::statemgmt::stdlib::timezone
