/*
 * Decides whether a declared shell command still has work to do, and runs it when asked. Check and
 * Apply each start by turning the declaration into a `params` value and validating it, so a bad
 * declaration fails before a process starts. Check then asks the guards and reports skip or run
 * with a reason; Apply runs the command without asking the guards again, so its caller has to call
 * Check first. Guards and command go through the same shell helper, and nothing is kept between
 * calls.
 */
#include "internal/statemgmt/stdlib/cmd/cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "internal/statemgmt/stdlib/cmd/shell.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::cmd {
namespace {

// Inclusive bound in seconds: 3600 is accepted, 3601 is refused.
constexpr int kMaxTimeout = 3600;
constexpr std::string_view kShell = "/bin/sh";

// Built once, on first use. The unknown-parameter error lists the names in this order, so
// reordering them changes a message that the tests compare in full.
const kit::AllowList& allowed() {
  static const kit::AllowList a{"command", "cwd", "env", "timeout_seconds", "unless", "onlyif", "creates", "shell"};
  return a;
}

// The initial values are what a declaration gets when it leaves a key out. An empty string means
// "not set" for `cwd` and for the three guards.
struct params {
  std::string command;
  std::string cwd;
  std::map<std::string, std::string> env;
  int64_t timeout_seconds = 60;
  std::string unless;
  std::string onlyif;
  std::string creates;
  std::string shell{kShell};
};

// A missing `env` key is fine and leaves the map empty. The first bad entry ends the read, and its
// error gives the name and at most the type, not the value: a number under PORT reads "env[PORT]:
// expected string value, got int".
Error readEnv(const value::Map& m, params* p) {
  auto it = m.find("env");
  if (it == m.end()) return {};
  const value::Value& v = it->second;
  if (!v.is_map()) return textfmt::Errorf("env: expected map, got %T", v);
  for (const auto& [k, val] : v.as_map()) {
    if (!val.is_string()) return textfmt::Errorf("env[%s]: expected string value, got %T", k, val);
    // A name holding "=" (or none at all) would turn into a different
    // variable than the one declared.
    if (k.empty() || k.find('=') != std::string::npos) {
      return textfmt::Errorf("env: invalid variable name %q", k);
    }
    p->env[k] = val.as_string();
  }
  return {};
}

// Checks key names and types; ranges and combinations are left to validate(). CheckDeclaration has
// to come first because it turns a null declaration into an error before `d->params` is read.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  ZELTRA_TRY(kit::ReadString(d->params, "command", &p.command));
  ZELTRA_TRY(kit::ReadString(d->params, "cwd", &p.cwd));
  ZELTRA_TRY(readEnv(d->params, &p));
  // A whole number written as a float passes, so 2.0 is taken, while 2.5 and the string "30" are
  // errors.
  ZELTRA_TRY(kit::ReadInt(d->params, "timeout_seconds", kit::IntForm::Integer, &p.timeout_seconds));
  ZELTRA_TRY(kit::ReadString(d->params, "unless", &p.unless));
  ZELTRA_TRY(kit::ReadString(d->params, "onlyif", &p.onlyif));
  ZELTRA_TRY(kit::ReadString(d->params, "creates", &p.creates));
  ZELTRA_TRY(kit::ReadString(d->params, "shell", &p.shell));
  return p;
}

// Stops at the first failure, so the order of the checks decides which message a declaration with
// several faults gets.
Error validate(const params& p) {
  if (p.command.empty()) return Error::New("command is required");
  // Zero is allowed here and becomes 60 seconds in RunShell. The upper bound also guarantees that
  // the later narrowing to int loses nothing.
  if (p.timeout_seconds < 0 || p.timeout_seconds > kMaxTimeout) {
    return textfmt::Errorf("timeout_seconds out of range [0, %d]: %d", kMaxTimeout, p.timeout_seconds);
  }
  if (p.shell != kShell) {
    return textfmt::Errorf("shell %q not supported in v1.0; only %q (alternate shells are v1.x)", p.shell, kShell);
  }
  // A relative path would be looked up from this process's working directory and not from `cwd`,
  // so the guard could test a different file than the command creates.
  if (!p.creates.empty() && p.creates[0] != '/') {
    return textfmt::Errorf("creates must be an absolute path; got %q", p.creates);
  }
  if (p.unless.empty() && p.onlyif.empty() && p.creates.empty()) {
    return Error::New(
        "state=run requires at least one guard (unless / onlyif / creates) for idempotency; use `onlyif: "
        "/bin/true` to opt into always-run");
  }
  return {};
}

// The one way from a declaration to usable parameters, shared by Validate, Check and Apply so that
// all three refuse the same input with the same message.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// Guards and command get the same directory, environment and time limit. The limit counts per run,
// so with 60 seconds and both shell guards set, a Check may wait about 120 seconds.
std::pair<CommandOutcome, Error> runShell(const context::Context& ctx, const params& p, const std::string& script) {
  ShellRun r;
  r.shell = p.shell;
  r.script = script;
  r.cwd = p.cwd;
  r.env = p.env;
  r.timeout_seconds = static_cast<int>(p.timeout_seconds);
  return RunShell(ctx, r);
}

// `skip` true means the work is done or not wanted; `reason` is filled for both answers and ends
// up as the diff.
struct guardAnswer {
  bool skip = false;
  std::string reason;
};

// A guard that could not start is an error; one that timed out counts as a
// non-zero exit.
bool startFailed(const CommandOutcome& o, const Error& err) { return err && o.exit_code == -1 && !o.timed_out; }

// Every guard that is set must agree before the command runs, and the first to say skip ends the
// search, so later guards are not started. `creates` goes first as it needs no process. When all
// agree, the reasons are joined, as in "onlyif passed; unless failed (exit=1)".
Result<guardAnswer> evaluateGuards(const context::Context& ctx, const params& p) {
  std::vector<std::string> reasons;
  if (!p.creates.empty()) {
    struct stat st {};
    // lstat does not follow links, so a symlink whose target is gone still counts as existing.
    if (::lstat(p.creates.c_str(), &st) == 0) {
      return guardAnswer{true, textfmt::Sprintf("creates %q exists", p.creates)};
    }
    // Only ENOENT proves the path is missing. With another error, such as a denied directory, the
    // answer is unknown, so it is reported instead of running the command.
    if (errno != ENOENT) return errors::Wrap(fsutil::NewPathError("lstat", p.creates, errno), "creates");
    reasons.push_back(textfmt::Sprintf("creates %q missing", p.creates));
  }
  if (!p.onlyif.empty()) {
    auto [o, err] = runShell(ctx, p, p.onlyif);
    if (startFailed(o, err)) return errors::Wrap(err, "onlyif");
    if (o.exit_code != 0) return guardAnswer{true, textfmt::Sprintf("onlyif failed (exit=%d)", o.exit_code)};
    reasons.push_back("onlyif passed");
  }
  if (!p.unless.empty()) {
    auto [o, err] = runShell(ctx, p, p.unless);
    if (startFailed(o, err)) return errors::Wrap(err, "unless");
    if (o.exit_code == 0) return guardAnswer{true, "unless succeeded (already converged)"};
    // Non-zero means run here, the reverse of `onlyif`. A guard that times out has exit code -1,
    // so a slow `unless` lets the command run while a slow `onlyif` skips it.
    reasons.push_back(textfmt::Sprintf("unless failed (exit=%d)", o.exit_code));
  }
  return guardAnswer{false, kit::JoinReasons(reasons)};
}

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Executes an arbitrary shell command via /bin/sh, gated by an idempotency guard (`creates`, `onlyif`, or "
      "`unless`). The mandatory guard keeps the declaration idempotent: once the command's work is done the guard "
      "flips to skip and re-applying reports no change.";
  d.category = "System & core";
  d.states = {{"run",
               "Run `command` through /bin/sh unless its guard (`creates`/`onlyif`/`unless`) says the work is "
               "already done."}};
  // The defaults are written out by hand and have to be kept in step with the initial values in
  // `params`. The tests rely on the order and number of entries, with `command` first and
  // `timeout_seconds` seventh.
  d.params = {
      {"command", "string", true, "", "The shell command to execute via `/bin/sh -c`."},
      {"creates", "string", false, "",
       "Absolute path; skip the command if this path already exists. Acts as the idempotency guard."},
      {"onlyif", "string", false, "", "Guard command; run `command` only if this exits zero."},
      {"unless", "string", false, "", "Guard command; run `command` only if this exits non-zero."},
      {"cwd", "string", false, "", "Working directory the command runs in."},
      {"env", "map", false, "",
       "Environment variables (string keys to string values) added to the command's environment."},
      {"timeout_seconds", "int", false, "60", "Kill the command after this many seconds. Range [0, 3600]."},
      {"shell", "string", false, "/bin/sh",
       "Shell interpreter. Only `/bin/sh` is supported in v1.0; alternate shells are v1.x."},
  };
  d.examples = {
      {"Run once, guarded by a marker file", "The command is skipped once the `creates` path exists.",
       "cmd:\n  bootstrap-db:\n    state: run\n    command: /opt/app/bin/init-db && touch /var/lib/app/.db-initialized\n"
       "    creates: /var/lib/app/.db-initialized\n"},
      {"Guard with onlyif and a working directory", "",
       "cmd:\n  rebuild-cache:\n    state: run\n    command: make cache\n    cwd: /opt/app\n"
       "    onlyif: test -f /opt/app/.cache-dirty\n    timeout_seconds: 300\n"},
      {"Run after a package install, with env", "The requisite orders the command after the package is present.",
       "cmd:\n  migrate:\n    state: run\n    command: /opt/app/bin/migrate up\n"
       "    unless: /opt/app/bin/migrate check\n    env:\n      APP_ENV: production\n    require:\n"
       "      - package: app\n"},
  };
  d.notes = {
      "Linux and macOS only: the module is based on `/bin/sh`.",
      "`state: run` needs at least one guard; use `onlyif: /bin/true` to opt into always running.",
      "`creates` must be an absolute path.",
      "A successful Apply always counts as a change; the engine only calls Apply when Check says the guards say run.",
      "Out of scope: running as another user, non-POSIX shells, sandboxing and command-policy integration.",
  };
  return d;
}

// Has no data members, so each call works from its arguments alone.
class Module final : public kit::BuiltinModule {
 public:
  std::string Name() const override { return "cmd"; }
  std::vector<std::string> ValidStates() const override { return {"run"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto g = evaluateGuards(ctx, *p);
    if (!g.ok()) return {std::nullopt, g.error()};
    // The reason stays in the diff even when the guards say skip.
    return {ModuleCheckResult{g->skip, g->reason}, {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto [o, err] = runShell(ctx, *p, p->command);
    StateResult r;
    r.duration = sw.Elapsed();
    // Filled in before the error checks so that a failed run still reports its exit code and
    // output.
    r.comment = OutcomeText(o);
    r.diff = r.comment;
    // Must come before the exit code test: a time-out also has exit code -1 and would otherwise
    // read "command exited -1" instead of naming the time limit.
    if (err) return {r, err};
    if (o.exit_code != 0) return {r, textfmt::Errorf("command exited %d", o.exit_code)};
    r.success = true;
    r.changed = true;
    return {r, {}};
  }

  // Runs the guards again through Check, so it costs as much as a Check and may start processes.
  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  // Neither pointer is read, so null is accepted for both.
  statemgmt::DriftSeverity DriftSeverity(const Declaration*, const ModuleCheckResult*) const override {
    return statemgmt::DriftSeverity::Medium;
  }
};

}  // namespace

std::unique_ptr<kit::BuiltinModule> NewBuiltin() { return std::make_unique<Module>(); }
std::unique_ptr<statemgmt::Module> New() { return NewBuiltin(); }

}  // namespace zeltra::statemgmt::stdlib::cmd
