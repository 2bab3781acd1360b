// The words a policy evaluation leaves behind: how severe a finding is, what
// the control plane does about a failed evaluation, which policy language
// produced it, one finding and one audit log entry, with their text and
// JSON forms and the checks on them.
//
// The policy engine, the extension modules and zeltra-audit all record in
// this vocabulary, so it stays small and free of any transport: export and
// redaction live in export.h (library audit_export).
//
// Every failure of a parser, a text codec or Validate wraps ErrInvalidEntry
// ("audit: invalid audit entry: ..."), so callers test for it with
// errors::Is whatever was wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::audit {

inline const Error ErrInvalidEntry = Error::New("audit: invalid audit entry");

// How severe a finding is. The zero value (Unknown) means "not set" and is
// not a valid level; numbers above Critical can be held (a record read from
// elsewhere) and print as "severity(N)".
class Severity {
 public:
  enum Value : uint8_t { Unknown = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };

  constexpr Severity() = default;
  constexpr Severity(Value v) : v_(v) {}  // NOLINT: Severity::High reads as a Severity
  static constexpr Severity FromNumber(uint8_t n) {
    Severity s;
    s.v_ = n;
    return s;
  }
  constexpr uint8_t Number() const { return v_; }

  // "unknown", "low", "medium", "high", "critical", or "severity(N)".
  std::string String() const;
  // Low to Critical.
  bool IsValid() const;
  // Both valid and this one at least as severe as `other`.
  bool AtLeast(Severity other) const;
  // The name ("unknown" for 0); a number outside the table fails with
  // "audit: invalid audit entry: severity N out of range".
  Result<std::string> MarshalText() const;
  // Empty text sets Unknown; anything else goes through ParseSeverity and
  // leaves the value unchanged when that fails ("unknown" is refused).
  Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(Severity a, Severity b) { return a.v_ == b.v_; }

 private:
  uint8_t v_ = 0;
};

// What the control plane does about a failed evaluation; Unknown (0) is
// "not set" and not valid.
class EnforcementMode {
 public:
  enum Value : uint8_t { Unknown = 0, Audit = 1, Warn = 2, Enforce = 3 };

  constexpr EnforcementMode() = default;
  constexpr EnforcementMode(Value v) : v_(v) {}  // NOLINT: as Severity
  static constexpr EnforcementMode FromNumber(uint8_t n) {
    EnforcementMode m;
    m.v_ = n;
    return m;
  }
  constexpr uint8_t Number() const { return v_; }

  // "unknown", "audit", "warn", "enforce", or "enforcement_mode(N)".
  std::string String() const;
  // Audit to Enforce.
  bool IsValid() const;
  // The name ("unknown" for 0); outside the table: "audit: invalid audit
  // entry: enforcement_mode N out of range".
  Result<std::string> MarshalText() const;
  // Empty text sets Unknown; otherwise ParseEnforcementMode, the value
  // unchanged on failure.
  Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(EnforcementMode a, EnforcementMode b) { return a.v_ == b.v_; }

 private:
  uint8_t v_ = 0;
};

// The policy language of an evaluation: "opa", "cel" or "builtin"; empty for
// an entry that is not a policy evaluation. Held as text, unchecked, so a
// record read from elsewhere keeps what it said.
class PolicyType {
 public:
  PolicyType() = default;
  explicit PolicyType(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Exactly "opa", "cel" or "builtin" (case-sensitive, no trimming).
  bool IsKnown() const;

  friend bool operator==(const PolicyType&, const PolicyType&) = default;

 private:
  std::string text_;
};

inline const PolicyType kPolicyTypeOPA{"opa"};
inline const PolicyType kPolicyTypeCEL{"cel"};
inline const PolicyType kPolicyTypeBuiltin{"builtin"};

// The three parsers trim Unicode white space, lower-case by Unicode rules and
// compare with the names; the messages quote the text as passed in.
//   ParseSeverity: "low".."critical"; "...: severity is empty",
//     "...: unknown severity %q".
//   ParseEnforcementMode: "audit", "warn", "enforce"; "...: enforcement_mode
//     is empty", "...: unknown enforcement_mode %q".
//   ParsePolicyType: "opa", "cel", "builtin", or empty (no error); "...:
//     unknown policy_type %q (known: opa, cel, builtin, or empty for
//     non-policy)".
// All errors wrap ErrInvalidEntry. Callers that want the zero value on
// failure use value_or.
Result<Severity> ParseSeverity(std::string_view text);
Result<EnforcementMode> ParseEnforcementMode(std::string_view text);
Result<PolicyType> ParsePolicyType(std::string_view text);

// One finding of an evaluation.
struct Violation {
  std::string Rule;
  std::string Message;
  audit::Severity Severity;
  std::string Path;
  std::string Expected;
  std::string Actual;
  std::string Remediation;

  friend bool operator==(const Violation&, const Violation&) = default;
};

// One audit log entry.
struct AuditEntry {
  std::string ID;
  timeutil::Time Timestamp;
  std::string PolicyID;
  std::string PolicyName;
  audit::PolicyType PolicyType;
  std::string ResourceType;
  bool Allowed = false;
  std::chrono::nanoseconds Duration{0};
  std::vector<Violation> Violations;
  audit::EnforcementMode EnforcementMode;
  audit::Severity Severity;
  std::string User;
  std::string Action;
  std::map<std::string, std::string> Metadata;

  // Every field at its zero value (an empty metadata map counts as none).
  bool IsZero() const;
  // The first of: "id is required", "action is required", "timestamp is
  // required", "severity %s is not a valid level", "enforcement_mode %s is
  // not a valid value", "unknown policy_type %q" (no trimming or folding
  // here), each as "audit: invalid audit entry: ...". The other fields are
  // not looked at.
  Error Validate() const;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// The JSON forms, compact (no blanks, no newline): keys in field order,
// optional keys left out when empty ("path", "expected", "actual",
// "remediation"; "policy_id", "policy_name", "policy_type",
// "resource_type", "violations", "user", "metadata"), "timestamp" as RFC
// 3339 with as many fraction digits as needed in the offset the time is
// held in, "duration" in nanoseconds, the enumerations by name (a number
// outside a table fails with its MarshalText error), metadata keys sorted,
// and <, > and & escaped as \u003c, \u003e and \u0026. A time after the
// year 9999 cannot be written either.
Result<std::string> MarshalJSON(const Violation& v);
Result<std::string> MarshalJSON(const AuditEntry& e);

}  // namespace zeltra::audit
