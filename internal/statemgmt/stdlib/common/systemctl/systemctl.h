// Reading the answer of `systemctl show <unit> -p LoadState -p ActiveState
// -p UnitFileState`, shared by the service and timer modules: whether the
// unit exists for systemd, is active now and is enabled at boot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::common::systemctl {

struct UnitStatus {
  bool exists = false;
  bool active = false;
  bool enabled = false;
};

// The arguments of the status query for `unit`, without the program.
std::vector<std::string> ShowArgs(const std::string& unit);

// Reads the key=value answer. Errors: "systemctl show: unexpected line %q",
// "systemctl show: missing LoadState for %s", "systemctl show: unknown
// LoadState %q for %s", "systemctl show: unknown UnitFileState %q for %s".
Result<UnitStatus> ParseShow(std::string_view unit, std::string_view text);

}  // namespace zeltra::statemgmt::stdlib::common::systemctl
