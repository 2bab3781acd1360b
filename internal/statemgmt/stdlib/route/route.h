// The `route` resource module: one entry of a kernel routing table through
// `ip route`, keyed on destination, table and (when declared) metric, with
// an optional boot file for systemd-networkd or netplan.
#pragma once

#include <memory>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "internal/statemgmt/stdlib/common/netpersist/netpersist.h"

namespace zeltra::statemgmt::stdlib::route {

std::unique_ptr<statemgmt::Module> New();
// `ip` is the tool's absolute path ("" when missing); a null runner runs
// the real program.
std::unique_ptr<kit::BuiltinModule> NewWith(common::netpersist::Dirs dirs, std::string ip, kit::CommandRunner run = nullptr);

}  // namespace zeltra::statemgmt::stdlib::route
