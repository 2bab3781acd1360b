// Building blocks of a resource module: parameter decoding against an
// allow-list, typed readers, host-tool lookup, the Check/Apply/Test
// conventions, the command runner and the atomic file writers.
//
// A module lives in internal/statemgmt/stdlib/<dir>/ as namespace
// zeltra::statemgmt::stdlib::<dir>, exposes `std::unique_ptr<Module> New()`
// and is entered into the module table with ONE line in
// internal/statemgmt/stdlib/modules.inc:
//
//     ZELTRA_MODULE("kernel_module", kmod)
//
// Its CMakeLists.txt defines the library `stdlib_<dir>` (the table links
// every such library it finds):
//
//     zeltra_library(stdlib_kmod SOURCES kmod.cpp DEPS zeltra::statemgmt_kit)
//     zeltra_test(stdlib_kmod SOURCES kmod_test.cpp DEPS zeltra::stdlib_kmod)
//
// A module, in outline:
//
//     namespace kit = zeltra::statemgmt::kit;
//     const kit::AllowList kAllowed{"name", "persist"};   // "severity" added last
//
//     struct params { std::string name, state; bool persist = true; };
//     Result<params> parseParams(const Declaration* d) {
//       ZELTRA_TRY(kit::CheckDeclaration(d));
//       ZELTRA_TRY(kAllowed.Check(d->params));
//       params p{d->name, d->state};
//       ZELTRA_TRY(kit::ReadBool(d->params, "persist", &p.persist));
//       return p;
//     }
//
//     class Module final : public kit::BuiltinModule {
//      public:
//       explicit Module(std::shared_ptr<provider> p) : p_(std::move(p)) {}
//       std::string Name() const override { return "kernel_module"; }
//       std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
//       Error Validate(const Declaration* d) const override { return parsed(d).error(); }
//       CheckReply Check(const context::Context& ctx, const Declaration* d) override {
//         auto p = parsed(d);
//         if (!p.ok()) return {std::nullopt, p.error()};
//         std::vector<std::string> reasons = ...;         // "loaded false → true"
//         return {kit::CheckFromReasons(reasons), {}};
//       }
//       ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
//         kit::Stopwatch sw;
//         auto p = parsed(d);
//         if (!p.ok()) return {std::nullopt, p.error()};
//         auto check = Check(ctx, d);
//         return kit::CheckThenAct(sw, check, [&]() -> Error { return p_->load(ctx, *p); });
//       }
//       Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
//         return kit::TestFromCheck(Check(ctx, d));
//       }
//       ModuleDoc Doc() const override { ... }
//       statemgmt::DriftSeverity DriftSeverity(const Declaration* d,
//                                              const ModuleCheckResult* c) const override {
//         return kit::SeverityAbsentHigh(d);
//       }
//      private:
//       std::shared_ptr<provider> p_;
//     };
//
//     std::unique_ptr<Module> New() {
//       auto p = std::make_shared<linuxProvider>();
//       p->modprobe = kit::FindTool("modprobe");            // "" when missing
//       p->run = kit::ExecRunner();                         // replaceable in tests
//       return std::make_unique<Module>(p);
//     }
//
// Tests replace `run` with a fake (or give ExecRunner a process::FakeRunner)
// and never touch the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/statemgmt/module.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/process/process.h"
#include "pkg/strutil/strutil.h"
#include "pkg/value/field/field.h"
#include "pkg/value/value.h"

namespace zeltra::statemgmt::kit {

// ---- the module shape ---------------------------------------------------

// What every built-in module implements: the engine's interfaces plus its
// documentation and drift-severity rule.
class BuiltinModule : public Module, public ValidatableModule {
 public:
  virtual ModuleDoc Doc() const = 0;
  // How serious a mismatch is; either argument may be null. (Spell the
  // return type statemgmt::DriftSeverity: inside a module class the bare
  // name is this function.)
  virtual statemgmt::DriftSeverity DriftSeverity(const Declaration* decl, const ModuleCheckResult* check) const = 0;
};

// ---- parameters ---------------------------------------------------------

// "nil declaration" for a null declaration.
Error CheckDeclaration(const Declaration* decl);

// The keys a module accepts, in its documented order; "severity" is always
// accepted and listed last.
class AllowList {
 public:
  enum class Message {
    // unknown param "x" (allowed: a, b, severity)
    ListAllowed,
    // unknown param "x"
    Bare,
  };
  AllowList(std::initializer_list<std::string_view> keys, Message form = Message::ListAllowed);

  // The first key of `params` (in map order) not in the list fails.
  Error Check(const value::Map& params) const;
  bool Contains(std::string_view key) const;
  // Every key, "severity" last.
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
  std::unordered_set<std::string> set_;
  std::string allowed_text_;
  Message form_;
};

inline constexpr std::string_view kSeverityKey = "severity";

// The parameters through the shared field reader (pkg/value/field) in the
// modules' wording: "<key>: expected string, got <type>",
// "<key>[<i>]: expected string, got <type>", "<key>: <cause>". Its
// optional readers tell an absent key from a present one.
value::field::Reader Params(const value::Map& params);

// Typed readers: an absent key leaves *out unchanged and succeeds; a value
// of the wrong kind fails with "<key>: expected string, got <type>" and the
// like. A null value counts as present (and is refused by the typed reader).
Error ReadString(const value::Map& params, std::string_view key, std::string* out);
Error ReadBool(const value::Map& params, std::string_view key, bool* out);
// ReadString, then *out trimmed of surrounding white space (also when the
// key is absent).
Error ReadTrimmed(const value::Map& params, std::string_view key, std::string* out);

// The integer forms modules accept (YAML gives whole numbers, decimals and
// text; a decimal counts when it has no fraction).
enum class IntForm {
  // numbers only; "expected a whole number, got %v" / "expected an integer, got %T"
  Whole,
  // numbers only; "expected integer, got %v" / "expected integer, got %T"
  Integer,
  // Whole, plus decimal text after trimming white space; "expected an integer, got %q"
  TrimmedText,
  // Whole, plus decimal text taken exactly as written
  ExactText,
};
Result<int64_t> CoerceInt(const value::Value& v, IntForm form);
// "<key>: <CoerceInt error>".
Error ReadInt(const value::Map& params, std::string_view key, IntForm form, int64_t* out);

enum class ListForm {
  // elements kept as written
  Exact,
  // elements trimmed first; a blank element counts as empty
  Trimmed,
};
// "expected a list of strings, got %T", "element %d: expected string, got
// %T", "element %d: empty".
Result<std::vector<std::string>> ParseStringList(const value::Value& v, ListForm form);
Error ReadStringList(const value::Map& params, std::string_view key, ListForm form,
                     std::vector<std::string>* out);

// Text helpers (pkg/strutil), under kit's name so modules need one include.
using strutil::EqualFold;
using strutil::Fields;
using strutil::Join;
using strutil::JoinLines;
using strutil::Split;
using strutil::SplitLines;
using strutil::ToLower;
using strutil::ToUpper;
using strutil::Trim;
using strutil::TrimLeft;
using strutil::TrimPrefix;
using strutil::TrimRight;
using strutil::TrimSpace;

// The text without its trailing line feeds, cut at every line feed; no
// lines for an empty or all-line-feed text.
inline std::vector<std::string> ContentLines(std::string_view text) { return strutil::SplitLines(text); }

// ---- host tools ---------------------------------------------------------

// The absolute path of the first executable regular file called `name` in
// the directories of PATH (relative and empty entries are skipped), or ""
// when there is none. A name containing "/" is not looked up.
std::string FindTool(std::string_view name);
std::string FindTool(std::string_view name, std::string_view path_env);

// The declared search path, or the process's PATH ("" when unset): what a
// module's optional path_env option resolves to.
std::string SearchPath(const std::optional<std::string>& declared);

// Runs a host program: context, absolute program path, arguments.
using CommandRunner = std::function<Result<std::string>(const context::Context& ctx, const std::string& program,
                                                        const std::vector<std::string>& args)>;

// Failure texts of every runner form:
//   "<program> <args joined by blanks>: exit <code>: <trimmed output>"
//   "<program> <args joined by blanks>: <cause>"   (did not start, context over)
// The exit code is -1 when a signal ended the program.
class Exec {
 public:
  // Uses `runner`, or the process-wide real runner when null.
  explicit Exec(process::Runner* runner = nullptr) : runner_(runner) {}

  // Output and error together; no output on failure.
  Result<std::string> Run(const context::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) const;
  // As Run; `input` (when not empty) is fed to standard input.
  Result<std::string> RunInput(const context::Context& ctx, const std::string& program,
                               const std::vector<std::string>& args, const std::string& input) const;
  // As Run, output dropped.
  Error RunErr(const context::Context& ctx, const std::string& program, const std::vector<std::string>& args) const;
  // Standard output only; the failure text ends with the trimmed standard error.
  Result<std::string> RunStdout(const context::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) const;
  // Output and error together, the output returned on failure too.
  std::pair<std::string, Error> RunKeepOutput(const context::Context& ctx, const std::string& program,
                                              const std::vector<std::string>& args) const;
  // As RunErr, with `extra_env` ("K=V") appended to the process environment.
  Error RunEnv(const context::Context& ctx, const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env) const;
  // A status query: a program that ran is an answer whatever its exit
  // code, so the outcome comes back as it is (standard output and error
  // apart unless `output` says otherwise). The only error is the runner's
  // own, unwrapped, when the program could not be run.
  Result<process::Outcome> Query(const context::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 process::Command::Output output = process::Command::Separate) const;

 private:
  process::Runner& runner() const;
  process::Runner* runner_;
};

// Exec::Run as a CommandRunner value.
CommandRunner ExecRunner(process::Runner* runner = nullptr);

// Runs a tool by the name the module calls it: a bare name is looked up on
// the module's own search path when it is started, never on any other PATH;
// a name containing "/" is run as given. Output and error together, dropped
// on success. Failure texts are Exec's, naming the tool as it was called;
// a bare name not found gives
//   "<program> <args>: exec: "<program>": <process::ErrNotFound>".
class PathExec {
 public:
  // Uses `runner`, or the process-wide real runner when null.
  explicit PathExec(std::string path_env, process::Runner* runner = nullptr)
      : path_env_(std::move(path_env)), runner_(runner) {}

  Error Run(const context::Context& ctx, const std::string& program, const std::vector<std::string>& args) const;
  const std::string& path_env() const { return path_env_; }

 private:
  std::string path_env_;
  process::Runner* runner_;
};

// ---- Check / Apply / Test -----------------------------------------------

inline constexpr std::string_view kCommentApplied = "applied";
inline constexpr std::string_view kCommentConverged = "already converged";

// "; " between reasons or actions.
std::string JoinReasons(const std::vector<std::string>& reasons);
// Matches when there are no reasons; otherwise the joined reasons.
ModuleCheckResult CheckFromReasons(const std::vector<std::string>& reasons);
// A Check reply's Matches, or its error (false without a result).
Result<bool> TestFromCheck(const CheckReply& check);

// Measures an Apply from its start.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::nanoseconds Elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The result shapes of Apply.
StateResult DurationOnly(const Stopwatch& sw);
StateResult Converged(const Stopwatch& sw);  // success, no change, "already converged"
StateResult Applied(const Stopwatch& sw, std::string diff, std::string comment = std::string(kCommentApplied));
// Failed step: no success, no change, the diff of what was known.
StateResult FailedStep(const Stopwatch& sw, std::string diff = {});

// Apply in check-then-act form, given the module's check reply and its
// actions:
//   check error      -> a result holding only the duration, and the error
//   check matches    -> Converged
//   action error     -> FailedStep with the check's diff, and the error
//   actions done     -> Applied with the check's diff and `comment`
// A module whose failed check must give no result at all returns
// {std::nullopt, check.error} itself before calling this.
ApplyReply CheckThenAct(const Stopwatch& sw, const CheckReply& check, const std::function<Error()>& act,
                        std::string comment = std::string(kCommentApplied));

// Apply in one-pass form: `step` inspects, acts and says whether it changed
// anything and what it did.
struct StepOutcome {
  bool changed = false;
  std::string action;
};
ApplyReply OnePass(const Stopwatch& sw, const std::function<Result<StepOutcome>()>& step,
                   std::string comment = std::string(kCommentApplied));

// ---- drift severity rules -----------------------------------------------

// High when a declaration is given, medium otherwise.
DriftSeverity SeverityDeclaredHigh(const Declaration* decl);
// High when the declared state is "absent", else medium.
DriftSeverity SeverityAbsentHigh(const Declaration* decl);

// ---- files --------------------------------------------------------------

// The system's temporary-file suffixes: a file ending so, next to a managed
// file, is the leftover of an interrupted write.
inline constexpr std::string_view kTempSuffix = ".zeltrane.tmp";
inline constexpr std::string_view kNetTempSuffix = ".zeltra.tmp";

// First lines of the files modules generate.
inline constexpr std::string_view kManagedHeader = "# Managed by zeltrane-core. Do not edit.\n";
inline constexpr std::string_view kNetworkManagedHeader = "# Managed by zeltrane-core (network module). Do not edit.\n";
inline constexpr std::string_view kRouteManagedHeader = "# Managed by zeltrane-core (route module). Do not edit.\n";
inline constexpr std::string_view kManagedComment = "# managed by zeltrane-core\n";

// Every writer replaces the target through a temporary sibling in the same
// directory and one rename. The temporary file is created exclusively under
// a name with a random part (never following a link planted there), has its
// final mode before the first byte is written, and is removed on every
// failure.

// Mode 0644. Temporary "<target>.<random>.zeltrane.tmp".
// Errors: "write tmp: %w", "rename <target>: %w".
Error WriteFileAtomic(const std::string& path, std::string_view data);

// Keeps the permission bits of the existing target (links followed; set-id
// and sticky bits dropped), else `new_mode`. Temporary
// "<target>.<random>.zeltrane.tmp". Errors: "write tmp: %w", "chmod tmp:
// %w", "rename <tmp> → <target>: %w".
Error WriteFileKeepMode(const std::string& path, std::string_view data, mode_t new_mode = 0644);

// Mode `mode`, data flushed to disk before the rename. Temporary
// ".<base>.tmp.<16 hex>". Errors: "open tmp: %w", "write tmp: %w", "fsync
// tmp: %w", "close tmp: %w", "chmod tmp: %w", "rename tmp → <target>: %w".
Error WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);

// Mode `mode`. Temporary "<base>.<random>.tmp". Errors: "create temp in
// <dir>: %w", "write <tmp>: %w", "close <tmp>: %w", "chmod <tmp>: %w",
// "rename <tmp> → <target>: %w".
Error WriteFileTemp(const std::string& path, std::string_view data, mode_t mode);

// Like WriteFileAtomic with the network writer's suffix
// ("<target>.<random>.zeltra.tmp") and a caller-given mode.
Error WriteFileNet(const std::string& path, std::string_view data, mode_t mode);

// ---- local account files -------------------------------------------------

// The lines of a local account file (passwd, group), read directly with no
// other name service. Errors: "open <path>: reason", "read <path>:
// input/output error".
Result<std::vector<std::string>> ReadAccountLines(const std::string& path);
// Whether a line is a local entry: blank lines, "#" comments and NIS
// "+"/"-" inclusions are not.
bool IsAccountEntry(std::string_view line);
// The colon-separated fields of a line, empty ones included.
std::vector<std::string> AccountFields(std::string_view line);

}  // namespace zeltra::statemgmt::kit
