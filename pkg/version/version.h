// The build's version record, fixed when the programs are built and the
// same in every program of one build.
#pragma once

#include <string>

namespace zeltra::version {

struct Info {
  std::string Version;    // release version, such as "0.5.0"
  std::string GitCommit;  // short commit id of the source, 9 lower-case hex digits
  std::string BuildDate;  // RFC 3339, UTC, whole seconds: "2026-06-27T19:03:48Z"
};

Info Get();

}  // namespace zeltra::version
