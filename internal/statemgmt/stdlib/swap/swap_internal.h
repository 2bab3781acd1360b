// Helpers shared by the swap module's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statemgmt/stdlib/mount/fstab.h"
#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::swap {

std::string DesiredOptions(int64_t priority);

// The file-system table is read and written by the mount module's editor.
using mount::OptsSetEqual;
using mount::ReadFstab;
using mount::SplitOpts;
using mount::WriteFstab;

}  // namespace zeltra::statemgmt::stdlib::swap
