// Compensating apply runs: when a declaration fails, every declaration this
// run changed before it is applied again in the form it had in the newest
// earlier completed run of the same agent.
#pragma once

#include <memory>
#include <string>

#include "internal/statemgmt/history.h"
#include "internal/statemgmt/runner.h"

namespace zeltra::statemgmt {

struct SagaConfig {
  // Required.
  std::shared_ptr<StateHistoryStore> history;
  // The host whose history counts. Empty: no earlier state is looked up and
  // nothing is rolled back (another host's declarations must never be
  // applied here).
  std::string agent_id;
  // When set, runs of other clusters are ignored.
  std::string cluster_id;
};

// The declarations recorded with a run (a JSON array of objects with the
// keys ID, Module, State, Name and Params).
Result<std::vector<DeclarationPtr>> DecodeDeclarationsJSON(std::string_view text);

}  // namespace zeltra::statemgmt
