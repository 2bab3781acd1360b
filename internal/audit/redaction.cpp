/*
 * Builds a redaction setup from keys and pattern texts and applies it to copies of audit entries.
 * NewRedactionConfig compiles the patterns up front, so a bad one is reported before an entry is
 * touched; Apply then drops listed metadata keys, runs the patterns over the remaining values and
 * the violation texts, and clears the user if asked.
 */
#include "internal/audit/redaction.h"

#include <algorithm>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::audit {

Result<RedactionConfig> NewRedactionConfig(std::vector<std::string> metadata_keys,
                                           const std::vector<std::string>& patterns, bool redact_user,
                                           std::string replacement) {
  RedactionConfig cfg;
  cfg.RedactMetadataKeys = std::move(metadata_keys);
  for (size_t i = 0; i < patterns.size(); ++i) {
    Result<regex::Regex> re = regex::Regex::Compile(patterns[i]);
    if (!re.ok()) {
      return textfmt::Errorf("audit: redaction pattern[%d] %q: %w", static_cast<int>(i), patterns[i], re.error());
    }
    cfg.RedactPatterns.push_back(*std::move(re));
  }
  cfg.RedactUser = redact_user;
  cfg.Replacement = replacement.empty() ? "***" : std::move(replacement);
  return cfg;
}

bool RedactionConfig::IsNoop() const { return !RedactUser && RedactMetadataKeys.empty() && RedactPatterns.empty(); }

std::string RedactionConfig::RedactString(std::string_view text) const {
  std::string out(text);
  // Patterns run in order, each on the result of the one before. With the replacement "[id]" and
  // the patterns root and id, "root" becomes "[id]" and then "[[id]]".
  for (const regex::Regex& re : RedactPatterns) out = re.ReplaceAll(out, Replacement);
  return out;
}

AuditEntry RedactionConfig::Apply(const AuditEntry& entry) const {
  AuditEntry out = entry;
  if (IsNoop()) return out;
  if (!entry.Metadata.empty()) {
    out.Metadata.clear();
    for (const auto& [key, value] : entry.Metadata) {
      // Keys must match exactly, including case.
      if (std::find(RedactMetadataKeys.begin(), RedactMetadataKeys.end(), key) != RedactMetadataKeys.end()) continue;
      out.Metadata.emplace(key, RedactString(value));
    }
  }
  if (!RedactPatterns.empty()) {
    for (Violation& v : out.Violations) {
      v.Message = RedactString(v.Message);
      // The texts an evaluation quotes from the resource can hold what the
      // message would have shown.
      v.Expected = RedactString(v.Expected);
      v.Actual = RedactString(v.Actual);
      v.Remediation = RedactString(v.Remediation);
    }
  }
  if (RedactUser) out.User.clear();
  return out;
}

}  // namespace zeltra::audit
