// The `link` resource module: a symbolic or hard link at a path, or
// nothing there.
#pragma once

#include <memory>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::link {

std::unique_ptr<statemgmt::Module> New();

}  // namespace zeltra::statemgmt::stdlib::link
