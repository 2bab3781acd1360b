// The `x509` resource module: one X.509 certificate and its private key as
// PEM files, generated in-process, self-signed or signed by a declared CA.
#pragma once

#include <memory>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::pki {

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewBuiltin();

}  // namespace zeltra::statemgmt::stdlib::pki
