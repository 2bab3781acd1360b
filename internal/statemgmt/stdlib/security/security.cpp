/*
 * Compares one declared SELinux or AppArmor setting with what the system reports and changes it
 * when the two differ. Validate, Check and Apply all start with parsed(), which turns the
 * declaration into a params value and rejects bad input before any tool runs. Check and Apply then
 * call reasons(), which reads the current state through linuxProvider and lists the differences;
 * an empty list means the setting already holds. Apply writes only after that, and its result
 * carries the differences found before the write. No state is cached between calls, so each run
 * reads the system again.
 */
#include "internal/statemgmt/stdlib/security/security.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::security {

// Both errors are wrapped with %w wherever a tool, the config file or a status is missing, so a
// caller can test for them with Is while the message still names the missing piece.
const Error ErrSELinuxUnavailable = Error::New("security: SELinux tools or config not available");
const Error ErrAppArmorUnavailable = Error::New("security: AppArmor tools or status not available");

namespace {

namespace kit = statemgmt::kit;

// The complete set of names parseParams accepts. A new parameter has to be added here as well as
// in parseParams and Doc, or Check on the list refuses it as unknown.
const kit::AllowList& Allowed() {
  static const kit::AllowList a{"mode", "boolean", "value", "apparmor.profile", "apparmor.profile_mode"};
  return a;
}

// Unknown is the starting value of params::op; validate refuses it, so a params value that passed
// validate has one of the three real operations.
enum class Op { Unknown = 0, Mode = 1, Boolean = 2, AppArmor = 3 };
// Gives the selector parameter's name for use in error texts.
std::string OpText(Op op) {
  switch (op) {
    case Op::Mode: return "mode";
    case Op::Boolean: return "boolean";
    case Op::AppArmor: return "apparmor.profile";
    default: return "unknown";
  }
}

// Only the fields that belong to op are filled; the others keep their defaults and must not be
// read. Strings are stored trimmed, and the two modes are lower-cased as well, so later code can
// compare them directly.
struct params {
  std::string Label, State;
  Op op = Op::Unknown;
  std::string Mode, BooleanName;
  bool BooleanValue = false;
  std::string AAProfile, AAMode;
};

// Accepts the forms a YAML author may write for a switch: a real bool, the integers 0 and 1, or
// one of eight words in any case with space around them. "Yes " gives true and 2 is an error. A
// float such as 1.0 is refused too, as it is neither an integer nor a string.
Result<bool> coerceBool(const value::Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_int() || v.is_uint()) {
    int64_t n = v.is_int() ? v.as_int() : static_cast<int64_t>(v.as_uint());
    if (n == 0 || n == 1) return n == 1;
    return Errorf("expected 0 or 1, got %d", n);
  }
  if (v.is_string()) {
    std::string s = kit::ToLower(kit::TrimSpace(v.as_string()));
    if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
    if (s == "0" || s == "off" || s == "no" || s == "false") return false;
    return Errorf("expected on/off/true/false/yes/no/1/0, got %q", v.as_string());
  }
  return Errorf("expected a boolean, got %s", textfmt::TypeName(v));
}

// Checks the shape of the declaration and fills params; whether the values themselves make sense
// is left to validate. Errors come in a fixed order: unknown names, number of selectors, stray
// companions, then missing or mistyped values.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.Label = d->name;
  p.State = d->state;
  const auto& m = d->params;
  // Each count is 0 or 1, so the sum is the number of selectors present: mode together with
  // boolean gives 2, and an empty declaration gives 0. Both are refused, which lets the branches
  // below assume exactly one.
  int selectors = static_cast<int>(m.count("mode") + m.count("boolean") + m.count("apparmor.profile"));
  if (selectors != 1) return Errorf("exactly one of mode / boolean / apparmor.profile must be set (got %d)", selectors);
  // A companion without its selector is an error rather than ignored, so mode with a stray value
  // does not pass unnoticed.
  if (m.count("value") && !m.count("boolean")) return Error::New("value is only valid with boolean");
  if (m.count("apparmor.profile_mode") && !m.count("apparmor.profile")) {
    return Error::New("apparmor.profile_mode is only valid with apparmor.profile");
  }
  if (m.count("mode")) {
    std::string mode;
    ZELTRA_TRY(kit::ReadString(m, "mode", &mode));
    p.op = Op::Mode;
    p.Mode = kit::ToLower(kit::TrimSpace(mode));
  } else if (m.count("boolean")) {
    // This has to come before the find below, whose iterator is dereferenced without a test.
    if (!m.count("value")) return Error::New("boolean requires value");
    std::string name;
    ZELTRA_TRY(kit::ReadString(m, "boolean", &name));
    p.op = Op::Boolean;
    p.BooleanName = std::string(kit::TrimSpace(name));
    auto b = coerceBool(m.find("value")->second);
    if (!b.ok()) return Errorf("value: %w", b.error());
    p.BooleanValue = *b;
  } else {
    if (!m.count("apparmor.profile_mode")) {
      return Error::New("apparmor.profile requires apparmor.profile_mode (enforce|complain|disable)");
    }
    std::string prof, mode;
    ZELTRA_TRY(kit::ReadString(m, "apparmor.profile", &prof));
    ZELTRA_TRY(kit::ReadString(m, "apparmor.profile_mode", &mode));
    p.op = Op::AppArmor;
    p.AAProfile = std::string(kit::TrimSpace(prof));
    p.AAMode = kit::ToLower(kit::TrimSpace(mode));
  }
  return p;
}

// Runs after parseParams, so a declaration that has both a parameter error and a wrong state
// reports the parameter error first.
Error validate(const params& p) {
  if (p.State != "present") {
    return Errorf("state must be %q (got %q) — `absent` is not supported by the security module in v1.0", "present", p.State);
  }
  switch (p.op) {
    case Op::Mode:
      if (p.Mode != "enforcing" && p.Mode != "permissive" && p.Mode != "disabled") {
        return Errorf("mode: must be one of enforcing, permissive, disabled; got %q", p.Mode);
      }
      return {};
    case Op::Boolean: {
      // The name is an argument to getsebool and the left side of name=on for setsebool. The
      // pattern allows neither "=" nor a leading "-", so it cannot change how either command line
      // is read. "9lives" fails because the first character may not be a digit.
      static const std::regex re("^[A-Za-z_][A-Za-z0-9_]*$");
      // The pattern would refuse an empty name as well; testing it first gives a clearer message
      // for a value that was only white space.
      if (p.BooleanName.empty()) return Error::New("boolean: empty");
      if (!std::regex_match(p.BooleanName, re)) return Errorf("invalid boolean name %q", p.BooleanName);
      return {};
    }
    case Op::AppArmor: {
      static const std::regex re("^[A-Za-z0-9_./:@-]+$");
      if (p.AAProfile.empty()) return Error::New("apparmor.profile: empty");
      // The name goes to the aa-* tools as an argument: one that begins
      // with "-" would be read as an option of theirs.
      if (!std::regex_match(p.AAProfile, re) || p.AAProfile[0] == '-') {
        return Errorf("invalid apparmor.profile %q (a profile name / program path, no whitespace)", p.AAProfile);
      }
      if (p.AAMode != "enforce" && p.AAMode != "complain" && p.AAMode != "disable") {
        return Errorf("apparmor.profile_mode: must be one of enforce, complain, disable; got %q", p.AAMode);
      }
      return {};
    }
    default: return Error::New("internal: no op selected");
  }
}

// The one way from a declaration to usable params. Validate, Check and Apply share it, so they
// report the same error for the same bad input.
Result<params> parsed(const Declaration* d) {
  auto p = parseParams(d);
  if (!p.ok()) return p.error();
  ZELTRA_TRY(validate(*p));
  return p;
}

// The first line that starts with SELINUX= decides, and later ones are not looked at. SELINUXTYPE=
// does not match, because the prefix includes the equals sign. A missing line or an unknown word
// is an error instead of a guessed mode, so a damaged config stops the run before anything is
// written.
Result<std::string> parseConfigMode(std::string_view text) {
  for (const auto& raw : kit::ContentLines(text)) {
    std::string_view line = kit::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("SELINUX=", 0) != 0) continue;
    // The prefix is 8 characters long. The line SELINUX="enforcing" # was loses its comment, then
    // the space this leaves, then the quotes, and ends as enforcing. Trimming has to come before
    // the quotes are removed, since a trailing space would hide the closing quote.
    std::string_view v = line.substr(8);
    if (auto h = v.find('#'); h != std::string_view::npos) v = v.substr(0, h);
    v = kit::TrimSpace(v);
    v = kit::Trim(v, "\"");
    std::string mode = kit::ToLower(v);
    if (mode == "enforcing" || mode == "permissive" || mode == "disabled") return mode;
    return Errorf("%s: unrecognised SELINUX=%q", "/etc/selinux/config", mode);
  }
  return Error::New("SELINUX= line not found in config");
}

// Replaces the first SELINUX= line and leaves the rest of the text as it was. Indentation, quotes
// and a trailing comment on that line are lost, and so are blank lines directly above it, because
// the pattern's white space class includes the newline.
std::string rewriteConfigMode(const std::string& text, const std::string& mode) {
  // At a line start: white space (blank lines above included), then the
  // key and the rest of its line.
  static const std::regex re(R"((^|\n)[ \t\r\f\v\n]*SELINUX=[^\n]*)");
  std::smatch m;
  if (std::regex_search(text, m, re)) {
    // The captured newline ends the previous line, so it is skipped and kept. In "# c\n\n
    // SELINUX=permissive" the match begins at index 3 and the capture has length 1, so start is 4:
    // "# c\n" stays, while the blank line and the indent go. On the first line of a text the
    // capture is empty.
    size_t start = static_cast<size_t>(m.position(0)) + m[1].length();
    size_t end = static_cast<size_t>(m.position(0) + m.length(0));
    return text.substr(0, start) + "SELINUX=" + mode + text.substr(end);
  }
  std::string out = text;
  // Without a match the key is appended. A text with no final newline gets one first, or the new
  // key would run on from the last line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + "SELINUX=" + mode + "\n";
}

Error writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  Error err = kit::WriteFileTemp(path, data, mode);
  return err;
}

// Reads and changes the system through the paths it was given. A method whose tool path is empty
// returns the matching unavailable error before it runs anything. The runner is borrowed and not
// deleted here, so it has to outlive the provider.
class linuxProvider {
 public:
  linuxProvider(const Paths& p, process::Runner* r) : paths_(p), runner_(r), exec_(r) {}

  // Only a file that does not exist counts as SELinux being unavailable; other read failures, such
  // as a permission problem, keep their own error.
  Result<std::string> readConfig() {
    auto text = fsutil::ReadFile(paths_.config);
    if (!text.ok()) {
      if (fsutil::IsNotExist(text.error())) return Errorf("%w (%s not found)", ErrSELinuxUnavailable, paths_.config);
      return Errorf("read %s: %w", paths_.config, text.error());
    }
    return text;
  }

  Result<std::string> GetPersistentMode(const context::Context&) {
    ZELTRA_ASSIGN_OR_RETURN(std::string text, readConfig());
    return parseConfigMode(text);
  }

  // Reads the file again instead of reusing the text from the earlier check, so the rewrite starts
  // from the current content.
  Error SetPersistentMode(const context::Context&, const std::string& mode) {
    ZELTRA_ASSIGN_OR_RETURN(std::string text, readConfig());
    // The existing permission bits are carried over, so a 0640 file stays 0640; 0644 is used only
    // when stat fails. The mask drops the file type bits that st_mode also holds.
    mode_t perm = 0644;
    struct stat st {};
    if (::stat(paths_.config.c_str(), &st) == 0) perm = st.st_mode & 0777;
    return writeFileAtomic(paths_.config, rewriteConfigMode(text, mode), perm);
  }

  // Maps getenforce's capitalised words to the lower-case ones that declarations and the config
  // use, so reasons can compare all three as plain strings.
  Result<std::string> GetRuntimeMode(const context::Context& ctx) {
    if (paths_.getenforce.empty()) return Errorf("%w (getenforce missing)", ErrSELinuxUnavailable);
    ZELTRA_ASSIGN_OR_RETURN(std::string out, exec_.Run(ctx, paths_.getenforce, {}));
    std::string_view t = kit::TrimSpace(out);
    if (t == "Enforcing") return std::string("enforcing");
    if (t == "Permissive") return std::string("permissive");
    if (t == "Disabled") return std::string("disabled");
    return Errorf("unexpected getenforce output: %q", std::string(t));
  }

  // setenforce can only switch between enforcing (1) and permissive (0). reasons() does not ask
  // for a runtime change when disabled is wanted, so the disabled branch guards against other
  // callers.
  Error SetRuntimeMode(const context::Context& ctx, const std::string& mode) {
    if (paths_.setenforce.empty()) return Errorf("%w (setenforce missing)", ErrSELinuxUnavailable);
    if (mode == "enforcing") return exec_.RunErr(ctx, paths_.setenforce, {"1"});
    if (mode == "permissive") return exec_.RunErr(ctx, paths_.setenforce, {"0"});
    if (mode == "disabled") return Error::New("SELinux cannot be disabled at runtime — reboot required");
    return Errorf("unknown mode %q", mode);
  }

  // Expects one line such as "httpd_can_network_connect --> off" and takes the word after the
  // arrow. Any other output is an error, so an unreadable answer is not mistaken for off.
  Result<bool> GetBoolean(const context::Context& ctx, const std::string& name) {
    if (paths_.getsebool.empty()) return Errorf("%w (getsebool missing)", ErrSELinuxUnavailable);
    ZELTRA_ASSIGN_OR_RETURN(std::string out, exec_.Run(ctx, paths_.getsebool, {name}));
    static const std::regex re(R"(^\S+\s*-->\s*(on|off)\s*$)");
    std::string t(kit::TrimSpace(out));
    std::smatch m;
    if (!std::regex_match(t, m, re)) return Errorf("unexpected getsebool output: %q", t);
    return m[1].str() == "on";
  }

  Error SetBoolean(const context::Context& ctx, const std::string& name, bool v) {
    if (paths_.setsebool.empty()) return Errorf("%w (setsebool missing)", ErrSELinuxUnavailable);
    // With -P setsebool also stores the value in the policy on disk, so it survives a reboot. Name
    // and value travel as a single argument, for example httpd_can_network_connect=on.
    return exec_.RunErr(ctx, paths_.setsebool, {"-P", name + (v ? "=on" : "=off")});
  }

  // aa-status --json on standard output; a non-zero exit that still
  // printed something is used as well.
  Result<std::string> runStatus(const context::Context& ctx) {
    process::Command cmd;
    cmd.path = paths_.aa_status;
    cmd.args = {"--json"};
    // Standard error is kept apart so that warnings from the tool do not end up inside the JSON
    // text.
    cmd.output = process::Command::Separate;
    process::Runner& r = runner_ ? *runner_ : process::DefaultRunner();
    auto o = r.Run(ctx, cmd);
    if (!o.ok()) return Errorf("aa-status --json: %w", o.error());
    if (o->Success() || !o->out.empty()) return o->out;
    return Errorf("aa-status --json: %w", Errorf("exit %d: %s", o->signal ? -1 : o->exit_code, kit::TrimSpace(o->err)));
  }

  // An empty string means the profile is not loaded: its key is absent, or its value is not a
  // string. That is a normal answer which reasons() relies on. Failing to run aa-status or to
  // parse its output is an error instead, since "not loaded" would then be a guess.
  Result<std::string> GetProfileMode(const context::Context& ctx, const std::string& profile) {
    if (paths_.aa_status.empty()) return Errorf("%w (aa-status missing)", ErrAppArmorUnavailable);
    auto out = runStatus(ctx);
    if (!out.ok()) return Errorf("%w: %s", ErrAppArmorUnavailable, out.error().Message());
    auto doc = json::Decode(*out);
    // A list or a bare string is valid JSON but has no profiles to look up, so it is turned into
    // an error here and reported like a parse failure.
    if (doc.ok() && !doc->is_map()) doc = Error::New("status is not an object");
    if (!doc.ok()) return Errorf("%w (parse aa-status json: %s)", ErrAppArmorUnavailable, doc.error().Message());
    const value::Value* profiles = doc->find("profiles");
    const value::Value* mode = profiles ? profiles->find(profile) : nullptr;
    if (!mode || !mode->is_string()) return std::string();
    return mode->as_string();
  }

  Error SetProfileMode(const context::Context& ctx, const std::string& profile, const std::string& mode) {
    // Two different failures are told apart below: a null pointer means the mode has no tool, an
    // empty path means the tool is not installed. For complain, aa-complain runs with the profile
    // as its only argument.
    const std::string* bin = mode == "enforce" ? &paths_.aa_enforce : mode == "complain" ? &paths_.aa_complain
                           : mode == "disable" ? &paths_.aa_disable : nullptr;
    if (!bin) return Errorf("unknown apparmor mode %q", mode);
    if (bin->empty()) return Errorf("%w (aa-%s missing)", ErrAppArmorUnavailable, mode);
    return exec_.RunErr(ctx, *bin, {profile});
  }

 private:
  Paths paths_;
  process::Runner* runner_;
  kit::Exec exec_;
};

std::string OnOff(bool b) { return b ? "on" : "off"; }

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::shared_ptr<linuxProvider> p) : p_(std::move(p)) {}

  std::string Name() const override { return "security"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // The result is empty on any error, so a caller cannot mistake a failed read for drift or for a
  // match.
  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto r = reasons(ctx, *p);
    if (!r.ok()) return {std::nullopt, r.error()};
    return {kit::CheckFromReasons(r->list), {}};
  }

  // Works out the differences itself and does not depend on an earlier Check. Bad parameters
  // return no result at all; failures after that return one that holds the duration together with
  // the error.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto pr = parsed(d);
    if (!pr.ok()) return {std::nullopt, pr.error()};
    const params& p = *pr;
    auto r = reasons(ctx, p);
    if (!r.ok()) return {kit::DurationOnly(sw), r.error()};
    // Ends here when nothing differs, so a repeated run calls no tool that changes the system.
    if (r->list.empty()) return {kit::Converged(sw), {}};
    auto fail = [&](Error e) { return ApplyReply{kit::DurationOnly(sw), std::move(e)}; };
    std::string comment = "applied";
    switch (p.op) {
      case Op::Mode:
        // The file is written before the running mode is switched. If setenforce then fails, the
        // file already holds the wanted mode, and the next run finds only the runtime difference
        // left to do.
        if (r->persistent) {
          if (Error e = p_->SetPersistentMode(ctx, p.Mode)) return fail(Errorf("set persistent mode: %w", e));
        }
        if (r->runtime) {
          if (Error e = p_->SetRuntimeMode(ctx, p.Mode)) return fail(Errorf("set runtime mode: %w", e));
        }
        // r->running is the mode read before any change. Moving to or from disabled takes a
        // reboot, so in these two cases only the file was changed, and the comment tells the user
        // that the running system has not followed yet.
        if (p.Mode == "disabled" && r->running != "disabled") {
          comment = "persistent updated; reboot required for runtime to go disabled";
        } else if (p.Mode != "disabled" && r->running == "disabled") {
          comment = "persistent updated; SELinux is disabled at runtime — reboot to apply";
        }
        break;
      case Op::Boolean:
        if (Error e = p_->SetBoolean(ctx, p.BooleanName, p.BooleanValue)) return fail(Errorf("set boolean: %w", e));
        break;
      case Op::AppArmor:
        if (Error e = p_->SetProfileMode(ctx, p.AAProfile, p.AAMode)) {
          return fail(Errorf("set apparmor profile mode: %w", e));
        }
        break;
      default: return fail(Errorf("unknown op %s", OpText(p.op)));
    }
    // The reasons were gathered before the change and serve as the diff; the system is not read
    // again to confirm the new state.
    return {kit::Applied(sw, kit::JoinReasons(r->list), comment), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  // Repeats by hand the names from Allowed() and the value forms that coerceBool and validate
  // accept, so a change to any of them needs one here too.
  ModuleDoc Doc() const override {
    ModuleDoc doc;
    doc.category = "SSH & security";
    doc.summary =
        "Manages SELinux settings (the global mode and named booleans) and AppArmor per-profile modes, one "
        "operation per declaration selected by the parameters present; re-applying an unchanged declaration "
        "reports no change.";
    doc.states = {{"present", "The declared mode, boolean value or profile mode holds. These are settings, so "
                              "absent is not supported."}};
    doc.params = {
        {"mode", "string", false, "",
         "Selector: the global SELinux mode; sets SELINUX= persistently and, when feasible, the running mode."},
        {"boolean", "string", false, "", "Selector: the SELinux boolean to set; needs value."},
        {"value", "bool", false, "", "Wanted boolean value: on/off, true/false, yes/no, 1/0; only with boolean."},
        {"apparmor.profile", "string", false, "",
         "Selector: the profile name as aa-status reports it, usually the confined program's path; needs "
         "apparmor.profile_mode."},
        {"apparmor.profile_mode", "string", false, "",
         "enforce, complain or disable (unloaded); only with apparmor.profile."},
    };
    doc.examples = {
        {"Global SELinux mode", "", "selinux:\n  security.present:\n    - mode: enforcing\n"},
        {"A SELinux boolean", "", "httpd-net:\n  security.present:\n    - boolean: httpd_can_network_connect\n    - value: on\n"},
        {"AppArmor complain mode", "",
         "nginx-aa:\n  security.present:\n    - apparmor.profile: /usr/sbin/nginx\n    - apparmor.profile_mode: complain\n"},
    };
    doc.notes = {
        "Support is experimental and partial; present only.",
        "mode: disabled edits the persistent configuration; the running system needs a reboot, which the Apply "
        "comment says.",
        "Exactly one of mode, boolean and apparmor.profile.",
        "Out of scope: SELinux file contexts, port labels, policy modules and login mappings; enabling or disabling "
        "AppArmor as a whole, loading or reloading profiles; changing only the running mode.",
    };
    return doc;
  }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  // list is both the diff text and the sign of drift. The two flags tell Apply which half of a
  // mode change is needed, and running holds the runtime mode for its closing comment; boolean and
  // AppArmor operations fill only list.
  struct Reasons {
    std::vector<std::string> list;
    bool persistent = false, runtime = false;
    std::string running;
  };

  // Only reads the system. For a mode both the file and getenforce must answer: if either fails
  // the whole call fails, even when the other already shows a difference. The file comes first, so
  // its error wins when both are missing.
  Result<Reasons> reasons(const context::Context& ctx, const params& p) {
    Reasons r;
    switch (p.op) {
      case Op::Mode: {
        ZELTRA_ASSIGN_OR_RETURN(std::string conf, p_->GetPersistentMode(ctx));
        ZELTRA_ASSIGN_OR_RETURN(r.running, p_->GetRuntimeMode(ctx));
        if (conf != p.Mode) {
          r.persistent = true;
          r.list.push_back(Sprintf("persistent SELINUX=%s → %s", conf, p.Mode));
        }
        // A runtime difference counts only when setenforce could remove it, so neither side may be
        // disabled. Wanting disabled while the system runs enforcing gives just the persistent
        // reason, and once the file says disabled the declaration counts as converged even before
        // the reboot. Without this rule every run until then would report drift.
        if (p.Mode != "disabled" && r.running != "disabled" && r.running != p.Mode) {
          r.runtime = true;
          r.list.push_back(Sprintf("runtime SELinux mode %s → %s", r.running, p.Mode));
        }
        return r;
      }
      case Op::Boolean: {
        ZELTRA_ASSIGN_OR_RETURN(bool cur, p_->GetBoolean(ctx, p.BooleanName));
        if (cur != p.BooleanValue) {
          r.list.push_back(Sprintf("%s: %s → %s", p.BooleanName, OnOff(cur), OnOff(p.BooleanValue)));
        }
        return r;
      }
      case Op::AppArmor: {
        ZELTRA_ASSIGN_OR_RETURN(std::string cur, p_->GetProfileMode(ctx, p.AAProfile));
        // A disabled profile is one that is no longer reported, so disable matches an empty mode;
        // enforce and complain have to match by name.
        bool ok = p.AAMode == "disable" ? cur.empty() : cur == p.AAMode;
        if (!ok) r.list.push_back(Sprintf("apparmor %s: %s → %s", p.AAProfile, cur.empty() ? "unloaded" : cur, p.AAMode));
        return r;
      }
      default: return Errorf("unknown op %s", OpText(p.op));
    }
  }

  std::shared_ptr<linuxProvider> p_;
};

}  // namespace

// Takes the paths and the runner from the caller, which lets the tests put scripts in place of the
// real tools.
std::unique_ptr<kit::BuiltinModule> NewWith(Paths paths, process::Runner* runner) {
  return std::make_unique<Module>(std::make_shared<linuxProvider>(paths, runner));
}

// Looks the tools up once, when the module is created, so one installed later is not seen by this
// instance. The config path keeps its default from Paths.
std::unique_ptr<statemgmt::Module> New() {
  Paths p;
  p.getenforce = kit::FindTool("getenforce");
  p.setenforce = kit::FindTool("setenforce");
  p.getsebool = kit::FindTool("getsebool");
  p.setsebool = kit::FindTool("setsebool");
  p.aa_status = kit::FindTool("aa-status");
  p.aa_enforce = kit::FindTool("aa-enforce");
  p.aa_complain = kit::FindTool("aa-complain");
  p.aa_disable = kit::FindTool("aa-disable");
  return NewWith(std::move(p));
}

}  // namespace zeltra::statemgmt::stdlib::security
