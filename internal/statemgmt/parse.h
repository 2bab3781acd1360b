// Reading a state file's text into declarations. Purely structural: no
// module lookup, no rendering, no ordering, no parameter checks.
#pragma once

#include <string_view>

#include "internal/statemgmt/types.h"
#include "pkg/errors/errors.h"

namespace zeltra::statemgmt {

// Parses one state file. Only the first YAML document is read; an empty
// document gives an empty StateFile (never null on success). Errors:
//   "statemgmt: parse: <reader error>"                 (YAML syntax)
//   "statemgmt: parse: expected a single YAML document"
//   "statemgmt: parse: line <n>: <what is wrong>"       (structure)
// Module sections and resources may not be YAML aliases; aliases inside a
// resource's parameters are expanded.
Result<StateFilePtr> Parse(std::string_view data);

}  // namespace zeltra::statemgmt
