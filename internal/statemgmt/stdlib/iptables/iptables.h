// The `iptables` resource module: one rule in one chain of one iptables
// table, through `iptables` (IPv4) or `ip6tables` (IPv6). The whole rule
// (matches and target) is its identity; the declaration name is only a label.
#pragma once

#include <memory>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::iptables {

// Tool paths of one host ("" when the tool is missing).
struct Tools {
  std::string iptables;
  std::string ip6tables;
  std::string iptables_save;
  std::string ip6tables_save;
};

std::unique_ptr<statemgmt::Module> New();
// A null runner runs the real programs.
std::unique_ptr<kit::BuiltinModule> NewWith(Tools tools, process::Runner* runner = nullptr);

// True for the missing-tool error (the firewall module tolerates it for
// the IPv6 half of its rules).
bool IsNoIptables(const Error& err);

}  // namespace zeltra::statemgmt::stdlib::iptables
