// The vocabulary of the policy engine: a policy with its category and
// checks, policy sets and bindings (carried, not acted on), and the errors
// every part of the engine wraps.
//
// Severity, enforcement mode, policy type and Violation are the audit
// vocabulary (internal/audit), used as they are.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/audit.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::policy {

// Compile, evaluation and fault errors of the three evaluators wrap this
// one too, so a caller can tell a fault of the policy from the engine's.
inline const Error ErrInvalidPolicy = Error::New("policy: invalid policy");
inline const Error ErrPolicyNotFound = Error::New("policy: not found");
inline const Error ErrDuplicateID = Error::New("policy: duplicate id");
inline const Error ErrPolicyDisabled = Error::New("policy: policy is disabled");
inline const Error ErrNoEvaluator = Error::New("policy: no evaluator registered for policy type");
inline const Error ErrEngineMisconfigured = Error::New("policy: engine misconfigured");

// What a policy is about: "security", "compliance", "operational", "cost"
// or "custom". Held as text, so a record read from elsewhere keeps what it
// said; IsKnown tells.
class Category {
 public:
  Category() = default;
  explicit Category(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // Exactly one of the five names (case-sensitive).
  bool IsKnown() const;
  // A known category's text; else "policy: invalid policy: unknown
  // category %q".
  Result<std::string> MarshalText() const;
  // Through ParseCategory; the value is unchanged on failure.
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const Category&, const Category&) = default;

 private:
  std::string text_;
};

inline const Category kCategorySecurity{"security"};
inline const Category kCategoryCompliance{"compliance"};
inline const Category kCategoryOperational{"operational"};
inline const Category kCategoryCost{"cost"};
inline const Category kCategoryCustom{"custom"};

// Trims white space and lower-cases. Errors (wrapping ErrInvalidPolicy):
// "category is empty", "unknown category %q (known: security, compliance,
// operational, cost, custom)" quoting the text as given.
Result<Category> ParseCategory(std::string_view text);

struct Policy {
  std::string ID;    // policy table key; names the policy in errors and cache keys
  std::string Name;  // copied into every result
  audit::PolicyType Type;
  policy::Category Category;
  audit::Severity Severity;                // stamped on the violations the policy produces
  audit::EnforcementMode EnforcementMode;  // carried; nothing here acts on it
  std::string Code;                        // the evaluator source
  bool Enabled = false;
  // Carried, not interpreted; an absent list or map stays absent in copies.
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, std::string>> Metadata;
  timeutil::Time CreatedAt, UpdatedAt;

  // The first failure of, in this order (each "policy: invalid policy:
  // ..."): "ID is required", "Name is required" (both after trimming),
  // "Type %q is not a known evaluator (opa, cel, builtin)", "Category %q
  // is not known", "Severity is not a valid level", "EnforcementMode is
  // not valid", "Code is required (evaluator source)".
  Error Validate() const;
};

// A policy's checks for a record that may be absent: "...: nil policy".
Error Validate(const Policy* p);

// A copy whose tags and metadata are its own; absent for an absent policy.
std::unique_ptr<Policy> Clone(const Policy* p);

struct PolicySet {
  std::string ID;
  std::string Name;
  std::vector<std::string> PolicyIDs;
  std::optional<audit::EnforcementMode> EnforcementOverride;  // absent: no override
  bool Enabled = false;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Metadata;
  timeutil::Time CreatedAt, UpdatedAt;

  // Nothing in the suite evaluates sets yet; the only rule is the one a
  // store needs, an ID ("policy: invalid policy: policy set ID is
  // required").
  Error Validate() const;
};

struct Binding {
  std::string ID;
  std::string PolicyID;
  std::string PolicySetID;
  std::string ResourceType;
  std::string Action;
  std::map<std::string, std::string> Selector;
  bool Enabled = false;
  timeutil::Time CreatedAt, UpdatedAt;

  // The binding names a policy set rather than a single policy.
  bool TargetsSet() const;
  // An ID and exactly one of PolicyID and PolicySetID ("policy: invalid
  // policy: binding ID is required", "...: binding needs exactly one of
  // PolicyID and PolicySetID").
  Error Validate() const;
};

}  // namespace zeltra::policy
