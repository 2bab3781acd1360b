// Redaction of audit entries on their way out of the system: metadata keys
// dropped, regular-expression matches replaced in metadata values and in
// the texts of violations, the user blanked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/audit.h"
#include "pkg/errors/errors.h"
#include "pkg/regex/regex.h"

namespace zeltra::audit {

// Read-only once made; build it with NewRedactionConfig.
struct RedactionConfig {
  // Metadata keys to drop, compared exactly (case matters).
  std::vector<std::string> RedactMetadataKeys;
  // Applied in order, each to the output of the one before (RE2 syntax,
  // leftmost-first).
  std::vector<regex::Regex> RedactPatterns;
  // Blank the user.
  bool RedactUser = false;
  // What replaces each match; $1, $name, ${name} stand for the match's
  // groups and $$ for a dollar sign. Never empty.
  std::string Replacement = "***";

  // Nothing to drop, replace or blank.
  bool IsNoop() const;

  // A redacted copy of `entry`: listed metadata keys dropped and the other
  // values passed through the patterns (keys are never rewritten); each
  // violation's Message, Expected, Actual and Remediation passed through
  // the patterns (Rule, Severity and Path stay); the user emptied when
  // asked. Every other field is copied unchanged.
  AuditEntry Apply(const AuditEntry& entry) const;

  // `text` through every pattern in order.
  std::string RedactString(std::string_view text) const;
};

// Compiles the patterns in order; the first that fails ends construction
// with "audit: redaction pattern[%d] %q: %w" (position from 0, the
// pattern, the compiler's error). An empty replacement becomes "***".
Result<RedactionConfig> NewRedactionConfig(std::vector<std::string> metadata_keys,
                                           const std::vector<std::string>& patterns, bool redact_user,
                                           std::string replacement);

}  // namespace zeltra::audit
