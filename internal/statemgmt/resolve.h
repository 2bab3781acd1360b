// Requisites and execution order. Requisite keys only order declarations;
// the outcome of a required declaration is never consulted.
#pragma once

#include <string>
#include <vector>

#include "internal/statemgmt/types.h"
#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::statemgmt {

// The payload of a requisite cycle error: the IDs of the cycle, the first
// repeated at the end. Its text is "statemgmt: resolve: cycle: a → b → a".
struct CycleError {
  std::vector<std::string> path;
  std::string Text() const;
};

// One requisite value (a list of single-key maps {module: name}) as
// declaration IDs, plus one problem text per malformed entry. Well-formed
// entries count even when others are malformed.
struct RequisiteList {
  std::vector<std::string> references;
  std::vector<std::string> problems;
};
RequisiteList ParseRequisiteList(const value::Value* v);

class Resolver {
 public:
  // The declarations in execution order (the same pointers), or an error
  // carrying a CycleError. Declarations sharing an ID are one node; malformed
  // requisites and references outside the file only lose their edges.
  // Linear in declarations plus edges (apart from sorting each successor
  // list); no recursion.
  Result<std::vector<DeclarationPtr>> Resolve(const StateFile* file) const;
};

}  // namespace zeltra::statemgmt
