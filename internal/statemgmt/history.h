// What compensating runs read of the control plane's store: the list of
// earlier state runs. The SQL stores implement this; MemoryHistoryStore
// serves tests and single-process use.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace zeltra::statemgmt {

struct StateRunRecord {
  std::string id;
  std::string mode;
  std::string source;
  std::string agent_id;
  std::string cluster_id;
  std::chrono::system_clock::time_point started_at{};
  std::chrono::system_clock::time_point ended_at{};
  std::string status;
  std::string error_message;
  int total = 0;
  int changed = 0;
  int unchanged = 0;
  int failed = 0;
  int skipped = 0;
  int drifted = 0;
  // The run's declarations as a JSON array of objects with the keys ID,
  // Module, State, Name and Params; empty when not recorded.
  std::string declarations_json;
};

// Every field that is set is a condition; empty texts and zero times set
// none. Sorted by sort_column (id, mode, status, agent_id, started_at,
// ended_at; empty means started_at descending), at most `limit` rows when
// positive, after skipping `offset`.
struct StateRunFilter {
  std::string agent_id;
  std::string mode;
  std::string status;
  std::chrono::system_clock::time_point after{};   // started at or after
  std::chrono::system_clock::time_point before{};  // started before
  int limit = 0;
  int offset = 0;
  std::string sort_column;
  bool sort_desc = false;
};

using StateRunPtr = std::shared_ptr<const StateRunRecord>;

class StateHistoryStore {
 public:
  virtual ~StateHistoryStore() = default;
  virtual Result<std::vector<StateRunPtr>> ListStateRuns(const context::Context& ctx,
                                                        const StateRunFilter& filter) = 0;
};

class MemoryHistoryStore final : public StateHistoryStore {
 public:
  void Add(StateRunRecord run);
  // "state: sort column %q not allowed; allowed: [id mode status agent_id started_at ended_at]"
  // for an unknown column.
  Result<std::vector<StateRunPtr>> ListStateRuns(const context::Context& ctx, const StateRunFilter& filter) override;

 private:
  std::mutex mu_;
  std::vector<StateRunPtr> runs_;
};

}  // namespace zeltra::statemgmt
