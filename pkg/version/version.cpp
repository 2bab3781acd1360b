#include "pkg/version/version.h"

// Set by the build for this file alone (see CMakeLists.txt), so a new
// commit recompiles one file and nothing else.
#ifndef ZELTRA_VERSION
#define ZELTRA_VERSION "0.0.0"
#endif
#ifndef ZELTRA_GIT_COMMIT
#define ZELTRA_GIT_COMMIT "unknown"
#endif
#ifndef ZELTRA_BUILD_DATE
#define ZELTRA_BUILD_DATE "1970-01-01T00:00:00Z"
#endif

namespace zeltra::version {

Info Get() { return Info{ZELTRA_VERSION, ZELTRA_GIT_COMMIT, ZELTRA_BUILD_DATE}; }

}  // namespace zeltra::version
