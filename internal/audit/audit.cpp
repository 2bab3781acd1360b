/*
 * Turns the audit enumerations into names and back, checks entries and writes findings and entries
 * as JSON. The two name tables serve both directions: printing indexes them by number, while the
 * parsers fold the input and search them. MarshalText is the strict form of String, failing where
 * String falls back to a numbered text, and the JSON writers use it so that an unnamed number
 * stops the output. Validate is a separate step that the JSON writers don't call, so an entry it
 * would refuse, such as one with no action, can still be written.
 */
#include "internal/audit/audit.h"

#include <array>

#include "pkg/json/json.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::audit {

using textfmt::Errorf;

namespace {

// Value-to-name tables, indexed by the number; read-only after start-up.
constexpr std::array<std::string_view, 5> kSeverityNames = {"unknown", "low", "medium", "high", "critical"};
// The order must follow the enumerators, since a number is used directly as the index here and in
// the table above.
constexpr std::array<std::string_view, 4> kModeNames = {"unknown", "audit", "warn", "enforce"};

// The text as the parsers compare it.
std::string Fold(std::string_view text) { return strutil::ToLowerUnicode(strutil::TrimSpaceUnicode(text)); }

}  // namespace

// ---- Severity ----

std::string Severity::String() const {
  // The bound check is needed because FromNumber accepts any uint8_t: 3 gives "high", 7 gives
  // "severity(7)".
  if (v_ < kSeverityNames.size()) return std::string(kSeverityNames[v_]);
  return textfmt::Sprintf("severity(%d)", static_cast<int>(v_));
}

bool Severity::IsValid() const { return v_ >= Low && v_ <= Critical; }

// Checking both sides matters: by number alone, 9 would outrank Critical, and every level would
// pass against Unknown.
bool Severity::AtLeast(Severity other) const { return IsValid() && other.IsValid() && v_ >= other.v_; }

Result<std::string> Severity::MarshalText() const {
  if (v_ < kSeverityNames.size()) return std::string(kSeverityNames[v_]);
  return Errorf("%w: severity %d out of range", ErrInvalidEntry, static_cast<int>(v_));
}

Error Severity::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    v_ = Unknown;
    return {};
  }
  ZELTRA_ASSIGN_OR_RETURN(*this, ParseSeverity(text));
  return {};
}

Result<Severity> ParseSeverity(std::string_view text) {
  std::string s = Fold(text);
  if (s.empty()) return Errorf("%w: severity is empty", ErrInvalidEntry);
  // Starts at Low, so the table's "unknown" is never matched. " HIGH " folds to "high" and stops
  // at n = 3.
  for (uint8_t n = Severity::Low; n <= Severity::Critical; ++n) {
    if (s == kSeverityNames[n]) return Severity::FromNumber(n);
  }
  return Errorf("%w: unknown severity %q", ErrInvalidEntry, text);
}

// ---- EnforcementMode ----

std::string EnforcementMode::String() const {
  if (v_ < kModeNames.size()) return std::string(kModeNames[v_]);
  return textfmt::Sprintf("enforcement_mode(%d)", static_cast<int>(v_));
}

bool EnforcementMode::IsValid() const { return v_ >= Audit && v_ <= Enforce; }

Result<std::string> EnforcementMode::MarshalText() const {
  if (v_ < kModeNames.size()) return std::string(kModeNames[v_]);
  return Errorf("%w: enforcement_mode %d out of range", ErrInvalidEntry, static_cast<int>(v_));
}

Error EnforcementMode::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    v_ = Unknown;
    return {};
  }
  ZELTRA_ASSIGN_OR_RETURN(*this, ParseEnforcementMode(text));
  return {};
}

Result<EnforcementMode> ParseEnforcementMode(std::string_view text) {
  std::string s = Fold(text);
  if (s.empty()) return Errorf("%w: enforcement_mode is empty", ErrInvalidEntry);
  // Skips index 0 as ParseSeverity does; " Warn " folds to "warn" and gives 2.
  for (uint8_t n = EnforcementMode::Audit; n <= EnforcementMode::Enforce; ++n) {
    if (s == kModeNames[n]) return EnforcementMode::FromNumber(n);
  }
  return Errorf("%w: unknown enforcement_mode %q", ErrInvalidEntry, text);
}

// ---- PolicyType ----

bool PolicyType::IsKnown() const {
  return *this == kPolicyTypeOPA || *this == kPolicyTypeCEL || *this == kPolicyTypeBuiltin;
}

Result<PolicyType> ParsePolicyType(std::string_view text) {
  // The result holds the folded text, so " OPA " becomes "opa" and passes IsKnown's exact
  // comparison. Blank input folds to empty and is accepted.
  PolicyType t(Fold(text));
  if (t.empty() || t.IsKnown()) return t;
  return Errorf("%w: unknown policy_type %q (known: opa, cel, builtin, or empty for non-policy)", ErrInvalidEntry,
                text);
}

// ---- AuditEntry ----

bool AuditEntry::IsZero() const {
  // The enumerations are compared by number, so an out-of-range value counts as set, as does
  // Allowed being true.
  return ID.empty() && Timestamp.IsZero() && PolicyID.empty() && PolicyName.empty() && PolicyType.empty() &&
         ResourceType.empty() && !Allowed && Duration.count() == 0 && Violations.empty() &&
         EnforcementMode.Number() == 0 && Severity.Number() == 0 && User.empty() && Action.empty() && Metadata.empty();
}

Error AuditEntry::Validate() const {
  if (ID.empty()) return Errorf("%w: id is required", ErrInvalidEntry);
  if (Action.empty()) return Errorf("%w: action is required", ErrInvalidEntry);
  if (Timestamp.IsZero()) return Errorf("%w: timestamp is required", ErrInvalidEntry);
  // Uses String, which has a text for every number, so 9 reads "severity severity(9) is not a
  // valid level".
  if (!Severity.IsValid()) return Errorf("%w: severity %s is not a valid level", ErrInvalidEntry, Severity.String());
  if (!EnforcementMode.IsValid()) {
    return Errorf("%w: enforcement_mode %s is not a valid value", ErrInvalidEntry, EnforcementMode.String());
  }
  if (!PolicyType.empty() && !PolicyType.IsKnown()) {
    return Errorf("%w: unknown policy_type %q", ErrInvalidEntry, PolicyType.String());
  }
  return {};
}

// ---- JSON ----

namespace {

void OptionalString(json::Writer& w, std::string_view key, const std::string& v) {
  // Key and value are written together or not at all, so no key is left without a value.
  if (!v.empty()) w.Key(key).String(v);
}

Error WriteViolation(json::Writer& w, const Violation& v) {
  // Resolved before the object is opened, so a bad severity fails with nothing written.
  ZELTRA_ASSIGN_OR_RETURN(std::string severity, v.Severity.MarshalText());
  w.BeginObject();
  w.Key("rule").String(v.Rule);
  w.Key("message").String(v.Message);
  w.Key("severity").String(severity);
  OptionalString(w, "path", v.Path);
  OptionalString(w, "expected", v.Expected);
  OptionalString(w, "actual", v.Actual);
  OptionalString(w, "remediation", v.Remediation);
  w.EndObject();
  return {};
}

Result<std::string> TimestampText(const timeutil::Time& t) {
  int64_t year = t.Fields().year;
  // RFC 3339 years have exactly four digits: 9999 passes, 10000 is an error.
  if (year < 0 || year > 9999) return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  return t.FormatRFC3339Nano();
}

}  // namespace

Result<std::string> MarshalJSON(const Violation& v) {
  json::Writer w;
  ZELTRA_TRY(WriteViolation(w, v));
  return w.Finish();
}

Result<std::string> MarshalJSON(const AuditEntry& e) {
  // The conversions that can fail come before the writer exists. Only a violation can still fail
  // midway, and then the partial text is dropped with the local writer.
  ZELTRA_ASSIGN_OR_RETURN(std::string timestamp, TimestampText(e.Timestamp));
  ZELTRA_ASSIGN_OR_RETURN(std::string mode, e.EnforcementMode.MarshalText());
  ZELTRA_ASSIGN_OR_RETURN(std::string severity, e.Severity.MarshalText());
  json::Writer w;
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("timestamp").String(timestamp);
  OptionalString(w, "policy_id", e.PolicyID);
  OptionalString(w, "policy_name", e.PolicyName);
  OptionalString(w, "policy_type", e.PolicyType.String());
  OptionalString(w, "resource_type", e.ResourceType);
  w.Key("allowed").Bool(e.Allowed);
  // Whole nanoseconds: 1.5 ms is written as 1500000.
  w.Key("duration").Int(e.Duration.count());
  if (!e.Violations.empty()) {
    w.Key("violations").BeginArray();
    for (const Violation& v : e.Violations) ZELTRA_TRY(WriteViolation(w, v));
    w.EndArray();
  }
  w.Key("enforcement_mode").String(mode);
  w.Key("severity").String(severity);
  OptionalString(w, "user", e.User);
  w.Key("action").String(e.Action);
  if (!e.Metadata.empty()) {
    w.Key("metadata").BeginObject();
    // The sorted key order comes from std::map's iteration. Empty values are kept here, unlike in
    // the optional fields.
    for (const auto& [k, v] : e.Metadata) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace zeltra::audit
