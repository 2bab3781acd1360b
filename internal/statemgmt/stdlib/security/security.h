// The `security` resource module: the global SELinux mode, one SELinux
// boolean, or the mode of one AppArmor profile, selected by the
// declaration's parameters.
#pragma once

#include <memory>
#include <string>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/process/process.h"

namespace zeltra::statemgmt::stdlib::security {

// "security: SELinux tools or config not available".
extern const Error ErrSELinuxUnavailable;
// "security: AppArmor tools or status not available".
extern const Error ErrAppArmorUnavailable;

// Tool paths ("" when missing) and the SELinux configuration file.
struct Paths {
  std::string getenforce, setenforce, getsebool, setsebool;
  std::string config = "/etc/selinux/config";
  std::string aa_status, aa_enforce, aa_complain, aa_disable;
};

std::unique_ptr<statemgmt::Module> New();
// A null runner runs the real programs.
std::unique_ptr<kit::BuiltinModule> NewWith(Paths paths, process::Runner* runner = nullptr);

}  // namespace zeltra::statemgmt::stdlib::security
