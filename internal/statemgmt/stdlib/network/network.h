// The `network` resource module: the addresses, MTU and administrative
// state of one existing interface through `ip`, with an optional boot file
// for systemd-networkd or netplan. Interfaces are never created or removed.
#pragma once

#include <memory>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "internal/statemgmt/stdlib/common/netpersist/netpersist.h"

namespace zeltra::statemgmt::stdlib::network {

// "network: interface not found"; a missing interface is this, wrapped
// with its name.
extern const Error ErrInterfaceNotFound;

std::unique_ptr<statemgmt::Module> New();
// `ip` is the tool's absolute path ("" when missing); a null runner runs
// the real program.
std::unique_ptr<kit::BuiltinModule> NewWith(common::netpersist::Dirs dirs, std::string ip, kit::CommandRunner run = nullptr);

}  // namespace zeltra::statemgmt::stdlib::network
