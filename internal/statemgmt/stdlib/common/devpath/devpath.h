// Character checks for the names and device paths the storage modules pass
// to their host tools, kept in one place so disk and lvm accept exactly the
// same devices.
#pragma once

#include <string_view>

namespace zeltra::statemgmt::stdlib::common::devpath {

// Whether `s` is non-empty and made only of ASCII letters, digits and the
// characters in `extra`.
bool AllIn(std::string_view s, std::string_view extra);

// ^/dev/[A-Za-z0-9/_.+-]+$ with no "." or ".." component that could lead
// out of /dev.
bool ValidDevicePath(std::string_view d);

}  // namespace zeltra::statemgmt::stdlib::common::devpath
