/*
 * Supplies the shared groundwork for state modules: validating and reading parameters, finding and
 * running host tools, shaping Check and Apply replies, replacing files atomically and splitting
 * account files. Command helpers build a process::Command, and most pass it through RunProcess,
 * which turns a failed start or an unsuccessful exit into an Error. The file writers all delegate
 * to fsutil::WriteFileAtomic and differ in temporary name, mode, syncing and the wording chosen
 * for the step that failed.
 */
#include "internal/statemgmt/kit/kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

extern char** environ;

namespace zeltra::statemgmt::kit {

using textfmt::Errorf;
using textfmt::Sprintf;
using value::Kind;
using value::Value;

// An empty Error means success here as in the other helpers, so callers test the returned value
// like a bool for failure.
Error CheckDeclaration(const Declaration* decl) {
  if (decl == nullptr) return Error::New("nil declaration");
  return {};
}

// ---- allow-list -----------------------------------------------------------

AllowList::AllowList(std::initializer_list<std::string_view> keys, Message form) : form_(form) {
  for (auto k : keys) {
    // The severity key is accepted whether or not the caller lists it. Skipping it here and adding
    // it after the loop puts it in the message once, at the end.
    if (k == kSeverityKey) continue;
    keys_.emplace_back(k);
  }
  keys_.emplace_back(kSeverityKey);
  // keys_ preserves the declared order for the message while set_ serves lookups; keys a and b
  // yield "a, b, " followed by the severity key.
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i) allowed_text_ += ", ";
    allowed_text_ += keys_[i];
    set_.insert(keys_[i]);
  }
}

bool AllowList::Contains(std::string_view key) const { return set_.count(std::string(key)) > 0; }

// Stops at the first unknown key the map yields, so several bad keys surface one at a time.
Error AllowList::Check(const value::Map& params) const {
  for (const auto& [k, _] : params) {
    if (set_.count(k)) continue;
    if (form_ == Message::Bare) return Errorf("unknown param %q", k);
    // The list is appended after formatting, so its text is never read as format directives.
    return Error::New(Sprintf("unknown param %q (allowed: ", k) + allowed_text_ + ")");
  }
  return {};
}

// ---- typed readers --------------------------------------------------------

value::field::Reader Params(const value::Map& params) {
  return value::field::Reader(params, value::field::Wording::Param());
}

namespace {

// Stores a present value; leaves *out alone for an absent key.
template <class T>
Error Store(Result<std::optional<T>> r, T* out) {
  // A failed read returns before the assignment, so *out then still holds its earlier value.
  if (!r.ok()) return r.error();
  if (*r) *out = std::move(**r);
  return {};
}

}  // namespace

// Whatever *out holds before the call acts as the default, because an absent key leaves it
// untouched.
Error ReadString(const value::Map& params, std::string_view key, std::string* out) {
  return Store(Params(params).OptString(key), out);
}

Error ReadBool(const value::Map& params, std::string_view key, bool* out) {
  return Store(Params(params).OptBool(key), out);
}

// Trimming happens after the read and so also applies to a default that the caller left in *out.
Error ReadTrimmed(const value::Map& params, std::string_view key, std::string* out) {
  ZELTRA_TRY(ReadString(params, key, out));
  *out = std::string(TrimSpace(*out));
  return {};
}

namespace {

// An optional sign and decimal digits only.
bool ParseDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  // This scan also rejects a doubled sign: "+-5" loses its '+', then fails on '-'. Without it,
  // from_chars would be handed "-5" and accept it.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars refuses a leading '+'.
  std::string_view num = s.front() == '+' ? s.substr(1) : s;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *out);
  // The error code catches values beyond int64_t, such as 9223372036854775808, which consist of
  // digits only and so pass the scan.
  return ec == std::errc() && p == num.data() + num.size();
}

}  // namespace

// Numbers are accepted in every form, text only in TrimmedText and ExactText. A kind that breaks
// out of the switch ends in the type error at the bottom. IntForm::Integer changes the wording of
// errors, not which numbers pass.
Result<int64_t> CoerceInt(const Value& v, IntForm form) {
  const bool go_style = form == IntForm::Integer;
  switch (v.kind()) {
    case Kind::Int:
      return v.as_int();
    case Kind::Uint:
      // A larger unsigned value has no int64_t equivalent, so it falls through to the type error
      // instead of being cast.
      if (v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v.as_uint());
      }
      break;
    case Kind::Float: {
      double f = v.as_float();
      // The cast is undefined outside the range of int64_t, hence the bounds. The upper one is
      // strict because 2^63 is exact as a double but one too large, while -2^63 fits. So 3.0 gives
      // 3, and 3.5, NaN and infinity are refused.
      if (std::isfinite(f) && std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        return static_cast<int64_t>(f);
      }
      return go_style ? Errorf("expected integer, got %v", v) : Errorf("expected a whole number, got %v", v);
    }
    case Kind::String: {
      if (form != IntForm::TrimmedText && form != IntForm::ExactText) break;
      std::string_view s = v.as_string();
      if (form == IntForm::TrimmedText) s = TrimSpace(s);
      int64_t n = 0;
      if (ParseDecimal(s, &n)) return n;
      // Quotes the text as given, before trimming, so stray blanks show up in the message.
      return Errorf("expected an integer, got %q", v.as_string());
    }
    default:
      break;
  }
  return go_style ? Errorf("expected integer, got %s", textfmt::TypeName(v))
                  : Errorf("expected an integer, got %s", textfmt::TypeName(v));
}

Error ReadInt(const value::Map& params, std::string_view key, IntForm form, int64_t* out) {
  return Store(Params(params).OptParse<int64_t>(key, "integer", [form](const Value& v) { return CoerceInt(v, form); }),
               out);
}

// The first bad element ends the parse, and its zero-based index goes into the message; no partial
// list is returned.
Result<std::vector<std::string>> ParseStringList(const Value& v, ListForm form) {
  if (!v.is_list()) return Errorf("expected a list of strings, got %s", textfmt::TypeName(v));
  std::vector<std::string> out;
  const auto& list = v.as_list();
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) return Errorf("element %d: expected string, got %s", i, textfmt::TypeName(list[i]));
    std::string_view s = list[i].as_string();
    if (form == ListForm::Trimmed) s = TrimSpace(s);
    // Tested after trimming, so {"a", " "} fails with "element 1: empty" in the Trimmed form,
    // while other forms keep the blank.
    if (s.empty()) return Errorf("element %d: empty", i);
    out.emplace_back(s);
  }
  return out;
}

Error ReadStringList(const value::Map& params, std::string_view key, ListForm form, std::vector<std::string>* out) {
  return Store(Params(params).OptParse<std::vector<std::string>>(
                   key, "list of strings", [form](const Value& v) { return ParseStringList(v, form); }),
               out);
}

// ---- host tools -----------------------------------------------------------

std::string FindTool(std::string_view name) { return FindTool(name, SearchPath(std::nullopt)); }

// A declared path wins even when it is empty, in which case FindTool finds nothing rather than
// falling back to PATH.
std::string SearchPath(const std::optional<std::string>& declared) {
  if (declared) return *declared;
  if (const char* p = ::getenv("PATH")) return p;
  return {};
}

// Takes bare names only; a name with a slash is refused instead of being joined to a directory.
// The first match in path order wins, and an empty string means not found.
std::string FindTool(std::string_view name, std::string_view path_env) {
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  for (std::string_view dir : Split(path_env, ":")) {
    // A relative entry would make the tool depend on the working directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    // stat follows symbolic links, so a link to an executable qualifies while a directory does
    // not. One execute bit out of the three is enough, whichever class it belongs to.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return "";
}

// ---- command runner -------------------------------------------------------

namespace {

// Wrapping with %w keeps the cause in the error chain, so callers can still match on it.
Error StartError(const std::string& program, const std::vector<std::string>& args, const Error& cause) {
  return Errorf("%s %s: %w", program, Join(args, " "), cause);
}

// Program "tool" with arguments a and b, code 2 and output "bad\n" reads "tool a b: exit 2: bad".
Error ExitError(const std::string& program, const std::vector<std::string>& args, int code, std::string_view output) {
  return Errorf("%s %s: exit %d: %s", program, Join(args, " "), code, TrimSpace(output));
}

// Both members can be filled at once: a command that ran and failed keeps its output beside the
// error, which RunKeepOutput passes on.
struct RawRun {
  process::Outcome outcome;
  Error error;
};

RawRun RunProcess(process::Runner& runner, const context::Context& ctx, process::Command cmd) {
  auto r = runner.Run(ctx, cmd);
  const std::string& program = cmd.path;
  if (!r.ok()) return {{}, StartError(program, cmd.args, r.error())};
  RawRun out{std::move(*r), {}};
  if (!out.outcome.Success()) {
    // With separate streams the message quotes stderr; otherwise the combined text sits in out.
    const std::string& text = cmd.output == process::Command::Separate ? out.outcome.err : out.outcome.out;
    // A process ended by a signal is reported as exit -1, whatever exit_code holds.
    out.error = ExitError(program, cmd.args, out.outcome.signal != 0 ? -1 : out.outcome.exit_code, text);
  }
  return out;
}

process::Command MakeCommand(const std::string& program, const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.output = process::Command::Combined;
  return cmd;
}

}  // namespace

// The fallback is resolved on each call, so an Exec built without a runner follows
// process::DefaultRunner().
process::Runner& Exec::runner() const { return runner_ ? *runner_ : process::DefaultRunner(); }

Result<std::string> Exec::Run(const context::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) const {
  auto r = RunProcess(runner(), ctx, MakeCommand(program, args));
  if (r.error) return r.error;
  return std::move(r.outcome.out);
}

Result<std::string> Exec::RunInput(const context::Context& ctx, const std::string& program,
                                   const std::vector<std::string>& args, const std::string& input) const {
  auto cmd = MakeCommand(program, args);
  // Empty input leaves stdin_data unset, which makes the call the same as Run.
  if (!input.empty()) cmd.stdin_data = input;
  auto r = RunProcess(runner(), ctx, std::move(cmd));
  if (r.error) return r.error;
  return std::move(r.outcome.out);
}

Error Exec::RunErr(const context::Context& ctx, const std::string& program,
                   const std::vector<std::string>& args) const {
  return RunProcess(runner(), ctx, MakeCommand(program, args)).error;
}

// Separate streams keep warnings on stderr out of the returned text, which matters to callers that
// parse it; on failure that stderr text goes into the error instead.
Result<std::string> Exec::RunStdout(const context::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) const {
  auto cmd = MakeCommand(program, args);
  cmd.output = process::Command::Separate;
  auto r = RunProcess(runner(), ctx, std::move(cmd));
  if (r.error) return r.error;
  return std::move(r.outcome.out);
}

// Unlike Run, hands back the output even when the command fails; if it could not be started, the
// text is empty.
std::pair<std::string, Error> Exec::RunKeepOutput(const context::Context& ctx, const std::string& program,
                                                  const std::vector<std::string>& args) const {
  auto r = RunProcess(runner(), ctx, MakeCommand(program, args));
  return {std::move(r.outcome.out), r.error};
}

Error Exec::RunEnv(const context::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env) const {
  auto cmd = MakeCommand(program, args);
  // An entry given by the caller replaces the inherited one of that name
  // (a child would otherwise see whichever comes first).
  auto key_of = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  // The views point into extra_env, which outlives this set.
  std::unordered_set<std::string_view> overridden;
  for (const auto& kv : extra_env) overridden.insert(key_of(kv));
  std::vector<std::string> env;
  // Inherited LANG=x and PATH=/bin with an extra LANG=C give PATH=/bin, LANG=C.
  for (char** e = environ; e && *e; ++e) {
    if (!overridden.count(key_of(*e))) env.emplace_back(*e);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  cmd.env = std::move(env);
  return RunProcess(runner(), ctx, std::move(cmd)).error;
}

// Bypasses RunProcess, so a nonzero exit comes back as an ordinary Outcome for the caller to
// interpret, and an error means the runner itself reported one.
Result<process::Outcome> Exec::Query(const context::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args, process::Command::Output output) const {
  auto cmd = MakeCommand(program, args);
  cmd.output = output;
  return runner().Run(ctx, cmd);
}

CommandRunner ExecRunner(process::Runner* runner) {
  // The closure owns its Exec but not the runner behind the pointer, which must outlive the
  // returned function.
  return [exec = Exec(runner)](const context::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args) { return exec.Run(ctx, program, args); };
}

// Looks a bare program name up in path_env_ rather than in this process's PATH, and uses a name
// with a slash as it stands. Errors show the program as the caller wrote it, not the resolved
// path.
Error PathExec::Run(const context::Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) const {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    path = FindTool(program, path_env_);
    // Wrapped twice, so process::ErrNotFound stays reachable in the chain.
    if (path.empty()) return StartError(program, args, Errorf("exec: %q: %w", program, process::ErrNotFound));
  }
  auto o = (runner_ ? *runner_ : process::DefaultRunner()).Run(ctx, MakeCommand(path, args));
  if (!o.ok()) return StartError(program, args, o.error());
  if (o->exit_code != 0) return ExitError(program, args, o->exit_code, o->out);
  return {};
}

// ---- Check / Apply / Test -------------------------------------------------

std::string JoinReasons(const std::vector<std::string>& reasons) { return Join(reasons, "; "); }

// Each reason is one difference, so an empty list means a match; reasons "a" and "b" give the diff
// "a; b".
ModuleCheckResult CheckFromReasons(const std::vector<std::string>& reasons) {
  ModuleCheckResult r;
  r.matches = reasons.empty();
  r.diff = JoinReasons(reasons);
  return r;
}

// A check with neither result nor error counts as not matching.
Result<bool> TestFromCheck(const CheckReply& check) {
  if (check.error) return check.error;
  return check.result.has_value() && check.result->matches;
}

// Sets nothing but the time, for replies where an error arrives before there is a diff to show.
StateResult DurationOnly(const Stopwatch& sw) {
  StateResult r;
  r.duration = sw.Elapsed();
  return r;
}

StateResult Converged(const Stopwatch& sw) {
  StateResult r;
  r.success = true;
  r.comment = std::string(kCommentConverged);
  r.duration = sw.Elapsed();
  return r;
}

// Sets success and changed together; CheckThenAct and OnePass reach it only after their action
// succeeded.
StateResult Applied(const Stopwatch& sw, std::string diff, std::string comment) {
  StateResult r;
  r.success = true;
  r.changed = true;
  r.diff = std::move(diff);
  r.comment = std::move(comment);
  r.duration = sw.Elapsed();
  return r;
}

// Keeps the diff so the reply still tells which change was being attempted; success and changed
// stay at their defaults.
StateResult FailedStep(const Stopwatch& sw, std::string diff) {
  StateResult r;
  r.diff = std::move(diff);
  r.duration = sw.Elapsed();
  return r;
}

// A check error or a match returns before act runs, so act is called at most once and only when a
// change is due. A check without a result still leads to act, with an empty diff.
ApplyReply CheckThenAct(const Stopwatch& sw, const CheckReply& check, const std::function<Error()>& act,
                        std::string comment) {
  if (check.error) return {DurationOnly(sw), check.error};
  if (check.result && check.result->matches) return {Converged(sw), {}};
  std::string diff = check.result ? check.result->diff : std::string();
  if (Error err = act()) return {FailedStep(sw, diff), err};
  return {Applied(sw, std::move(diff), std::move(comment)), {}};
}

// For steps that find out while working whether anything had to change. The step's action text
// takes the place of the diff, and an unchanged outcome is reported as converged.
ApplyReply OnePass(const Stopwatch& sw, const std::function<Result<StepOutcome>()>& step, std::string comment) {
  auto r = step();
  if (!r.ok()) return {DurationOnly(sw), r.error()};
  if (!r->changed) return {Converged(sw), {}};
  return {Applied(sw, std::move(r->action), std::move(comment)), {}};
}

DriftSeverity SeverityDeclaredHigh(const Declaration* decl) {
  return decl ? DriftSeverity::High : DriftSeverity::Medium;
}

// The null test comes first, so a missing declaration yields Medium instead of being dereferenced.
DriftSeverity SeverityAbsentHigh(const Declaration* decl) {
  return decl && decl->state == "absent" ? DriftSeverity::High : DriftSeverity::Medium;
}

// ---- files ----------------------------------------------------------------

namespace {

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/hosts" needs its own case, since cutting at the slash would give an empty name instead of "/";
// a plain "hosts" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct Failure {
  fsutil::AtomicStep step = fsutil::AtomicStep::Create;
  std::string temp_path;
};

// An error that carries no AtomicWriteError keeps the defaults, so it is treated as a Create
// failure with an empty temporary path.
Failure FailureOf(const Error& err) {
  Failure f;
  if (const auto* p = err.As<fsutil::AtomicWriteError>()) {
    f.step = p->step;
    f.temp_path = p->temp_path;
  }
  return f;
}

fsutil::AtomicOptions Options(std::string temp_name, bool fsync) {
  fsutil::AtomicOptions o;
  o.temp_name = std::move(temp_name);
  o.fsync = fsync;
  return o;
}

}  // namespace

// Requests mode 0644 whatever the existing file had; WriteFileKeepMode is the variant that
// preserves permissions.
Error WriteFileAtomic(const std::string& path, std::string_view data) {
  Error err = fsutil::WriteFileAtomic(path, data, 0644, Options(BaseName(path) + ".*" + std::string(kTempSuffix), false));
  if (!err) return {};
  if (FailureOf(err).step == fsutil::AtomicStep::Rename) return Errorf("rename %s: %w", path, err);
  return Errorf("write tmp: %w", err);
}

Error WriteFileKeepMode(const std::string& path, std::string_view data, mode_t new_mode) {
  mode_t mode = new_mode;
  struct stat st {};
  // The mask drops the file type and the setuid, setgid and sticky bits: 0100640 becomes 0640.
  // When stat fails, new_mode applies.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  Error err = fsutil::WriteFileAtomic(path, data, mode, Options(BaseName(path) + ".*" + std::string(kTempSuffix), false));
  if (!err) return {};
  Failure f = FailureOf(err);
  switch (f.step) {
    case fsutil::AtomicStep::Chmod: return Errorf("chmod tmp: %w", err);
    case fsutil::AtomicStep::Rename: return Errorf("rename %s → %s: %w", f.temp_path, path, err);
    default: return Errorf("write tmp: %w", err);
  }
}

// The one writer here that asks for an fsync, which is why it has messages for the Sync and Close
// steps.
Error WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  Error err = fsutil::WriteFileAtomic(path, data, mode, Options("." + BaseName(path) + ".tmp.*", true));
  if (!err) return {};
  switch (FailureOf(err).step) {
    case fsutil::AtomicStep::Create: return Errorf("open tmp: %w", err);
    case fsutil::AtomicStep::Sync: return Errorf("fsync tmp: %w", err);
    case fsutil::AtomicStep::Close: return Errorf("close tmp: %w", err);
    case fsutil::AtomicStep::Chmod:
    case fsutil::AtomicStep::Chown: return Errorf("chmod tmp: %w", err);
    case fsutil::AtomicStep::Rename: return Errorf("rename tmp → %s: %w", path, err);
    default: return Errorf("write tmp: %w", err);
  }
}

Error WriteFileTemp(const std::string& path, std::string_view data, mode_t mode) {
  Error err = fsutil::WriteFileAtomic(path, data, mode, Options(BaseName(path) + ".*.tmp", false));
  if (!err) return {};
  Failure f = FailureOf(err);
  switch (f.step) {
    // Names the directory, because at this step there is no temporary file to point to.
    case fsutil::AtomicStep::Create: return Errorf("create temp in %s: %w", DirName(path), err);
    case fsutil::AtomicStep::Close: return Errorf("close %s: %w", f.temp_path, err);
    case fsutil::AtomicStep::Chmod:
    case fsutil::AtomicStep::Chown: return Errorf("chmod %s: %w", f.temp_path, err);
    case fsutil::AtomicStep::Rename: return Errorf("rename %s → %s: %w", f.temp_path, path, err);
    default: return Errorf("write %s: %w", f.temp_path, err);
  }
}

// Uses its own temporary suffix, kNetTempSuffix, so leftovers can be told apart from those of the
// other writers.
Error WriteFileNet(const std::string& path, std::string_view data, mode_t mode) {
  Error err = fsutil::WriteFileAtomic(path, data, mode, Options(BaseName(path) + ".*" + std::string(kNetTempSuffix), false));
  if (!err) return {};
  Failure f = FailureOf(err);
  if (f.step == fsutil::AtomicStep::Rename) return Errorf("rename %s: %w", path, err);
  return Errorf("write %s: %w", f.temp_path, err);
}

// ---- local account files --------------------------------------------------

Result<std::vector<std::string>> ReadAccountLines(const std::string& path) {
  std::ifstream in(path);
  // Falls back to ENOENT when errno is zero, so the path error carries a real code.
  if (!in) return fsutil::NewPathError("open", path, errno ? errno : ENOENT);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // The loop ends on a read failure just as it does at end of file; without this test a cut-off
  // list would pass for a complete one.
  if (in.bad()) return fsutil::NewPathError("read", path, EIO);
  return lines;
}

// Besides blank lines and comments, this leaves out the + and - lines that NIS compatibility mode
// uses in account files. The emptiness test must stay first, as it guards line[0].
bool IsAccountEntry(std::string_view line) {
  return !line.empty() && line[0] != '#' && line[0] != '+' && line[0] != '-';
}

std::vector<std::string> AccountFields(std::string_view line) {
  std::vector<std::string_view> fields = Split(line, ":");
  // Copies the views into strings, so the fields stay valid after the line is gone.
  return {fields.begin(), fields.end()};
}

}  // namespace zeltra::statemgmt::kit
