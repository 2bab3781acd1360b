/*
 * Checks a word against a fixed list by exact comparison; nothing is trimmed or case-folded first.
 */
#include "pkg/envelope/priority.h"

#include "pkg/textfmt/textfmt.h"

namespace zeltra::envelope {

Error Priority::Validate() const {
  for (const char* word : {"low", "normal", "high", "critical"}) {
    if (value == word) return {};
  }
  return Errorf("envelope: invalid priority %q (want low|normal|high|critical)", value);
}

}  // namespace zeltra::envelope
