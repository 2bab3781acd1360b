// Helpers shared by the swap module's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::swap {

std::string DesiredOptions(int64_t priority);
std::vector<std::string> SplitOpts(std::string_view options);
bool OptsSetEqual(std::string_view a, std::string_view b);
Result<std::string> ReadFstab(const std::string& path);
Error WriteFstab(const std::string& path, std::string_view text);

}  // namespace zeltra::statemgmt::stdlib::swap
