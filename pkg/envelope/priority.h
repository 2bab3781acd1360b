// The priority word of a message envelope.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace zeltra::envelope {

// "low", "normal", "high" or "critical".
struct Priority {
  std::string value;

  // Fails with "envelope: invalid priority %q (want low|normal|high|critical)"
  // for any other word (the match is exact).
  Error Validate() const;
};

}  // namespace zeltra::envelope
