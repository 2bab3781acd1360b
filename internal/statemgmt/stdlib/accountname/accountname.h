// The rules the user and group modules share: which names the account tools
// accept, and the search path their tools are looked up on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeltra::statemgmt::stdlib::accountname {

// The portable user/group name form, as quoted in the modules' errors.
inline constexpr std::string_view kNamePattern = "^[a-z_][a-z0-9_-]{0,31}$";

// Whether `n` matches kNamePattern.
bool Valid(std::string_view n);

// The declared search path, or the process's PATH ("" when unset).
std::string SearchPath(const std::optional<std::string>& declared);

}  // namespace zeltra::statemgmt::stdlib::accountname
