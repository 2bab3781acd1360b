// The files of a blueprint: how every command that reads, checks or packs
// one reaches it. A blueprint may come from anyone, so one containment
// policy holds for the manifest, the entrypoints, the hooks and the walks
// of bundle and install alike: a path named by the blueprint, or found in
// it, is followed through its symbolic links, and whatever it then names
// must still lie inside the blueprint directory (itself resolved). A link
// that stays inside keeps working; one that leads out is refused before
// anything is opened, so no outside file is read, applied, packed, or
// quoted in a message.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::dorozaraz {

// The cause of every refusal of a path that leaves the blueprint directory
// (written absolute, with "..", or through a symbolic link).
extern const Error ErrLeavesBlueprint;  // "dorozaraz: path leaves the blueprint directory"

// The blueprint directory joined with a path named in its manifest, checked
// lexically only. Errors (both wrapping ErrLeavesBlueprint):
// "dorozaraz: path %q must be relative to the blueprint directory",
// "dorozaraz: path %q leaves the blueprint directory".
Result<std::string> JoinBlueprintPath(std::string_view dir, std::string_view rel);

// JoinBlueprintPath, then every symbolic link resolved: the resolved path,
// which lies inside the resolved blueprint directory. A path that leads out
// fails as JoinBlueprintPath does; one that cannot be resolved (missing, a
// dangling link) fails with "stat <joined path>: <reason>".
Result<std::string> ResolveBlueprintPath(std::string_view dir, std::string_view rel);

// The content of a regular file of the blueprint, reached as
// ResolveBlueprintPath says and opened without blocking (a FIFO or device
// is refused: "open <path>: not a regular file"); what was opened is checked
// against the blueprint directory once more, so a link swapped in after the
// check is refused too. Missing: "open <joined path>: no such file or
// directory". At most 64 MiB.
Result<std::string> ReadBlueprintFile(std::string_view dir, std::string_view rel);

// For the walks of bundle and install: the symbolic link found at `rel`
// (relative to the blueprint directory `dir`, below real directories only)
// as a relative link target that names the same place inside a copy of the
// blueprint. A link that leads out fails as JoinBlueprintPath does, one
// that cannot be resolved with "stat <path>: <reason>".
Result<std::string> BlueprintLinkTarget(std::string_view dir, std::string_view rel);

}  // namespace zeltra::dorozaraz
