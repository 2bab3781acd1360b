// Checks a parsed (or rendered) state file before anything runs and reports
// every problem at once. Never touches the host.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statemgmt/module.h"
#include "internal/statemgmt/types.h"
#include "pkg/errors/errors.h"

namespace zeltra::statemgmt {

struct ValidationIssue {
  std::string decl_id;
  // "ID", "Module", "Name", "State", "Params" or "Params.<requisite key>".
  std::string field;
  std::string message;

  // "id (field): message", "id: message" or "field: message".
  std::string String() const;
};

// The payload of the error Validate returns: the issues, sorted by
// declaration, field and message.
struct ValidationError {
  std::vector<ValidationIssue> issues;

  // "statemgmt: validation failed (2 issues):" and one "  • <issue>" line
  // per issue.
  std::string Text() const;
  // An error carrying this payload.
  Error ToError() const;
};

// Decides by its field ("ID", "Module", …) whether an issue is kept.
using IssueFilter = std::function<bool(std::string_view field)>;

class Validator {
 public:
  // Modules come from `registry`, the default registry when null.
  explicit Validator(const Registry* registry = nullptr) : registry_(registry) {}

  // No error for a null file or a file without issues; otherwise an error
  // carrying a ValidationError.
  Error Validate(const StateFile* file) const;
  // What Validate reports, as the sorted issues themselves (none for a
  // null file), for callers that look at them before any text is made.
  // Only the issues whose field `keep` accepts are kept (all when it is
  // empty): a caller that drops a kind of finding does not pay for it.
  std::vector<ValidationIssue> Issues(const StateFile* file, const IssueFilter& keep) const;

 private:
  const Registry* registry_;
};

inline Validator NewValidator(const Registry* registry) { return Validator(registry); }

}  // namespace zeltra::statemgmt
