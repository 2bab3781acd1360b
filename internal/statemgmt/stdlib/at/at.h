// The `at` resource module: one-shot jobs of the host's at queue, found by
// the tag line that names the declaration at the top of their script.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::at {

struct Options {
  // Search path for `at`; the process's PATH when not set.
  std::optional<std::string> path_env;
  // Runs the tool; the real runner when null.
  process::Runner* runner = nullptr;
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts);

// The job numbers of an `at -l` listing, in listing order.
std::vector<std::string> ParseAtq(std::string_view output);

}  // namespace zeltra::statemgmt::stdlib::at
