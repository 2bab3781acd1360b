/*
 * Applies a manifest to a host, rolls an earlier run back, and keeps a record of runs. Apply
 * settles secrets, parameters and features, then runs the pre hooks, the entrypoint and the post
 * hooks, renders the outputs and saves an AppliedRun. Rollback starts from such a record: it
 * reloads the manifest from the recorded path and runs the rollback entrypoint with the recorded
 * parameters and features. A failure up to and including the pre hooks leaves no record; a later
 * one is saved as a failed run. Both operations need StateRunner to be set.
 */
#include "internal/dorozaraz/executor.h"

#include "internal/runbook/executor.h"
#include "internal/runbook/runbook.h"
#include "internal/statemgmt/parse.h"
#include "internal/statemgmt/resolve.h"
#include "pkg/ids/ids.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::dorozaraz {

using textfmt::Errorf;

// --- applied-run store ----------------------------------------------------------

Result<AppliedRun> MemoryAppliedStore::Get(const context::Context&, std::string_view id) {
  // One mutex guards both runs_ and order_. Results are copies, so callers hold nothing that a
  // later Save could change.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return ErrAppliedRunNotFound;
  return it->second;
}

Result<std::vector<AppliedRun>> MemoryAppliedStore::List(const context::Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<AppliedRun> out;
  out.reserve(order_.size());
  // at() can rely on the entry being there, because Save puts the run in runs_ before it adds the
  // ID to order_.
  for (const std::string& id : order_) out.push_back(runs_.at(id));
  return out;
}

Error MemoryAppliedStore::Save(const context::Context&, const AppliedRun& run) {
  if (run.ID.empty()) return Error::New("dorozaraz: applied run has no ID");
  std::lock_guard<std::mutex> lock(mu_);
  // Saving a known ID replaces the record but keeps its place. After saving A, B and A again, List
  // gives the new A and then B.
  auto [it, inserted] = runs_.insert_or_assign(run.ID, run);
  if (inserted) order_.push_back(run.ID);
  return {};
}

std::shared_ptr<MemoryAppliedStore> NewMemoryAppliedStore() { return std::make_shared<MemoryAppliedStore>(); }

// --- runbook hooks ----------------------------------------------------------------

std::shared_ptr<RunbookHookRunner> NewRunbookHookRunner(std::shared_ptr<const runbook::Executor> exec) {
  auto r = std::make_shared<RunbookHookRunner>();
  r->Exec = std::move(exec);
  return r;
}

// Runs one hook as a runbook taken from the blueprint's own files. Errors name the phase and the
// hook and wrap the cause, so callers can still match it.
Error RunbookHookRunner::RunHook(const context::Context& ctx, const HookContext& hc) {
  if (!Exec || !hc.Manifest) return ErrHookRunnerRequired;
  // The joined path only labels the text for the parser; the reading below goes by source path and
  // hook name.
  auto path = JoinBlueprintPath(hc.Manifest->SourcePath, hc.Name);
  if (!path.ok()) return Errorf("dorozaraz: hook %s/%q: %w", hc.Phase, hc.Name, path.error());
  // Read once, under the blueprint's containment rule; the runbook is
  // decoded from that text, never read again by name.
  auto content = ReadBlueprintFile(hc.Manifest->SourcePath, hc.Name);
  if (!content.ok()) return Errorf("dorozaraz: hook %s/%q: %w", hc.Phase, hc.Name, content.error());
  auto rb = runbook::Parse(*path, *content);
  if (!rb.ok()) return Errorf("dorozaraz: hook %s/%q: %w", hc.Phase, hc.Name, rb.error());
  value::Map features;
  for (const auto& [name, on] : hc.Features) features[name] = on;
  // Only what the runbook asks for: an undeclared input would be refused.
  value::Map inputs;
  // A runbook that declares only params gets no features, and one that declares neither gets an
  // empty map. Inputs with other names are left unset here.
  for (const runbook::InputSpec& in : rb->Spec.Inputs) {
    if (in.Name == "params") inputs["params"] = hc.Params;
    if (in.Name == "features") inputs["features"] = features;
  }
  auto [exec, err] = Exec->Execute(ctx, *rb, inputs);
  if (err) return Errorf("dorozaraz: hook %s/%q: %w", hc.Phase, hc.Name, err);
  // Execute can return without an error and still report an execution that did not succeed, so
  // both must be checked.
  if (exec.Status != runbook::kSucceeded) {
    return Errorf("dorozaraz: hook %s/%q ended %s", hc.Phase, hc.Name, exec.Status);
  }
  return {};
}

// --- executor ---------------------------------------------------------------------

bool IsSecretRef(std::string_view v) { return v.substr(0, 9) == "secret://"; }

timeutil::Time Executor::now() const { return timeutil::NowWith(Clock); }
// A NewID function, when set, supplies run IDs; otherwise each run gets a new UUID.
std::string Executor::newID() const { return NewID ? NewID() : ids::NewUUID(); }
std::shared_ptr<AppliedStore> Executor::store() const {
  if (Store) return Store;
  return NewMemoryAppliedStore();
}

Result<std::map<std::string, std::string>> Executor::substituteSecrets(
    const context::Context& ctx, const Manifest& m, const std::map<std::string, std::string>& raw) const {
  if (raw.empty()) return raw;
  std::map<std::string, std::string> out = raw;
  for (const auto& [name, p] : m.Parameters) {
    if (p.Source != "secret") continue;
    auto it = out.find(name);
    if (it == out.end() || !IsSecretRef(it->second)) continue;
    // The resolver is required only once a reference is found, so manifests without any work with
    // Secrets unset. The error names the parameter and not its value.
    if (!Secrets) return Errorf("%w (parameter %q)", ErrSecretResolverRequired, name);
    ZELTRA_ASSIGN_OR_RETURN(it->second, Secrets->ResolveSecret(ctx, it->second));
  }
  return out;
}

Error Executor::runHooks(const context::Context& ctx, const Manifest& m, std::string_view phase,
                         const std::vector<std::string>& hooks, const value::Map& params, const FeatureSwitches& sw,
                         std::string_view ns) const {
  // Checked before the runner, so a manifest without hooks for this phase needs no hook runner.
  if (hooks.empty()) return {};
  if (!Hooks) return Errorf("%w (%s)", ErrHookRunnerRequired, phase);
  // Hooks run in the listed order and the first failure stops the rest.
  for (const std::string& name : hooks) {
    HookContext hc{&m, std::string(phase), name, params, sw, std::string(ns)};
    if (Error err = Hooks->RunHook(ctx, hc)) return Errorf("dorozaraz: %s hook %q: %w", phase, name, err);
  }
  return {};
}

Executor::EntrypointRun Executor::runEntrypoint(const context::Context& ctx, const Manifest& m, std::string_view name,
                                                const FeatureSwitches& sw, std::string_view ns,
                                                const value::Map& params) const {
  // On return either error is set or report is non-null, so callers must test error before they
  // read report.
  EntrypointRun out;
  auto ep = resolveEntrypoint(m, name);
  if (!ep.ok()) {
    out.error = ep.error();
    return out;
  }
  // Stored before the steps that can still fail, so a failed run's record names its entrypoint. It
  // stays empty if the entrypoint can't be resolved.
  out.path = ep->path;
  // Rendering comes before parsing because the parser needs the finished text, with parameters and
  // features filled in.
  auto text = RenderState(ep->content, params, sw);
  if (!text.ok()) {
    out.error = text.error();
    return out;
  }
  auto parsed = statemgmt::Parse(*text);
  if (!parsed.ok()) {
    out.error = Errorf("dorozaraz: parse entrypoint %q: %w", name, parsed.error());
    return out;
  }
  statemgmt::StateFilePtr file = FilterStateFile(*parsed, m, sw);
  // An empty namespace leaves the declarations as they are. Namespacing comes before Resolve, so
  // the ordering is worked out on the same declarations that will run.
  if (!ns.empty()) {
    auto spaced = Namespace(file, ns);
    if (!spaced.ok()) {
      out.error = spaced.error();
      return out;
    }
    file = *spaced;
  }
  auto ordered = statemgmt::Resolver().Resolve(file.get());
  if (!ordered.ok()) {
    out.error = Errorf("dorozaraz: resolve entrypoint %q: %w", name, ordered.error());
    return out;
  }
  statemgmt::RunResult rr = StateRunner->Run(ctx, *ordered);
  // Set when the run itself broke off. Declarations that failed within a completed run are counted
  // in the report instead, and callers check that count.
  if (rr.error) {
    out.error = Errorf("dorozaraz: run entrypoint %q: %w", name, rr.error);
    return out;
  }
  out.report = rr.report ? rr.report : std::make_shared<statemgmt::RunReport>();
  return out;
}

Result<std::map<std::string, std::string>> Executor::renderOutputs(const Manifest& m, const value::Map& params,
                                                                   const FeatureSwitches& sw) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, o] : m.Outputs) {
    // An output without a value is left out of the result, not returned as an empty string.
    if (o.Value.empty()) continue;
    auto r = RenderState(o.Value, params, sw);
    if (!r.ok()) return Errorf("dorozaraz: render output %q: %w", name, r.error());
    out[name] = *r;
  }
  return out;
}

namespace {

// Records a run that ended in failure; a failure to save must not hide the
// run's own error.
void SaveFailed(const context::Context& ctx, AppliedStore& store, AppliedRun& run, timeutil::Time end) {
  run.EndedAt = end;
  run.Status = std::string(kFailed);
  (void)store.Save(ctx, run);
}

}  // namespace

ApplyReturn Executor::Apply(const context::Context& ctx, const Manifest& m,
                            const std::map<std::string, std::string>& raw, const std::vector<std::string>& enable,
                            const std::vector<std::string>& disable, std::string_view ns,
                            std::string_view entrypoint) const {
  if (!StateRunner) return {nullptr, ErrNoStateRunner};
  // Comes before ResolveParams so that parameters are resolved from the real values and not from
  // the references.
  auto plain = substituteSecrets(ctx, m, raw);
  if (!plain.ok()) return {nullptr, plain.error()};
  auto params = m.ResolveParams(*plain);
  if (!params.ok()) return {nullptr, params.error()};
  auto sw = EvaluateFeatures(m, enable, disable);
  if (!sw.ok()) return {nullptr, sw.error()};

  // Fetched once and used for the whole run, since store() makes a new object on each call when
  // Store is unset.
  std::shared_ptr<AppliedStore> st = store();
  AppliedRun run;
  run.ID = newID();
  run.StartedAt = now();
  run.Dorozaraz = m.Metadata.Name;
  run.Version = m.Metadata.Version;
  run.SourcePath = m.SourcePath;
  run.Namespace = std::string(ns);
  run.Params = params->Values;
  run.Features = *sw;

  // The entrypoint has not started yet, so a failing pre hook ends the run without a record.
  if (Error err = runHooks(ctx, m, "pre_apply", m.Hooks.PreApply, run.Params, run.Features, ns)) {
    return {nullptr, err};
  }
  EntrypointRun ep = runEntrypoint(ctx, m, entrypoint, run.Features, ns, run.Params);
  run.Entrypoint = ep.path;
  if (ep.error) {
    SaveFailed(ctx, *st, run, now());
    return {nullptr, ep.error};
  }
  // Returns a result as well as an error, so the caller can see which declarations failed; the
  // other failures return no result.
  if (ep.report->failed > 0) {
    SaveFailed(ctx, *st, run, now());
    auto res = std::make_shared<ApplyResult>(ApplyResult{run.ID, ep.report, {}, std::string(kFailed)});
    return {res, Errorf("%w: %d declaration(s) failed", ErrApplyFailed, ep.report->failed)};
  }
  // A failing post hook marks the run failed although its declarations succeeded.
  if (Error err = runHooks(ctx, m, "post_apply", m.Hooks.PostApply, run.Params, run.Features, ns)) {
    SaveFailed(ctx, *st, run, now());
    return {nullptr, err};
  }
  auto outputs = renderOutputs(m, run.Params, run.Features);
  if (!outputs.ok()) {
    // The host has changed by now: keep a record so the run can be rolled
    // back.
    SaveFailed(ctx, *st, run, now());
    return {nullptr, outputs.error()};
  }
  run.Status = std::string(kSucceeded);
  run.EndedAt = now();
  // Success is reported only once the record is stored; if saving fails, the caller gets the error
  // and no result.
  if (Error err = st->Save(ctx, run)) return {nullptr, Errorf("dorozaraz: record applied run: %w", err)};
  return {std::make_shared<ApplyResult>(ApplyResult{run.ID, ep.report, std::move(*outputs), std::string(kSucceeded)}),
          {}};
}

ApplyReturn Executor::Rollback(const context::Context& ctx, std::string_view run_id) const {
  if (!StateRunner) return {nullptr, ErrNoStateRunner};
  std::shared_ptr<AppliedStore> st = store();
  auto prev = st->Get(ctx, run_id);
  if (!prev.ok()) return {nullptr, prev.error()};
  // Read again from disk, so the hooks, the rollback entrypoint and the recorded version come from
  // the manifest as it is now. The earlier run's status isn't checked, so failed runs can be
  // rolled back too.
  auto m = Load(prev->SourcePath);
  if (!m.ok()) return {nullptr, Errorf("dorozaraz: rollback %s: reload manifest: %w", run_id, m.error())};

  AppliedRun run;
  run.ID = newID();
  // The rollback is a run of its own with a new ID, linked to the run it undoes.
  run.ParentID = prev->ID;
  run.Dorozaraz = m->Metadata.Name;
  run.Version = m->Metadata.Version;
  run.SourcePath = m->SourcePath;
  run.Namespace = prev->Namespace;
  // Taken from the record as they are: secrets, defaults and feature switches are not worked out a
  // second time.
  run.Params = prev->Params;
  run.Features = prev->Features;
  run.StartedAt = now();

  if (Error err = runHooks(ctx, *m, "pre_rollback", m->Hooks.PreRollback, run.Params, run.Features, run.Namespace)) {
    return {nullptr, err};
  }
  EntrypointRun ep = runEntrypoint(ctx, *m, "rollback", run.Features, run.Namespace, run.Params);
  run.Entrypoint = ep.path;
  if (ep.error) {
    SaveFailed(ctx, *st, run, now());
    return {nullptr, ep.error};
  }
  if (ep.report->failed > 0) {
    SaveFailed(ctx, *st, run, now());
    auto res = std::make_shared<ApplyResult>(ApplyResult{run.ID, ep.report, {}, std::string(kFailed)});
    return {res, Errorf("%w: %d declaration(s) failed", ErrApplyFailed, ep.report->failed)};
  }
  if (Error err =
          runHooks(ctx, *m, "post_rollback", m->Hooks.PostRollback, run.Params, run.Features, run.Namespace)) {
    SaveFailed(ctx, *st, run, now());
    return {nullptr, err};
  }
  run.Status = std::string(kSucceeded);
  run.EndedAt = now();
  if (Error err = st->Save(ctx, run)) return {nullptr, Errorf("dorozaraz: record applied run: %w", err)};
  // Outputs are not rendered for a rollback, so that part of the result is empty.
  return {std::make_shared<ApplyResult>(ApplyResult{run.ID, ep.report, {}, std::string(kSucceeded)}), {}};
}

}  // namespace zeltra::dorozaraz
