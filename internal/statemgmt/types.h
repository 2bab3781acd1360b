// The in-memory model of a state file: its metadata, includes, variables
// and the declarations of every module section, in document order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/value/value.h"

namespace zeltra::statemgmt {

struct Metadata {
  std::string name;
  std::string version;
};

// One desired-state entry: resource `name` of module `module` in `state`.
// `id` is module + ":" + name; it is what requisites, reports and the
// history refer to. `params` holds every key of the resource mapping except
// `state` (requisite keys included).
struct Declaration {
  std::string id;
  std::string module;
  std::string state;
  std::string name;
  value::Map params;
};

using DeclarationPtr = std::shared_ptr<Declaration>;

struct StateFile {
  Metadata metadata;
  std::vector<std::string> includes;
  // Absent when the file has no `variables` key.
  std::optional<value::Map> variables;
  std::vector<DeclarationPtr> declarations;
};

using StateFilePtr = std::shared_ptr<StateFile>;

}  // namespace zeltra::statemgmt
