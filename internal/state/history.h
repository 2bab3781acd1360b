// Serves the desired-state engine's history interface from a store, so
// compensating saga runs read earlier runs from the control plane's store.
#pragma once

#include <memory>

#include "internal/state/store.h"
#include "internal/statemgmt/history.h"

namespace zeltra::state {

class StoreHistory final : public statemgmt::StateHistoryStore {
 public:
  explicit StoreHistory(std::shared_ptr<state::StateHistoryStore> store) : store_(std::move(store)) {}
  Result<std::vector<statemgmt::StateRunPtr>> ListStateRuns(const context::Context& ctx,
                                                            const statemgmt::StateRunFilter& filter) override;

 private:
  std::shared_ptr<state::StateHistoryStore> store_;
};

}  // namespace zeltra::state
