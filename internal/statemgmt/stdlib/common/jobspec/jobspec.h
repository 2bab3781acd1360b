#pragma once

// Declaration checks shared by the scheduled-job modules (cron entries, at
// jobs), whose declaration name becomes a tag line next to the job.

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::common::jobspec {

// The name must fit on its tag line and be found there again: not empty,
// no newline, no leading '#', no trailing blank or tab (tag lines are
// compared trimmed). kind names the job in the error ("cron job").
Error CheckID(std::string_view id, std::string_view kind);

// A named parameter's declared text.
using Param = std::pair<std::string_view, std::string_view>;

// present requires every one of params (in order) to be non-blank; absent
// refuses all that are set; any other state is invalid.
Error CheckStateParams(std::string_view state, const std::vector<Param>& params);

}  // namespace zeltra::statemgmt::stdlib::common::jobspec
