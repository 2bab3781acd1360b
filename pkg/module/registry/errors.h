// The errors both sides of the module registry protocol report, with the
// same texts, so a caller can tell a missing module, a refused upload and a
// version that is already published apart whichever side it talks to.
#pragma once

#include "pkg/errors/errors.h"

namespace zeltra::module::registry {

// "registry: not found".
inline const Error ErrModuleNotFound = Error::New("registry: not found");
// "registry: invalid module".
inline const Error ErrInvalidModule = Error::New("registry: invalid module");
// "registry: version already exists".
inline const Error ErrVersionExists = Error::New("registry: version already exists");

}  // namespace zeltra::module::registry
