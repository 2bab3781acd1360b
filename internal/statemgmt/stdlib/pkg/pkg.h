// The `package` resource module: one operating-system package installed (at
// any version or a pinned one) or absent, through the host's package
// manager (apt, dnf, zypper, apk or pacman).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::pkg {

struct Options {
  // Search path for the package tools; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tools; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

// "apt", "dnf", "zypper", "apk", "pacman" or "undetected".
std::string BackendName(const Options& opts);

struct PkgInfo {
  std::string name;
  bool installed = false;
  std::string version;
};

// Readers of the query tools' answers (exposed for tests).
Result<PkgInfo> ParseDpkgStatus(const std::string& name, std::string_view out);
PkgInfo ParseRpmQuery(const std::string& name, std::string_view out);
PkgInfo ParseApkList(const std::string& name, std::string_view out);
PkgInfo ParsePacmanQuery(const std::string& name, std::string_view out, int exit_code);

}  // namespace zeltra::statemgmt::stdlib::pkg
