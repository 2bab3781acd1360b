// The file-system host of the machine the program runs on.
#pragma once

#include <memory>

#include "pkg/module/capability/hosts.h"

namespace zeltra::module::capability {

// Resolve follows every link (realpath); ReadFile and WriteFile open the
// resolved path without following any link again, so a link swapped in
// between the check and the open is refused ("open <path>: too many
// levels of symbolic links"). A file that is written and exists keeps its
// permission bits. Errors name the path as given to Resolve: "open <path>:
// no such file or directory".
std::shared_ptr<FSHost> NewOSFSHost();

}  // namespace zeltra::module::capability
