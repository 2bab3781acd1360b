// The `firewalld` resource module: one service, port or rich rule of a
// firewalld zone, in the permanent configuration and, after a reload, in
// the running firewall.
#pragma once

#include <memory>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::firewalld {

std::unique_ptr<statemgmt::Module> New();
// `firewall_cmd` is the tool's absolute path ("" when missing); a null
// runner runs the real program.
std::unique_ptr<kit::BuiltinModule> NewWith(std::string firewall_cmd, process::Runner* runner = nullptr);

// The comparison form of a rich rule: runs of attributes sorted, every
// attribute value in double quotes, tokens joined by single blanks.
std::string CanonicalizeRichRule(std::string_view rule);

}  // namespace zeltra::statemgmt::stdlib::firewalld
