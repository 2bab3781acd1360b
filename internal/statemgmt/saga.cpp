/*
 * Runs declarations as a saga: each non-null one becomes a step whose action applies it and whose
 * compensation applies the form recorded in an earlier run. Action and compensation share one slot
 * per declaration in `results`, where the compensation reads what the action did and notes how the
 * rollback went. After the coordinator returns, the slots are turned into the report in
 * declaration order, and an empty slot means the step never ran. Earlier forms come from the run
 * history, decoded from the JSON stored with each run.
 */
#include "internal/statemgmt/saga.h"

#include <optional>

#include "pkg/json/json.h"
#include "pkg/saga/saga.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt {

namespace {

// Returns false just for a value of the wrong type. A missing or null key is accepted and leaves
// *out as it was.
bool TextField(const value::Map& m, std::string_view key, std::string* out) {
  auto it = m.find(key);
  if (it == m.end() || it->second.is_null()) return true;
  if (!it->second.is_string()) return false;
  *out = it->second.as_string();
  return true;
}

}  // namespace

// One bad item fails the whole text, so a caller never gets part of a list. Missing keys are
// accepted: [{}] gives one declaration with empty fields.
Result<std::vector<DeclarationPtr>> DecodeDeclarationsJSON(std::string_view text) {
  auto v = json::Decode(text);
  if (!v.ok()) return v.error();
  if (!v->is_list()) return Error::New("declarations: expected a JSON array");
  std::vector<DeclarationPtr> out;
  for (const auto& item : v->as_list()) {
    if (!item.is_map()) return Error::New("declarations: expected an array of objects");
    const auto& m = item.as_map();
    auto d = std::make_shared<Declaration>();
    if (!TextField(m, "ID", &d->id) || !TextField(m, "Module", &d->module) || !TextField(m, "State", &d->state) ||
        !TextField(m, "Name", &d->name)) {
      return Error::New("declarations: ID, Module, State and Name must be strings");
    }
    if (auto p = m.find("Params"); p != m.end() && !p->second.is_null()) {
      if (!p->second.is_map()) return Error::New("declarations: Params must be an object");
      d->params = p->second.as_map();
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Bounds how far back a rollback looks. A declaration last recorded beyond these runs is treated
// as never recorded.
constexpr int kHistoryLimit = 200;

// The declaration's form in the newest completed run of the agent (and
// cluster) that holds it; null when there is none.
Result<DeclarationPtr> LookupPriorDecl(const context::Context& ctx, StateHistoryStore& history,
                                       const std::string& agent_id, const std::string& cluster_id,
                                       const std::string& decl_id) {
  StateRunFilter filter;
  filter.agent_id = agent_id;
  filter.status = "completed";
  filter.limit = kHistoryLimit;
  filter.sort_column = "started_at";
  filter.sort_desc = true;
  // The descending sort on the start time makes the first match below the newest one. A store
  // error is passed on, because it must not look like "never recorded".
  auto runs = history.ListStateRuns(ctx, filter);
  if (!runs.ok()) return runs.error();
  for (const auto& run : *runs) {
    if (!run) continue;
    // The cluster is matched here and not by the store, so runs of other clusters count towards
    // the limit.
    if (!cluster_id.empty() && run->cluster_id != cluster_id) continue;
    if (run->declarations_json.empty()) continue;
    auto decls = DecodeDeclarationsJSON(run->declarations_json);
    // A run whose declarations cannot be read is passed over in favour of an older one.
    if (!decls.ok()) continue;
    for (auto& d : *decls) {
      if (d->id == decl_id) return d;
    }
  }
  return DeclarationPtr();
}

}  // namespace

RunResult Runner::RunSaga(const context::Context& ctx, const std::vector<DeclarationPtr>& decls,
                          const SagaConfig& config) const {
  if (!config.history) return {nullptr, Error::New("statemgmt: RunSaga requires SagaConfig.History")};
  RunObserver& obs = observer ? *observer : detail::NoopObserver();
  const Registry& reg = registry ? *registry : DefaultRegistry();
  auto report = std::make_shared<RunReport>();
  report->mode = RunMode::Apply;
  report->started_at = std::chrono::system_clock::now();

  // Sized once and indexed by the position in `decls`, so the step closures can refer to it while
  // `steps` grows. A null declaration leaves its slot unused.
  std::vector<std::optional<DeclarationResult>> results(decls.size());
  std::vector<saga::Step> steps;
  for (size_t i = 0; i < decls.size(); ++i) {
    const DeclarationPtr& d = decls[i];
    if (!d) continue;
    saga::Step step;
    step.name = d->id;
    // `i` is captured by value because the loop variable is gone when the step runs. The other
    // captures are references to locals and parameters, which hold since the steps run inside this
    // call.
    step.action = [&, i](const context::Context& c, const value::Value&) -> Result<value::Value> {
      results[i] = detail::RunOne(c, *decls[i], RunMode::Apply, reg, obs, decl_timeout);
      // Handing the error to the coordinator is what makes the step fail; any other outcome lets
      // the saga go on.
      if (results[i]->outcome == Outcome::Failed) return results[i]->error;
      return value::Value();
    };
    step.compensate = [&, i](const context::Context& c, const value::Value&) -> Error {
      if (!results[i]) return {};
      DeclarationResult& r = *results[i];
      // Rolling back a declaration this run did not change would overwrite a
      // resource that was already right.
      if (r.outcome != Outcome::Changed) {
        r.compensate_note = "not rolled back: unchanged by this run";
        return {};
      }
      if (config.agent_id.empty()) {
        r.compensate_note = "not rolled back: no agent ID configured, so no earlier state applies";
        return {};
      }
      // Set before the lookup, so it means a rollback was attempted, also when the lookup fails or
      // finds nothing.
      r.compensated = true;
      auto prior = LookupPriorDecl(c, *config.history, config.agent_id, config.cluster_id, r.decl_id);
      if (!prior.ok()) {
        r.compensate_error = textfmt::Errorf("lookup prior state: %w", prior.error());
        return r.compensate_error;
      }
      // Having no earlier form is not an error: the host is left as it is and the note says why.
      if (!*prior) {
        r.compensate_note = "no earlier completed run holds this declaration";
        return {};
      }
      const Declaration& p = **prior;
      // The module comes from the recorded declaration, which may name another one than the
      // current declaration does.
      auto module = reg.Get(p.module);
      if (!module.ok()) {
        r.compensate_error = textfmt::Errorf("rollback module %q: %w", p.module, module.error());
        return r.compensate_error;
      }
      auto view = ModuleView(std::shared_ptr<const Declaration>(*prior));
      // A rollback is a bare Apply, with no Check before it and no Test after it.
      ApplyReply applied = (*module)->Apply(c, view.get());
      if (applied.error) {
        r.compensate_error = textfmt::Errorf("rollback apply: %w", applied.error);
        return r.compensate_error;
      }
      return {};
    };
    steps.push_back(std::move(step));
  }

  saga::Coordinator coordinator;
  saga::RunResult run = coordinator.Run(ctx, "statemgmt-run", steps, value::Value());

  // Both kinds of nulls end here: null declarations are left out of the report, while empty slots
  // become Skipped with the run's error as the reason.
  for (size_t i = 0; i < decls.size(); ++i) {
    const DeclarationPtr& d = decls[i];
    if (!d) continue;
    DeclarationResult r;
    if (results[i]) {
      r = std::move(*results[i]);
    } else {
      r.decl_id = d->id;
      r.module = d->module;
      r.outcome = Outcome::Skipped;
      r.error = run.execution->error;
      obs.Skip(ctx, *d, r.error);
    }
    // Counts follow the outcome of the action. A declaration that was rolled back still counts as
    // changed.
    switch (r.outcome) {
      case Outcome::Unchanged:
      case Outcome::NoOp: ++report->unchanged; break;
      case Outcome::Changed: ++report->changed; break;
      case Outcome::Failed: ++report->failed; break;
      case Outcome::Skipped: ++report->skipped; break;
      case Outcome::DriftDetected: ++report->drifted; break;
    }
    report->results.push_back(std::move(r));
  }
  report->ended_at = std::chrono::system_clock::now();
  report->total = static_cast<int>(report->results.size());
  return {report, run.error};
}

}  // namespace zeltra::statemgmt
