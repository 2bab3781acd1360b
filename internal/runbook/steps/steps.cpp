/*
 * Turns a runbook step's configuration map into a call on a collaborator and the answer into the
 * step's outputs. RegisterAll puts a function behind each type name, and BoundStep carries a copy
 * of Deps to the functions that need one, so Execute is a plain forward. Where a collaborator is
 * required, its presence is checked first, then the settings are read, then the call is made.
 * Outputs are filled before a bad exit code, failed declarations or an unexpected status become an
 * error, so the caller gets both. The exported cfg readers serve these functions too and wrap
 * their failures in ErrInvalidStepConfig.
 */
#include "internal/runbook/steps/steps.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "pkg/duration/duration.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/value/field/field.h"

namespace zeltra::steps {

const Error ErrInvalidStepConfig = Error::New("steps: invalid step config");
const Error ErrStepTypeNotConfigured = Error::New("steps: step type not configured");

using runbook::StepContext;
using runbook::StepOutput;
using value::Value;

namespace {

constexpr size_t kMaxBody = 1 << 20;  // what a step keeps of a response body

// A step's settings, their errors wrapping ErrInvalidStepConfig.
value::field::Reader Settings(const value::Map& cfg) {
  return value::field::Reader(cfg, value::field::Wording::Setting(ErrInvalidStepConfig));
}

const Value* Find(const value::Map& cfg, const std::string& key) { return Settings(cfg).Find(key); }

// A text value, else `def`.
std::string TextOr(const value::Map& cfg, const std::string& key, std::string def) {
  // A value of another type counts as absent here and raises no error: a numeric severity gives
  // "info", a numeric method "GET".
  return Settings(cfg).TextOr(key, std::move(def));
}

// Wrapping with %w keeps Is(ErrStepTypeNotConfigured) true while the text gains the type, as in
// "steps: step type not configured: command".
Error NotConfigured(std::string_view type) { return Errorf("%w: %s", ErrStepTypeNotConfigured, type); }

// A step type bound to its own copy of the collaborators.
class BoundStep final : public runbook::StepExecutor {
 public:
  using Fn = Error (*)(const Deps&, const context::Context&, const StepContext&, StepOutput*);
  BoundStep(Deps deps, Fn fn) : deps_(std::move(deps)), fn_(fn) {}
  Error Execute(const context::Context& ctx, const StepContext& sc, StepOutput* out) override {
    return fn_(deps_, ctx, sc, out);
  }

 private:
  // Held by value, so a later change to the caller's Deps does not reach a registered step. The
  // shared_ptr members still point at the same collaborators and keep them alive as long as the
  // step.
  Deps deps_;
  Fn fn_;
};

Error noopStep(const context::Context&, const StepContext& sc, StepOutput* out) {
  const Value* v = Find(sc.Config, "outputs");
  // Anything but a map is ignored without an error, and Outputs then stays unset rather than
  // becoming an empty map.
  if (v && v->is_map()) out->Outputs = v->as_map();
  return {};
}

// The message is the runbook author's text and ends up on terminals (the
// execution report, the audit trail, the error line): quoted when it holds
// anything that does not print.
Error failStep(const context::Context&, const StepContext& sc, StepOutput*) {
  const Value* v = Find(sc.Config, "message");
  return Error::New(v && v->is_string() ? textfmt::Printable(v->as_string()) : "runbook: fail step");
}

Error waitStep(const Deps& deps, const context::Context& ctx, const StepContext& sc, StepOutput* out) {
  ZELTRA_ASSIGN_OR_RETURN(std::chrono::nanoseconds d, cfgDurationOpt(sc.Config, "duration"));
  // cfgDurationOpt gives zero for a missing key and for a number, so this one check refuses those
  // as well as "0s" and "-1s". The text "5" has already failed above for want of a unit.
  if (d <= std::chrono::nanoseconds(0)) return Errorf("%w: %q is required and must be > 0", ErrInvalidStepConfig, "duration");
  // The sleep's error goes back unwrapped, so a cancelled wait still compares equal to
  // context::Canceled, and no "waited" output is written.
  if (Error err = context::SleepWith(deps.Sleep, ctx, d)) return err;
  out->Outputs = value::Map{{"waited", Value(duration::Format(d))}};
  return {};
}

// Shared by commandStep and scriptStep, which must have checked deps.Command before calling. A
// runner error leaves Outputs unset because there is no result to report.
Error runCommand(const Deps& deps, const context::Context& ctx, const CommandRequest& req, StepOutput* out) {
  auto r = deps.Command->Run(ctx, req);
  if (!r.ok()) return Errorf("steps: command runner: %w", r.error());
  // Filled before the exit code is judged: a command that exits 2 returns an error and still hands
  // over its exit_code, stdout and stderr.
  out->Outputs = value::Map{{"exit_code", Value(r->ExitCode)}, {"stdout", Value(r->Stdout)}, {"stderr", Value(r->Stderr)}};
  if (r->ExitCode != 0) return Errorf("steps: command exited %d: %s", r->ExitCode, r->Stderr);
  return {};
}

Error commandStep(const Deps& deps, const context::Context& ctx, const StepContext& sc, StepOutput* out) {
  // Comes before the settings are read, so a missing runner is reported even when the
  // configuration is empty or wrong.
  if (!deps.Command) return NotConfigured("command");
  CommandRequest req;
  ZELTRA_ASSIGN_OR_RETURN(req.Command, cfgString(sc.Config, "command"));
  ZELTRA_ASSIGN_OR_RETURN(auto args, cfgStringSlice(sc.Config, "args"));
  if (args) req.Args = std::move(*args);
  ZELTRA_ASSIGN_OR_RETURN(auto env, cfgStringMap(sc.Config, "env"));
  if (env) req.Env = std::move(*env);
  ZELTRA_ASSIGN_OR_RETURN(req.Timeout, cfgDurationOpt(sc.Config, "timeout"));
  req.WorkingDir = TextOr(sc.Config, "working_dir", "");
  return runCommand(deps, ctx, req, out);
}

Error scriptStep(const Deps& deps, const context::Context& ctx, const StepContext& sc, StepOutput* out) {
  if (!deps.Command) return NotConfigured("script");
  ZELTRA_ASSIGN_OR_RETURN(std::string script, cfgString(sc.Config, "script"));
  CommandRequest req;
  req.Command = TextOr(sc.Config, "interpreter", "sh");
  ZELTRA_ASSIGN_OR_RETURN(auto iargs, cfgStringSlice(sc.Config, "interpreter_args"));
  // A missing list and an empty one differ: without interpreter_args the script runs as sh -c
  // <script>, while an empty list drops the -c and leaves the script as the sole argument.
  req.Args = iargs ? std::move(*iargs) : std::vector<std::string>{"-c"};
  // The script goes last and as one argument, so its spaces and quotes reach the interpreter
  // unsplit.
  req.Args.push_back(std::move(script));
  ZELTRA_ASSIGN_OR_RETURN(req.Timeout, cfgDurationOpt(sc.Config, "timeout"));
  return runCommand(deps, ctx, req, out);
}

Error stateStep(const Deps& deps, const context::Context& ctx, const StepContext& sc, StepOutput* out) {
  if (!deps.State) return NotConfigured("state");
  ZELTRA_ASSIGN_OR_RETURN(std::string source, cfgString(sc.Config, "state"));
  auto r = deps.State->Apply(ctx, StateRequest{std::move(source)});
  if (!r.ok()) return Errorf("steps: state apply: %w", r.error());
  // Set before the Failed check, so a run with 1 changed and 2 failed declarations returns an
  // error together with both counts.
  out->Outputs = value::Map{{"changed", Value(r->Changed)}, {"failed", Value(r->Failed)}, {"summary", Value(r->Summary)}};
  if (r->Failed > 0) return Errorf("steps: state apply: %d declaration(s) failed", r->Failed);
  return {};
}

Error apiStep(const Deps& deps, const context::Context& ctx, const StepContext& sc, StepOutput* out) {
  httpclient::Request req;
  ZELTRA_ASSIGN_OR_RETURN(req.URL, cfgString(sc.Config, "url"));
  req.Method = TextOr(sc.Config, "method", "GET");
  // Upper-cased before validation, so "post" is sent as POST and a refused "ge t" is named "GE T"
  // in the error.
  req.Method = strutil::ToUpper(req.Method);
  if (req.Method.empty()) req.Method = "GET";
  // A body that is not text, such as a map, is not serialised; like an empty text it leaves the
  // request without a body.
  if (const Value* b = Find(sc.Config, "body"); b && b->is_string() && !b->as_string().empty()) req.Body = b->as_string();
  // One byte over the limit tells a body that was cut from one that fits.
  req.MaxBodyBytes = kMaxBody + 1;
  req.TruncateBody = true;
  if (Error e = httpclient::Validate(req)) return Errorf("%w: build request: %v", ErrInvalidStepConfig, e);

  ZELTRA_ASSIGN_OR_RETURN(auto headers, cfgStringMap(sc.Config, "headers"));
  if (headers) {
    for (const auto& [name, val] : *headers) req.Headers.Set(name, val);
    // Validated again because the headers were added after the first check, which covered the URL
    // and method alone.
    if (Error e = httpclient::Validate(req)) return Errorf("%w: build request: %v", ErrInvalidStepConfig, e);
  }

  // The HTTP client is optional, unlike the command runner: without one, a client is made for this
  // execution and the type does not report ErrStepTypeNotConfigured.
  std::shared_ptr<HTTPClient> client = deps.HTTP ? deps.HTTP : httpclient::NewClient();
  auto resp = client->Do(ctx, req);
  if (!resp.ok()) return Errorf("steps: api request: %w", resp.error());
  if (resp->BodyError) return Errorf("steps: api read body: %w", resp->BodyError);
  std::string& body = resp->Body;
  // Must be decided before the resize and before the body is moved out. A body of 1048577 bytes is
  // flagged and cut to 1048576; one of exactly 1048576 bytes is kept whole and not flagged.
  bool truncated = body.size() > kMaxBody;
  if (truncated) body.resize(kMaxBody);
  int status = resp->StatusCode;
  out->Outputs = value::Map{{"status", Value(status)}, {"body", Value(std::move(body))}, {"body_truncated", Value(truncated)}};

  // Without expect_status every status passes, a 500 included; the outputs are already set, so a
  // mismatch below still shows status and body.
  if (const Value* es = Find(sc.Config, "expect_status")) {
    bool match = false;
    std::string want;
    if (es->is_int()) {
      match = es->as_int() == status;
      want = std::to_string(es->as_int());
    } else if (es->is_uint()) {
      want = std::to_string(es->as_uint());  // beyond any status code
    } else if (es->is_float()) {
      // Cut toward zero, so 200.9 matches a status of 200. NaN equals nothing and ends as a
      // mismatch.
      double f = std::trunc(es->as_float());
      match = f == static_cast<double>(status);
      // Converting a double outside the int64_t range is undefined behaviour, so the cast is
      // limited to finite values below 9.2e18, just under 2^63; the others are printed as floats.
      want = (std::isfinite(f) && std::fabs(f) < 9.2e18) ? std::to_string(static_cast<int64_t>(f))
                                                          : textfmt::FormatValue(Value(f));
    } else {
      return Errorf("%w: expect_status must be an integer, got %s", ErrInvalidStepConfig, textfmt::TypeName(*es));
    }
    if (!match) return Errorf("steps: api: status %d, expected %s", status, want);
  }
  return {};
}

Error notificationStep(const Deps& deps, const context::Context& ctx, const StepContext& sc, StepOutput* out) {
  if (!deps.Notifier) return NotConfigured("notification");
  Notification n;
  ZELTRA_ASSIGN_OR_RETURN(n.Channel, cfgString(sc.Config, "channel"));
  ZELTRA_ASSIGN_OR_RETURN(n.Message, cfgString(sc.Config, "message"));
  if (const Value* f = Find(sc.Config, "fields")) {
    if (!f->is_map()) return Errorf("%w: fields must be a map, got %s", ErrInvalidStepConfig, textfmt::TypeName(*f));
    n.Fields = f->as_map();
  }
  n.Severity = TextOr(sc.Config, "severity", "info");
  if (Error e = deps.Notifier->Notify(ctx, n)) return Errorf("steps: notify: %w", e);
  // Reached after Notify has succeeded, so "delivered" is never written for a failed notification.
  out->Outputs = value::Map{{"channel", Value(n.Channel)}, {"delivered", Value(true)}};
  return {};
}

Error queryStep(const Deps& deps, const context::Context& ctx, const StepContext& sc, StepOutput* out) {
  if (!deps.Querier) return NotConfigured("query");
  ZELTRA_ASSIGN_OR_RETURN(std::string q, cfgString(sc.Config, "query"));
  std::vector<Value> args;
  if (const Value* a = Find(sc.Config, "args")) {
    if (!a->is_list()) return Errorf("%w: args must be a list, got %s", ErrInvalidStepConfig, textfmt::TypeName(*a));
    args = a->as_list();
  }
  auto rows = deps.Querier->Query(ctx, q, args);
  if (!rows.ok()) return Errorf("steps: query: %w", rows.error());
  value::List list;
  for (auto& r : *rows) list.push_back(Value(r));
  // Counted before the list is moved into the outputs, since its size afterwards could not be
  // relied on.
  int64_t count = static_cast<int64_t>(list.size());
  out->Outputs = value::Map{{"rows", Value(std::move(list))}, {"count", Value(count)}};
  return {};
}

}  // namespace

Result<std::string> cfgString(const value::Map& cfg, const std::string& key) { return Settings(cfg).String(key); }

// An empty optional means the key is missing, which scriptStep needs to tell apart from an empty
// list.
Result<std::optional<std::vector<std::string>>> cfgStringSlice(const value::Map& cfg, const std::string& key) {
  return Settings(cfg).OptStringList(key);
}

Result<std::optional<std::map<std::string, std::string>>> cfgStringMap(const value::Map& cfg,
                                                                        const std::string& key) {
  return Settings(cfg).OptStringMap(key);
}

Result<std::chrono::nanoseconds> cfgDurationOpt(const value::Map& cfg, const std::string& key) {
  // A missing key, a number and an empty text all come out as zero, so a caller cannot tell them
  // from "0s". Text that does not parse is an error.
  ZELTRA_ASSIGN_OR_RETURN(std::optional<std::chrono::nanoseconds> d, Settings(cfg).OptDuration(key));
  return d.value_or(std::chrono::nanoseconds(0));
}

std::string CanonicalHeaderKey(std::string_view name) { return httpclient::CanonicalHeaderKey(name); }

Error RegisterAll(runbook::Registry& reg, const Deps& deps) {
  struct Entry {
    const char* name;
    BoundStep::Fn fn;
  };
  // noop and fail take no Deps, so they are registered as plain functions without a BoundStep.
  ZELTRA_TRY(reg.Register("noop", runbook::MakeStepFunc(noopStep)));
  ZELTRA_TRY(reg.Register("fail", runbook::MakeStepFunc(failStep)));
  const Entry bound[] = {{"wait", waitStep},   {"command", commandStep},           {"script", scriptStep},
                         {"state", stateStep}, {"api", apiStep},                   {"notification", notificationStep},
                         {"query", queryStep}};
  // Each type gets its own BoundStep and copy of deps. The first refused name ends the loop, and
  // the types registered before it stay in the registry.
  for (const Entry& e : bound) ZELTRA_TRY(reg.Register(e.name, std::make_shared<BoundStep>(deps, e.fn)));
  return {};
}

}  // namespace zeltra::steps
