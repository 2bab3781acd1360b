// The `bond` resource module: one Linux bonding (link-aggregation)
// interface, created with its mode, link-monitor interval and members at
// runtime with `ip link`, with optional boot files for systemd-networkd or
// netplan.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "internal/statemgmt/stdlib/common/netpersist/netpersist.h"

namespace zeltra::statemgmt::stdlib::bond {

// The canonical bonding mode names in byte order.
std::vector<std::string> KnownModes();

std::unique_ptr<statemgmt::Module> New();
// `ip` is the tool's absolute path ("" when missing); a null runner runs
// the real program.
std::unique_ptr<kit::BuiltinModule> NewWith(common::netpersist::Dirs dirs, std::string ip, kit::CommandRunner run = nullptr);

}  // namespace zeltra::statemgmt::stdlib::bond
