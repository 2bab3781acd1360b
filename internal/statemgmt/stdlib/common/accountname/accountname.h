// The rule the user and group modules share: which names the account tools
// accept.
#pragma once

#include <string_view>

namespace zeltra::statemgmt::stdlib::common::accountname {

// The portable user/group name form, as quoted in the modules' errors.
inline constexpr std::string_view kNamePattern = "^[a-z_][a-z0-9_-]{0,31}$";

// Whether `n` matches kNamePattern.
bool Valid(std::string_view n);

}  // namespace zeltra::statemgmt::stdlib::common::accountname
