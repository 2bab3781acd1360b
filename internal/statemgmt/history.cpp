/*
 * Holds state runs in memory and answers filtered, sorted and paged queries on them. Writers and
 * readers meet at one mutex-guarded vector of pointers to const records, so a query only gathers
 * pointers under the lock and does its sorting and paging after releasing it.
 */
#include "internal/statemgmt/history.h"

#include <algorithm>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt {

void MemoryHistoryStore::Add(StateRunRecord run) {
  std::lock_guard lock(mu_);
  runs_.push_back(std::make_shared<const StateRunRecord>(std::move(run)));
}

Result<std::vector<StateRunPtr>> MemoryHistoryStore::ListStateRuns(const context::Context&,
                                                                  const StateRunFilter& f) {
  static const std::vector<std::string> kColumns = {"id", "mode", "status", "agent_id", "started_at", "ended_at"};
  std::string column = f.sort_column;
  bool desc = f.sort_desc;
  // Without a column the requested direction is ignored and the newest run comes first.
  if (column.empty()) {
    column = "started_at";
    desc = true;
  } else if (std::find(kColumns.begin(), kColumns.end(), column) == kColumns.end()) {
    return textfmt::Errorf("state: sort column %q not allowed; allowed: %v", column, kColumns);
  }
  std::vector<StateRunPtr> out;
  {
    std::lock_guard lock(mu_);
    const std::chrono::system_clock::time_point zero{};
    for (const auto& r : runs_) {
      if (!f.agent_id.empty() && r->agent_id != f.agent_id) continue;
      if (!f.mode.empty() && r->mode != f.mode) continue;
      if (!f.status.empty() && r->status != f.status) continue;
      if (f.after != zero && r->started_at < f.after) continue;
      // The window is half-open: a run starting exactly at `before` is left out, so adjoining
      // windows never share a run.
      if (f.before != zero && !(r->started_at < f.before)) continue;
      out.push_back(r);
    }
  }
  auto less = [&](const StateRunPtr& a, const StateRunPtr& b) {
    if (column == "id") return a->id < b->id;
    if (column == "mode") return a->mode < b->mode;
    if (column == "status") return a->status < b->status;
    if (column == "agent_id") return a->agent_id < b->agent_id;
    if (column == "ended_at") return a->ended_at < b->ended_at;
    return a->started_at < b->started_at;
  };
  // Descending order swaps the arguments instead of negating the result, which keeps the
  // comparison strict; runs with equal keys stay in insertion order either way.
  std::stable_sort(out.begin(), out.end(), [&](const StateRunPtr& a, const StateRunPtr& b) {
    return desc ? less(b, a) : less(a, b);
  });
  // Clamping keeps the erase range valid: 5 rows with offset 8 give from = 5 and an empty page,
  // and a negative offset counts as 0.
  size_t from = std::min(out.size(), static_cast<size_t>(std::max(f.offset, 0)));
  out.erase(out.begin(), out.begin() + static_cast<long>(from));
  if (f.limit > 0 && out.size() > static_cast<size_t>(f.limit)) out.resize(static_cast<size_t>(f.limit));
  return out;
}

}  // namespace zeltra::statemgmt
