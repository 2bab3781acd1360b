/*
 * Runs a runbook from its supplied inputs to a finished execution record. Each `Executor::Execute`
 * call builds one `Run`, which resolves inputs, fixes the step order, runs steps one at a time
 * until one fails, then runs the success or failure chain. Every step goes through `RunStep` and
 * then `Record`, and recording is what makes its outputs and status visible to the templates and
 * executors of later steps. Inputs and the mask must be set up before the first step, and the step
 * index before the first `Record`. Step types come from a registry looked up by name, and retries
 * go through the shared retry helper.
 */
#include "internal/runbook/executor.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "internal/statemgmt/render.h"
#include "pkg/duration/duration.h"
#include "pkg/ids/ids.h"
#include "pkg/retry/retry.h"
#include "pkg/statemachine/statemachine.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::runbook {

// Sentinels are wrapped with %w where they are reported, so callers can test for them along the
// error chain instead of comparing texts.
const Error ErrUnknownInput = Error::New("runbook: unknown input");
const Error ErrMissingRequiredInput = Error::New("runbook: missing required input");
const Error ErrUnknownStepType = Error::New("runbook: unknown step type");
const Error ErrExecutionFailed = Error::New("runbook: execution failed");

namespace {

// Adapts a plain function to the step interface. The function must hold a target, since calling an
// empty std::function throws.
class FuncStep final : public StepExecutor {
 public:
  explicit FuncStep(StepFunc fn) : fn_(std::move(fn)) {}
  Error Execute(const context::Context& ctx, const StepContext& sc, StepOutput* out) override {
    return fn_(ctx, sc, out);
  }

 private:
  StepFunc fn_;
};

class noopObserver final : public Observer {
 public:
  void OnTransition(const context::Context&, const ObserverEvent&) override {}
};

// Replaces the values of sensitive inputs in texts the executor reports.
class Masker {
 public:
  // Strings are masked as written, other values in their formatted text. Null and empty values are
  // left out: an empty secret would match at every position, and the loop in `Text` would never
  // end.
  void Add(const value::Value& v) {
    std::string text = v.is_string() ? v.as_string() : (v.is_null() ? "" : textfmt::FormatValue(v));
    if (!text.empty()) secrets_.push_back(std::move(text));
    // Longer secrets first, so one that contains another is masked whole.
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }

  bool empty() const { return secrets_.empty(); }

  std::string Text(std::string s) const {
    for (const std::string& secret : secrets_) {
      size_t pos = 0;
      while ((pos = s.find(secret, pos)) != std::string::npos) {
        s.replace(pos, secret.size(), "***");
        // Continues after the mask just written, so a secret such as "*" is not found again inside
        // its own replacement, which would loop forever.
        pos += 3;
      }
    }
    return s;
  }

  // The same chain with every text masked. Links whose text and causes are
  // unchanged are kept as they are, so sentinels stay comparable.
  Error Err(const Error& e) const {
    // Works from the innermost causes outwards. A link is rebuilt when its own text or any cause
    // changed, so a wrapper around a masked cause is new while an untouched sentinel beside it
    // keeps its identity.
    if (!e || secrets_.empty()) return e;
    std::vector<Error> causes;
    bool changed = false;
    for (const Error& c : e.Causes()) {
      Error m = Err(c);
      if (!(m == c)) changed = true;
      causes.push_back(std::move(m));
    }
    std::string text = Text(e.Message());
    if (!changed && text == e.Message()) return e;
    return Error::WithCauses(std::move(text), std::move(causes));
  }

 private:
  std::vector<std::string> secrets_;
};

// Turns the supplied values into the full input set. Undeclared names are rejected before missing
// ones are looked for. A supplied value wins even when it is null, whereas a null default counts
// as no default. An optional input with neither is absent from the result, not null.
Result<value::Map> resolveInputs(const Runbook& rb, const value::Map& supplied) {
  std::map<std::string, const InputSpec*, std::less<>> declared;
  for (const InputSpec& in : rb.Spec.Inputs) declared.emplace(in.Name, &in);
  for (const auto& [name, v] : supplied) {
    if (!declared.count(name)) return Errorf("%w: %q", ErrUnknownInput, name);
  }
  value::Map out;
  for (const auto& [name, spec] : declared) {
    if (auto it = supplied.find(name); it != supplied.end()) {
      out[name] = it->second;
    } else if (spec->Default.has_value() && !spec->Default->is_null()) {
      out[name] = *spec->Default;
    } else if (spec->Required) {
      return Errorf("%w: %q", ErrMissingRequiredInput, name);
    }
  }
  return out;
}

// Converts a retry count to an attempt count: 2 retries give 3 attempts. The largest value stays
// as it is, because adding to it would be signed overflow.
int64_t SaturatingAdd1(int64_t n) { return n == std::numeric_limits<int64_t>::max() ? n : n + 1; }

// One execution's working state.
class Run {
 public:
  // Keeps references to the executor, context and runbook, so all three must outlive the run.
  Run(const Executor& ex, const context::Context& ctx, const Runbook& rb)
      : ex_(ex), ctx_(ctx), rb_(rb), renderer_(statemgmt::NewRenderer()) {}

  std::pair<Execution, Error> Go(const value::Map& inputs);

 private:
  timeutil::Time Now() const { return timeutil::NowWith(ex_.Clock); }
  void Trail(const std::string& step, const Status& from, const Status& to, const std::string& note);
  // Shares the inputs and the steps' data, so a rendering costs nothing
  // for the steps that ran before it.
  value::Value Data() const {
    value::Map m;
    m["inputs"] = inputs_data_;
    m["steps"] = steps_data_;
    return value::Value(std::move(m));
  }
  Result<std::string> RenderString(const std::string& text) const;
  Result<value::Value> RenderValue(const value::Value& v) const;
  Result<value::Map> RenderConfig(const value::Map& cfg) const;
  StepResult RunStep(const Step& step, std::chrono::nanoseconds def_timeout, int64_t def_retries);
  void FailStep(StepResult& res, const Error& err);
  void Record(const StepResult& res);
  void RunChain(const std::vector<std::string>& names, std::chrono::nanoseconds def_timeout, int64_t def_retries);

  const Executor& ex_;
  const context::Context& ctx_;
  const Runbook& rb_;
  statemgmt::Renderer renderer_;
  Execution rec_;
  // The inputs are held twice: as a map for step executors and as a value for templates. Likewise
  // `views_` and `steps_data_` carry the same step results, and `Record` updates both.
  value::Map ex_inputs_;
  value::Value inputs_data_ = value::Value::MakeMap();
  value::Value steps_data_ = value::Value::MakeMap();
  StepViews views_;
  // Step name to its position in `rec_.Steps`.
  std::map<std::string, size_t> index_;
  Masker mask_;
};

// Appends to the record first and then notifies the observer with the same timestamp, so both tell
// the same story in the same order.
void Run::Trail(const std::string& step, const Status& from, const Status& to, const std::string& note) {
  TrailEntry e{Now(), step, from, to, note};
  rec_.Trail.push_back(e);
  ObserverEvent ev{rec_.ID, rec_.Runbook, e.Step, e.From, e.To, e.Note, e.At};
  if (ex_.Observer) {
    ex_.Observer->OnTransition(ctx_, ev);
  } else {
    noopObserver().OnTransition(ctx_, ev);
  }
}

Result<std::string> Run::RenderString(const std::string& text) const {
  auto r = renderer_.RenderString(text, Data());
  if (!r.ok()) return Errorf("runbook: render: %w", r.error());
  return r;
}

// Renders strings at any depth and returns other scalars unchanged; map keys are not rendered.
// Errors collect their path on the way out: a bad second element under "hosts" reads
// "config.hosts: [1]: runbook: render: ...", and a nested map adds another "config." part.
Result<value::Value> Run::RenderValue(const value::Value& v) const {
  switch (v.kind()) {
    case value::Kind::String: {
      ZELTRA_ASSIGN_OR_RETURN(std::string s, RenderString(v.as_string()));
      return value::Value(std::move(s));
    }
    case value::Kind::List: {
      value::List out;
      const value::List& in = v.as_list();
      for (size_t i = 0; i < in.size(); ++i) {
        auto r = RenderValue(in[i]);
        if (!r.ok()) return Errorf("[%d]: %w", static_cast<int64_t>(i), r.error());
        out.push_back(std::move(r).value());
      }
      return value::Value(std::move(out));
    }
    case value::Kind::Map: {
      ZELTRA_ASSIGN_OR_RETURN(value::Map m, RenderConfig(v.as_map()));
      return value::Value(std::move(m));
    }
    default:
      return v;
  }
}

Result<value::Map> Run::RenderConfig(const value::Map& cfg) const {
  value::Map out;
  for (const auto& [k, v] : cfg) {
    auto r = RenderValue(v);
    if (!r.ok()) return Errorf("config.%s: %w", k, r.error());
    out[k] = std::move(r).value();
  }
  return out;
}

// Common end for a failed step. The error is masked before it is stored, and the trail note is
// taken from the stored error, so both carry the masked text.
void Run::FailStep(StepResult& res, const Error& err) {
  res.Status = kFailed;
  res.Error = mask_.Err(err);
  res.Duration = Now().Sub(res.StartedAt);
  Trail(res.Name, kRunning, kFailed, res.Error.Message());
}

// Runs one step to succeeded, failed or skipped and returns the result without recording it. The
// condition is decided first, so a skipped step neither renders its configuration nor needs a
// registered type, and ends with zero attempts.
StepResult Run::RunStep(const Step& step, std::chrono::nanoseconds def_timeout, int64_t def_retries) {
  StepResult res;
  res.Name = step.Name;
  res.Type = step.Type;
  res.StartedAt = Now();

  if (!step.Condition.empty()) {
    auto cond = RenderString(step.Condition);
    if (!cond.ok()) {
      FailStep(res, cond.error());
      return res;
    }
    if (!truthy(*cond)) {
      res.Status = kSkipped;
      res.Duration = Now().Sub(res.StartedAt);
      Trail(step.Name, kPending, kSkipped, "condition falsey");
      return res;
    }
  }
  // Rendered once, before the retry loop, so all attempts see the same configuration.
  auto cfg = RenderConfig(step.Config);
  if (!cfg.ok()) {
    FailStep(res, cfg.error());
    return res;
  }
  // Holding the shared pointer keeps this executor for all attempts, even if the type is
  // registered again meanwhile.
  std::shared_ptr<StepExecutor> exec = ex_.Registry ? ex_.Registry->Lookup(step.Type) : nullptr;
  if (!exec) {
    FailStep(res, Errorf("%w: %q", ErrUnknownStepType, step.Type));
    return res;
  }
  Trail(step.Name, kPending, kRunning, "step started");

  // A step's own positive retry count replaces the runbook's default; zero means the default
  // applies. With a default of 2, a step with 0 gets 3 attempts and a step with 4 gets 5.
  int64_t attempts = SaturatingAdd1(step.Retries > 0 ? step.Retries : def_retries);
  std::chrono::nanoseconds timeout = def_timeout;
  if (!step.Timeout.empty()) {
    // A time-out that does not parse leaves the runbook's default in force.
    if (auto d = duration::Parse(step.Timeout); d.ok()) timeout = *d;
  }
  Error last;
  const retry::Policy policy{.Attempts = attempts, .Backoff = retry::WithDefaults(ex_.BackoffBase, ex_.BackoffCap)};
  Error waited = retry::Do(ctx_, policy, ex_.Sleep, [&](int64_t attempt) {
    res.Attempts = attempt;
    // Copies the view snapshot. It is released when the attempt ends, unless the executor keeps a
    // copy, so `Record` can then usually update the map in place.
    StepContext sc{step, *cfg, ex_inputs_, views_};
    context::Context actx = ctx_;
    context::CancelFunc cancel;
    // Each attempt gets its own deadline, derived from the run's context. A zero time-out means no
    // deadline beyond that context's own.
    if (timeout > std::chrono::nanoseconds(0)) std::tie(actx, cancel) = context::WithTimeout(ctx_, timeout);
    // Fresh for each attempt, so outputs written by a failed attempt cannot leak into a later
    // success.
    StepOutput out;
    Error err = exec->Execute(actx, sc, &out);
    if (cancel) cancel();
    if (!err) {
      res.Status = kSucceeded;
      res.Output = out.Outputs;
      res.Duration = Now().Sub(res.StartedAt);
      Trail(step.Name, kRunning, kSucceeded, Sprintf("ok (attempt %d)", attempt));
      return retry::Next::Stop;
    }
    last = err;
    return retry::Next::Again;
  });
  if (res.Status == kSucceeded) return res;
  // The step's own error stays in the chain, while the interruption is added as text only and
  // cannot be matched as a cause.
  if (waited) last = Errorf("%w (backoff interrupted: %v)", last, waited);
  FailStep(res, last);
  return res;
}

// Stores a result and publishes it to later steps. The name must already be in `index_`: an
// unknown one would be inserted with position 0 and overwrite the first step. A step recorded
// twice keeps its latest result. Skipped and failed steps are published too, with empty outputs.
void Run::Record(const StepResult& res) {
  rec_.Steps[index_[res.Name]] = res;
  StepView view{res.Output.value_or(value::Map{}), res.Status};
  value::Map entry;
  entry["outputs"] = value::Value(view.Outputs);
  entry["status"] = value::Value(view.Status);
  steps_data_.set(res.Name, value::Value(std::move(entry)));
  // Comes last because it moves from `view`, which the lines above still read.
  views_.Set(res.Name, std::move(view));
}

// Runs follow-up steps in the listed order, ignoring names that match no step. A failure here is
// recorded but neither stops the chain nor alters the execution's outcome.
void Run::RunChain(const std::vector<std::string>& names, std::chrono::nanoseconds def_timeout,
                   int64_t def_retries) {
  std::map<std::string, const Step*> by_name;
  for (const Step& s : rb_.Spec.Steps) by_name[s.Name] = &s;
  for (const std::string& n : names) {
    auto it = by_name.find(n);
    if (it == by_name.end()) continue;
    Record(RunStep(*it->second, def_timeout, def_retries));
  }
}

std::pair<Execution, Error> Run::Go(const value::Map& inputs) {
  rec_.ID = ex_.NewID ? ex_.NewID() : ids::NewUUID();
  rec_.Runbook = rb_.Metadata.Name;
  rec_.Status = kPending;
  rec_.StartedAt = Now();
  // Used before any step is listed, so such a record has no steps and an empty trail.
  auto finish_early = [&](const Error& err) {
    rec_.Status = kFailed;
    rec_.EndedAt = Now();
    rec_.Error = err;
    return std::make_pair(rec_, err);
  };

  auto resolved = resolveInputs(rb_, inputs);
  if (!resolved.ok()) return finish_early(resolved.error());
  ex_inputs_ = *resolved;
  inputs_data_ = value::Value(ex_inputs_);
  rec_.Inputs = ex_inputs_;
  // Must precede the first step, since errors are masked as they are reported.
  for (const InputSpec& in : rb_.Spec.Inputs) {
    if (!in.Sensitive) continue;
    if (auto it = ex_inputs_.find(in.Name); it != ex_inputs_.end()) mask_.Add(it->second);
  }
  std::chrono::nanoseconds def_timeout{0};
  if (!rb_.Spec.Timeout.empty()) {
    if (auto d = duration::Parse(rb_.Spec.Timeout); d.ok()) def_timeout = *d;
  }
  int64_t def_retries = rb_.Spec.MaxRetries;

  auto order = resolveOrder(rb_.Spec.Steps);
  if (!order.ok()) return finish_early(order.error());

  std::map<std::string, const Step*> by_name;
  for (size_t i = 0; i < rb_.Spec.Steps.size(); ++i) {
    const Step& s = rb_.Spec.Steps[i];
    by_name[s.Name] = &s;
    // Results keep the runbook's order, not the execution order. With steps b, a run as a, b, the
    // result of a still lands in position 1. Steps never reached stay pending.
    index_[s.Name] = i;
    StepResult r;
    r.Name = s.Name;
    r.Type = s.Type;
    r.Status = kPending;
    rec_.Steps.push_back(std::move(r));
  }
  // Allows pending to running, then succeeded or failed. `rec_.Status` and the trail are updated
  // separately beside each event, so a new state has to be added in all three places.
  auto machine = statemachine::NewBuilder<std::string, std::string>(kPending)
                     .Transition(kPending, "start", kRunning)
                     .Transition(kRunning, "succeed", kSucceeded)
                     .Transition(kRunning, "fail", kFailed)
                     .Clock([this] { return Now(); })
                     .MustBuild();

  (void)machine->Fire(ctx_, "start");
  Trail("", kPending, kRunning, "execution started");
  rec_.Status = kRunning;

  Error step_err;
  for (const std::string& name : *order) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    StepResult res = RunStep(*it->second, def_timeout, def_retries);
    Record(res);
    // Only a failure ends the loop; after a skipped step the run goes on.
    if (res.Status == kFailed) {
      step_err = res.Error;
      break;
    }
  }
  Error result;
  if (step_err) {
    (void)machine->Fire(ctx_, "fail");
    Trail("", kRunning, kFailed, "a step failed");
    rec_.Status = kFailed;
    // Both errors are wrapped, so a caller can match `ErrExecutionFailed` as well as the step's
    // cause, such as `ErrUnknownStepType`.
    result = Errorf("%w: %w", ErrExecutionFailed, step_err);
    rec_.Error = result;
    RunChain(rb_.Spec.OnFailure, def_timeout, def_retries);
  } else {
    (void)machine->Fire(ctx_, "succeed");
    Trail("", kRunning, kSucceeded, "all steps succeeded");
    rec_.Status = kSucceeded;
    RunChain(rb_.Spec.OnSuccess, def_timeout, def_retries);
  }
  // Taken after the follow-up chain, so the execution's time span includes it.
  rec_.EndedAt = Now();
  return {rec_, result};
}

}  // namespace

std::shared_ptr<StepExecutor> MakeStepFunc(StepFunc fn) { return std::make_shared<FuncStep>(std::move(fn)); }

// The pointer leads into the shared map, so keep this object or a copy of the snapshot alive while
// using it.
const StepView* StepViews::Find(std::string_view name) const {
  auto it = map_->find(name);
  return it == map_->end() ? nullptr : &it->second;
}

// Copy on write: a use count of 1 means this object is the sole holder and the map is changed in
// place. Otherwise the holders keep the old map and this object moves to a copy.
void StepViews::Set(const std::string& name, StepView view) {
  // Someone still holds the current snapshot: it stays as it is.
  if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
  (*map_)[name] = std::move(view);
}

Error Registry::Register(std::string_view type, std::shared_ptr<StepExecutor> exec) {
  if (type.empty()) return Error::New("runbook: empty step type");
  if (!exec) return Errorf("runbook: nil executor for step type %q", type);
  types_.Set(type, std::move(exec));
  return {};
}

std::shared_ptr<StepExecutor> Registry::Lookup(std::string_view type) const {
  return types_.Find(type).value_or(nullptr);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Error ContextSleep(const context::Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); }

// Uses the same settings as the retry loop in `RunStep`. With the defaults, attempts 1, 2 and 3
// are followed by 100ms, 200ms and 400ms; attempt 10 would give 51.2s and is held at 30s.
std::chrono::nanoseconds Executor::Backoff(int64_t attempt) const {
  return retry::WithDefaults(BackoffBase, BackoffCap).After(attempt);
}

// All changing state lives in the local `Run`, which is why this method can be const and each call
// starts afresh.
std::pair<Execution, Error> Executor::Execute(const context::Context& ctx, const Runbook& rb,
                                              const value::Map& inputs) const {
  Run run(*this, ctx, rb);
  return run.Go(inputs);
}

// Compares text, not numbers: " Off " is false, but "0.0" and "00" are true, as is any other word.
bool truthy(std::string_view text) {
  std::string t = strutil::ToLower(strutil::TrimSpace(text));
  return !(t.empty() || t == "0" || t == "false" || t == "no" || t == "off");
}

}  // namespace zeltra::runbook
