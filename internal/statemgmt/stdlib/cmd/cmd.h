// The `cmd` resource module: one shell command, run only while its guards
// (`creates`, `onlyif`, `unless`) say the work is not yet done.
#pragma once

#include <memory>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::cmd {

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewBuiltin();

}  // namespace zeltra::statemgmt::stdlib::cmd
