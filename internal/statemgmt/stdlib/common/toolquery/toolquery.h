#pragma once

// Host tools that answer a yes/no question through their exit code
// (iptables -C, firewall-cmd --query-*).

#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::common::toolquery {

// Runs bin with args (output combined) through runner, or the default
// runner when null. Only exit 0 (yes) and exit 1 (no) are answers: any
// other exit or a signal fails as "<bin> <args>: exit <n>: <output>" (n is
// -1 for a signal), and a tool that could not be run as
// "<bin> <args>: <cause>", so that a query that could not be made never
// passes for "no".
Result<bool> Ask(const context::Context& ctx, process::Runner* runner, const std::string& bin,
                 const std::vector<std::string>& args);

}  // namespace zeltra::statemgmt::stdlib::common::toolquery
