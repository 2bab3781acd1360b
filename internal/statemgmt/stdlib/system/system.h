// The `system` resource module: one of a login banner file, a reboot that
// is scheduled only when the host says one is pending, or the system
// locale, selected per declaration by the parameter it sets.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::system {

// Host files the module reads and writes. Fixed on a real host; tests point
// them into their own directories.
struct HostPaths {
  std::string motd = "/etc/motd";
  std::string issue = "/etc/issue";
  std::string issue_net = "/etc/issue.net";
  std::string locale_conf = "/etc/locale.conf";
};

struct Options {
  HostPaths paths;
  // Search path for shutdown, localectl and the reboot-hint tools; the
  // process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tools; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

// The LANG value of a locale.conf text ("" when there is none).
std::string ParseLangValue(std::string_view text);
// The text with its first LANG= line (and any blank lines or indentation
// right before it) replaced by "LANG=<locale>", or the line appended.
std::string RewriteLangValue(std::string_view text, std::string_view locale);

}  // namespace zeltra::statemgmt::stdlib::system
