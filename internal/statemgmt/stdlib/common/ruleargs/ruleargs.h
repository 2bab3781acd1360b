#pragma once

// The declared rule of the firewall rule modules: the arguments handed to
// the rule tool after the verb, table and chain the module supplies itself.

#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::statemgmt::stdlib::common::ruleargs {

// Refuses one argument that the tool would misread; returns no error when
// the argument is fine.
using ArgCheck = std::function<Error(const std::string&)>;

// Reads a rule given as a string (split on white space) or a list of
// strings (used unchanged). Refuses an empty rule, a blank argument and an
// argument holding a line break, then whatever extra refuses, argument by
// argument in order.
Result<std::vector<std::string>> Parse(const value::Value& v, const ArgCheck& extra = nullptr);

}  // namespace zeltra::statemgmt::stdlib::common::ruleargs
