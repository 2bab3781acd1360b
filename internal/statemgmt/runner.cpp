/*
 * Runs ordered declarations one at a time through their modules and gathers the outcomes into a
 * report. Run and Check both go through Drive, which passes each declaration to RunOne and turns
 * the outcome into report counts and, in apply mode, metrics. The first failure or a cancelled
 * context is held as the run's error, and from then on the remaining declarations are only
 * recorded as skipped.
 */
#include "internal/statemgmt/runner.h"

#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt {

std::string ToString(RunMode m) { return m == RunMode::Apply ? "apply" : "check"; }

std::string ToString(Outcome o) {
  switch (o) {
    case Outcome::Unchanged: return "unchanged";
    case Outcome::Changed: return "changed";
    case Outcome::NoOp: return "no-op";
    case Outcome::Failed: return "failed";
    case Outcome::DriftDetected: return "drift-detected";
    case Outcome::Skipped: return "skipped";
  }
  // Reached only by a value outside the enumerators, such as 9, which gives "Outcome(9)".
  return textfmt::Sprintf("Outcome(%d)", static_cast<int>(o));
}

std::string ToString(ApplyResult r) {
  switch (r) {
    case ApplyResult::Success: return "success";
    case ApplyResult::NoChange: return "no_change";
    case ApplyResult::Failed: return "failed";
  }
  return "";
}

void RecordApply(const Metrics* m, ApplyResult r) {
  if (m == nullptr || !m->apply) return;
  // The counter for the label is tested before use, so a null one means nothing is counted.
  if (auto c = m->apply->With({{"result", ToString(r)}})) c->Inc();
}

void RecordDrift(const Metrics* m, std::string_view severity) {
  if (m == nullptr || !m->drift || severity.empty()) return;
  if (auto c = m->drift->With({{"severity", std::string(severity)}})) c->Inc();
}

Runner NewRunner(std::shared_ptr<Registry> registry) {
  Runner r;
  r.registry = std::move(registry);
  return r;
}

namespace detail {

RunObserver& NoopObserver() {
  // The object is deliberately never deleted, so the reference stays usable even during static
  // destruction.
  static RunObserver* o = new RunObserver();
  return *o;
}

namespace {

// Calls fn with the run's context, or a context limited to `timeout` that
// ends as soon as the call returns.
template <class F>
auto WithCallTimeout(const context::Context& ctx, std::chrono::nanoseconds timeout, F&& fn) {
  // Without this case a zero limit would be handed to WithTimeout as a real one.
  if (timeout <= std::chrono::nanoseconds::zero()) return fn(ctx);
  auto [c, cancel] = context::WithTimeout(ctx, timeout);
  auto r = fn(c);
  cancel();
  return r;
}

}  // namespace

// Check comes first and settles the outcome in check mode or when the host already matches.
// Otherwise Apply runs and Test has the last word. Each module call gets its own time limit, so a
// limit of 2 s means up to three separate 2 s allowances.
DeclarationResult RunOne(const context::Context& ctx, const Declaration& decl, RunMode mode, const Registry& registry,
                         RunObserver& observer, std::chrono::nanoseconds timeout) {
  DeclarationResult res;
  res.decl_id = decl.id;
  res.module = decl.module;
  res.started_at = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  observer.Start(ctx, decl);

  // Each return after Start goes through here, so the observer gets one Done for it.
  auto finish = [&](Outcome o, Error err = {}) {
    res.outcome = o;
    res.error = std::move(err);
    observer.Done(ctx, res);
    res.duration = std::chrono::steady_clock::now() - start;
    return res;
  };

  auto module = registry.Get(decl.module);
  if (!module.ok()) return finish(Outcome::Failed, textfmt::Errorf("module lookup: %w", module.error()));
  Module& m = **module;

  // This shared_ptr owns nothing and merely points at decl, so the view built from it must not
  // outlive this call.
  auto source = std::shared_ptr<const Declaration>(std::shared_ptr<const Declaration>(), &decl);
  auto view = ModuleView(source);

  CheckReply check = WithCallTimeout(ctx, timeout, [&](const context::Context& c) { return m.Check(c, view.get()); });
  if (check.error) return finish(Outcome::Failed, textfmt::Errorf("check: %w", check.error));
  res.check = check.result;
  // Drift is reported in both modes, and in apply mode before anything is changed.
  if (check.result && !check.result->matches) observer.Drift(ctx, decl, *check.result);

  const bool matches = check.result && check.result->matches;
  // A reply with neither error nor result counts as unchanged here, whereas in apply mode it
  // counts as not matching and leads to Apply.
  if (mode == RunMode::Check) return finish(matches || !check.result ? Outcome::Unchanged : Outcome::DriftDetected);
  if (matches) return finish(Outcome::Unchanged);

  ApplyReply apply = WithCallTimeout(ctx, timeout, [&](const context::Context& c) { return m.Apply(c, view.get()); });
  if (apply.error) {
    // Whatever result came with the error is kept, so the report can still show it.
    res.apply = apply.result;
    return finish(Outcome::Failed, textfmt::Errorf("apply: %w", apply.error));
  }
  res.apply = apply.result;
  const bool changed = apply.result && apply.result->changed;
  if (changed) observer.Change(ctx, decl, *apply.result);

  // Test runs even when Apply reports no change.
  Result<bool> test = WithCallTimeout(ctx, timeout, [&](const context::Context& c) { return m.Test(c, view.get()); });
  if (!test.ok()) return finish(Outcome::Failed, textfmt::Errorf("test: %w", test.error()));
  res.test = *test;
  // test.ok() says the call worked, while *test is its verdict; a false verdict fails the
  // declaration although Apply returned no error.
  if (!*test) return finish(Outcome::Failed, Error::New("post-apply Test returned false"));
  return finish(changed ? Outcome::Changed : Outcome::NoOp);
}

}  // namespace detail

RunResult Runner::Drive(const context::Context& ctx, const std::vector<DeclarationPtr>& decls, RunMode mode) const {
  RunObserver& obs = observer ? *observer : detail::NoopObserver();
  const Registry& reg = registry ? *registry : DefaultRegistry();
  auto report = std::make_shared<RunReport>();
  report->mode = mode;
  report->started_at = std::chrono::system_clock::now();
  Error held;
  for (const auto& d : decls) {
    if (!d) continue;
    // The context is looked at between declarations, and an error already held is kept in
    // preference to the cancellation.
    if (!held && ctx.Done()) held = ctx.Err();
    if (held) {
      // A skipped declaration gets this call alone, without Start or Done.
      obs.Skip(ctx, *d, held);
      DeclarationResult skipped;
      skipped.decl_id = d->id;
      skipped.module = d->module;
      skipped.outcome = Outcome::Skipped;
      skipped.error = held;
      report->results.push_back(std::move(skipped));
      ++report->skipped;
      continue;
    }
    DeclarationResult r = detail::RunOne(ctx, *d, mode, reg, obs, decl_timeout);
    switch (r.outcome) {
      case Outcome::Unchanged:
      case Outcome::NoOp:
        ++report->unchanged;
        if (mode == RunMode::Apply) RecordApply(metrics.get(), ApplyResult::NoChange);
        break;
      case Outcome::Changed:
        ++report->changed;
        if (mode == RunMode::Apply) RecordApply(metrics.get(), ApplyResult::Success);
        break;
      case Outcome::Failed:
        ++report->failed;
        // This copy must be made before r is moved into the results below. If the second of three
        // declarations fails, the third is skipped with the same error, which is also the run's
        // error.
        held = r.error;
        if (mode == RunMode::Apply) RecordApply(metrics.get(), ApplyResult::Failed);
        break;
      // Drift leaves held unset, so the declarations after it are still checked.
      case Outcome::DriftDetected:
        ++report->drifted;
        break;
      case Outcome::Skipped:
        ++report->skipped;
        break;
    }
    report->results.push_back(std::move(r));
  }
  report->ended_at = std::chrono::system_clock::now();
  // Skipped declarations are part of the total, while null entries are not.
  report->total = static_cast<int>(report->results.size());
  return {report, held};
}

RunResult Runner::Run(const context::Context& ctx, const std::vector<DeclarationPtr>& decls) const {
  return Drive(ctx, decls, RunMode::Apply);
}

// A failed module lookup or Check still causes the declarations after it to be skipped, as in
// apply mode.
RunResult Runner::Check(const context::Context& ctx, const std::vector<DeclarationPtr>& decls) const {
  return Drive(ctx, decls, RunMode::Check);
}

}  // namespace zeltra::statemgmt
