/*
 * Answers the engine's history queries from the store by converting types in both directions. The
 * filter is copied field by field into the store's own form, the store runs the query, and each
 * row it returns becomes a newly allocated shared record, in the same order. The two time helpers
 * agree on "no time", so an unset bound or end time stays unset across the boundary.
 */
#include "internal/state/history.h"

namespace zeltra::state {

namespace {

// The engine's records use the clock's epoch for "no time".
Time FromPoint(std::chrono::system_clock::time_point tp) {
  // Without this check an unset bound would reach the store as a real instant, 1970-01-01, instead
  // of a zero Time.
  if (tp == std::chrono::system_clock::time_point{}) return Time();
  return Time::FromTimePoint(tp).UTC();
}

std::chrono::system_clock::time_point ToPoint(const Time& t) {
  if (t.IsZero()) return {};
  return t.ToTimePoint();
}

}  // namespace

Result<std::vector<statemgmt::StateRunPtr>> StoreHistory::ListStateRuns(const context::Context& ctx,
                                                                        const statemgmt::StateRunFilter& f) {
  StateRunFilter sf{.AgentID = f.agent_id,
                    .Mode = f.mode,
                    .Status = f.status,
                    .After = FromPoint(f.after),
                    .Before = FromPoint(f.before),
                    .Limit = f.limit,
                    .Offset = f.offset,
                    .SortColumn = f.sort_column,
                    .SortDesc = f.sort_desc};
  // A store error goes back unchanged, so the engine sees the store's own message.
  ZELTRA_ASSIGN_OR_RETURN(auto runs, store_->ListStateRuns(ctx, sf));
  std::vector<statemgmt::StateRunPtr> out;
  out.reserve(runs.size());
  for (auto& r : runs) {
    auto rec = std::make_shared<statemgmt::StateRunRecord>();
    rec->id = r.ID;
    rec->mode = r.Mode;
    rec->source = r.Source;
    rec->agent_id = r.AgentID;
    rec->cluster_id = r.ClusterID;
    rec->started_at = ToPoint(r.StartedAt);
    rec->ended_at = ToPoint(r.EndedAt);
    rec->status = r.Status;
    rec->error_message = r.ErrorMessage;
    rec->total = static_cast<int>(r.Total);
    rec->changed = static_cast<int>(r.Changed);
    rec->unchanged = static_cast<int>(r.Unchanged);
    rec->failed = static_cast<int>(r.Failed);
    rec->skipped = static_cast<int>(r.Skipped);
    rec->drifted = static_cast<int>(r.Drifted);
    rec->declarations_json = r.DeclarationsJSON;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace zeltra::state
