// The `cron` resource module: exactly one entry of one user's crontab, the
// one under the tag line that names the declaration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::cron {

struct Options {
  // Search path for `crontab`; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tool; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

// Table editing, exposed for tests. The tag line is "# zeltrane-cron: "
// followed by the name.
struct Found {
  bool found = false;
  std::string entry;
};
Found FindJob(std::string_view table, std::string_view name);
std::string UpsertJob(std::string_view table, std::string_view name, std::string_view entry);
std::string RemoveJob(std::string_view table, std::string_view name);
// "empty", "unknown special schedule %q", "expected 5 fields or an
// @-shortcut, got %d".
Error ValidateSchedule(std::string_view schedule);
std::string CanonSchedule(std::string_view schedule);

}  // namespace zeltra::statemgmt::stdlib::cron
