// The file-system host of the machine the program runs on.
#pragma once

#include <memory>

#include "pkg/module/capability/hosts.h"

namespace zeltra::module::capability {

inline const Error ErrMultiplyLinked = Error::New("file has more than one link");

// Resolve follows every link (realpath); ReadFile and WriteFile open the
// resolved path without following any link again, so a link swapped in
// between the check and the open is refused ("open <path>: too many
// levels of symbolic links"). Only regular files are read or written: a
// FIFO, a device or a socket is refused with "open <path>: not a regular
// file" (wrapping fsutil::ErrNotRegular) instead of blocking or never
// ending. A file that is written and exists keeps its permission bits; a
// new one gets the permission bits asked for (0777 at most: never set-ID
// or sticky bits), less the umask. An existing file with more than one
// hard link is not written ("open <path>: file has more than one link",
// wrapping ErrMultiplyLinked): another of its names may lie outside the
// folder the write was allowed in. Errors name the path as given to
// Resolve: "open <path>: no such file or directory".
std::shared_ptr<FSHost> NewOSFSHost();

}  // namespace zeltra::module::capability
