/*
 * Brings a systemd timer to its declared state. A declaration is parsed and validated into params,
 * the unit text is rendered from those, and the result is compared with the file on disk and with
 * what systemctl reports. Check stops at the first difference and changes nothing; Apply makes the
 * same comparisons and repairs as it goes: write, reload, ask for status, then switch on or off.
 * Both reach the host only through a Provider, picked once at construction by whether systemctl is
 * found. Nothing is remembered between calls, so each one parses the declaration and reads the
 * host again.
 */
#include "internal/statemgmt/stdlib/timer/timer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>

#include "internal/statemgmt/stdlib/common/systemctl/systemctl.h"
#include "internal/statemgmt/stdlib/common/bootfile/bootfile.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::timer {
namespace {

// Used only as text in error messages. The matching is done by hand in unitName(), so the two must
// be changed together.
constexpr std::string_view kUnitPattern = "^[a-zA-Z0-9_.@:-]+$";
const Error kErrNoSystemd = Error::New("systemd_timer: systemd not found on this host (systemctl not on PATH)");

// The order here is the order shown in the unknown-param message. The severity param is accepted
// as well, though it is not listed here.
const kit::AllowList& allowed() {
  static const kit::AllowList a{"on_calendar", "service", "persistent", "description", "enable"};
  return a;
}

// A declaration after decoding, with the defaults filled in. `seen` holds the names of the params
// that were written, whatever their value, because state=absent refuses even `persistent: false`
// or an empty service.
struct params {
  std::string name, state, on_calendar, service;
  bool persistent = false;
  std::string description;
  bool enable = true;
  std::set<std::string, std::less<>> seen;
};

// Accepts one or more characters of the set in kUnitPattern. A slash is not among them, so a name
// joined to the unit directory stays a single path component. The unsigned char matters:
// std::isalnum is undefined for negative values, which bytes above 127 can be as plain char.
bool unitName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '@' || c == ':' || c == '-')) return false;
  }
  return true;
}

// Unit files are read line by line, so a line break inside a value would end its setting and start
// another line of the unit.
bool multiLine(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Single entry to validation for Validate, Check and Apply. Types are checked before the name and
// the state rules, so a wrongly typed param is reported first: `service: true` without on_calendar
// complains about service. An error returns before the host is looked at.
Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  p.name = d->name;
  p.state = d->state;
  for (const auto& [k, v] : d->params) p.seen.insert(k);
  p.service = p.name + ".service";
  p.description = "Zeltrane-managed timer " + p.name;
  ZELTRA_TRY(kit::ReadString(d->params, "on_calendar", &p.on_calendar));
  std::string s;
  ZELTRA_TRY(kit::ReadString(d->params, "service", &s));
  // An empty service or description means the default built from the name: timer `rotate` with
  // service "" triggers rotate.service.
  if (!s.empty()) p.service = s;
  ZELTRA_TRY(kit::ReadBool(d->params, "persistent", &p.persistent));
  // The buffer is shared; without clearing it, a service value could end up as the description
  // when that param is not given.
  s.clear();
  ZELTRA_TRY(kit::ReadString(d->params, "description", &s));
  if (!s.empty()) p.description = s;
  ZELTRA_TRY(kit::ReadBool(d->params, "enable", &p.enable));

  // The unit name goes to systemctl as a word of its own; a leading dash
  // would be read as an option.
  if (!unitName(p.name) || p.name[0] == '-') {
    return textfmt::Errorf("invalid timer name %q (must match %s)", p.name, kUnitPattern);
  }
  if (p.state == "absent") {
    std::string refused;
    // Walking a fixed list keeps the message in the same order however the params were written.
    // `enable` is left out on purpose of the refusal: an absent timer may still carry it.
    for (const char* k : {"on_calendar", "service", "persistent", "description"}) {
      if (p.seen.count(k)) refused += (refused.empty() ? "" : " ") + std::string(k);
    }
    if (!refused.empty()) return textfmt::Errorf("state=absent cannot carry attribute params: [%s]", refused);
  } else if (p.state == "present") {
    // Trimming serves only this test. The value is rendered as given, so " daily" becomes
    // "OnCalendar= daily".
    if (kit::TrimSpace(p.on_calendar).empty()) return Error::New("state=present requires on_calendar");
    if (multiLine(p.on_calendar)) return Error::New("on_calendar must be a single line");
    // A leading dash is not refused here as it is for the timer name, because the service is only
    // written into the unit text and is not an argument to systemctl.
    if (!unitName(p.service)) return textfmt::Errorf("invalid service unit %q (must match %s)", p.service, kUnitPattern);
    if (multiLine(p.description)) return Error::New("description must be a single line");
  } else {
    return textfmt::Errorf("invalid state %q", p.state);
  }
  return p;
}

// Check and apply compare this text byte for byte with the file, so it must depend on the params
// alone. Any change to the layout, even a blank line, makes timers written earlier count as
// drifted and get rewritten. Persistent is left out when false, not written as "Persistent=false".
std::string renderTimerUnit(const params& p) {
  std::string out(kit::kManagedHeader);
  out += "[Unit]\nDescription=" + p.description + "\n\n[Timer]\nOnCalendar=" + p.on_calendar + "\n";
  if (p.persistent) out += "Persistent=true\n";
  out += "Unit=" + p.service + "\n\n[Install]\nWantedBy=timers.target\n";
  return out;
}

// `exists` keeps a missing file apart from an empty one: an empty unit file is drift in content
// for present, and still has to be removed for absent.
struct unitFile {
  std::string content;
  bool exists = false;
};

// All that the module does to or asks of the host. Unit arguments are full names such as
// backup.timer, without a directory.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error DaemonReload(const context::Context& ctx) const = 0;
  virtual Error DisableStop(const context::Context& ctx, const std::string& unit) const = 0;
  virtual Error EnableNow(const context::Context& ctx, const std::string& unit) const = 0;
  virtual Result<unitFile> ReadUnit(const std::string& unit) const = 0;
  virtual Error RemoveUnit(const std::string& unit) const = 0;
  virtual Result<common::systemctl::UnitStatus> Status(const context::Context& ctx, const std::string& unit) const = 0;
  virtual Error WriteUnit(const std::string& unit, const std::string& content) const = 0;
};

Error errnoError(int e) { return Error::New(fsutil::ErrnoText(e)); }

class systemdProvider final : public Provider {
 public:
  systemdProvider(std::string systemctl, HostPaths paths, process::Runner* runner)
      : systemctl_(std::move(systemctl)), paths_(std::move(paths)), exec_(runner) {}

  Error DaemonReload(const context::Context& ctx) const override {
    return exec_.RunErr(ctx, systemctl_, {"daemon-reload"});
  }
  // With --now the timer is also stopped in the same call; a plain disable would leave a running
  // timer armed. EnableNow uses it likewise to start the timer at once.
  Error DisableStop(const context::Context& ctx, const std::string& unit) const override {
    return exec_.RunErr(ctx, systemctl_, {"disable", "--now", unit});
  }
  Error EnableNow(const context::Context& ctx, const std::string& unit) const override {
    return exec_.RunErr(ctx, systemctl_, {"enable", "--now", unit});
  }
  Result<unitFile> ReadUnit(const std::string& unit) const override {
    std::string path = paths_.unit_dir + "/" + unit;
    auto r = common::bootfile::ReadAll(path);
    // Only a file that isn't there counts as missing. Other failures, such as denied permission,
    // must stay errors, or state=absent would report a match for a file that could not be read.
    if (r.open_err == ENOENT) return unitFile{};
    if (r.err() != 0) return textfmt::Errorf("read %s: %w", unit, errnoError(r.err()));
    return unitFile{std::move(r.data), true};
  }
  Error RemoveUnit(const std::string& unit) const override {
    std::string path = paths_.unit_dir + "/" + unit;
    // A file that is already gone is the wanted outcome, so ENOENT is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return textfmt::Errorf("remove %s: %w", unit, errnoError(errno));
    return {};
  }
  // The parser refuses lines it does not expect. A warning printed by systemctl among the
  // properties therefore makes the status fail instead of being skipped.
  Result<common::systemctl::UnitStatus> Status(const context::Context& ctx, const std::string& unit) const override {
    auto out = exec_.Run(ctx, systemctl_, common::systemctl::ShowArgs(unit));
    if (!out.ok()) return textfmt::Errorf("systemctl show %s: %w", unit, out.error());
    return common::systemctl::ParseShow(unit, *out);
  }
  Error WriteUnit(const std::string& unit, const std::string& content) const override {
    const std::string& dir = paths_.unit_dir;
    // Creates the directory and its missing parents, one prefix at a time: /etc, /etc/systemd,
    // /etc/systemd/system. Starting at 1 skips the empty prefix before the leading slash, and
    // going up to size() includes the full path, which has no slash after it.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
      if (pos != dir.size() && dir[pos] != '/') continue;
      std::string cur = dir.substr(0, pos);
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return textfmt::Errorf("mkdir %s: %w", dir, errnoError(errno));
      }
    }
    return common::bootfile::Write(dir + "/" + unit, content);
  }

 private:
  std::string systemctl_;
  HostPaths paths_;
  kit::Exec exec_;
};

// Used when systemctl is not found. ReadUnit reports every unit as missing without looking at the
// disk, so absent converges, while present drifts and Apply then fails in WriteUnit with nothing
// written.
class noSystemdProvider final : public Provider {
 public:
  Error DaemonReload(const context::Context&) const override { return kErrNoSystemd; }
  Error DisableStop(const context::Context&, const std::string&) const override { return kErrNoSystemd; }
  Error EnableNow(const context::Context&, const std::string&) const override { return kErrNoSystemd; }
  Result<unitFile> ReadUnit(const std::string&) const override { return unitFile{}; }
  Error RemoveUnit(const std::string&) const override { return kErrNoSystemd; }
  Result<common::systemctl::UnitStatus> Status(const context::Context&, const std::string&) const override {
    return kErrNoSystemd;
  }
  Error WriteUnit(const std::string&, const std::string&) const override { return kErrNoSystemd; }
};

// Names and defaults are repeated here by hand from allowed() and params; a change there has to be
// made here too. The tests look at params by position, so their order matters.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.category = "Scheduled tasks";
  d.summary =
      "Manages a systemd `.timer` unit: it generates the unit from structured parameters and controls whether the "
      "timer is enabled at boot and currently armed. Idempotent: re-applying an unchanged declaration reports no "
      "change.";
  d.states = {
      {"present",
       "The `/etc/systemd/system/<name>.timer` unit exists with the generated content; with `enable: true` (the "
       "default) the timer is also enabled at boot and active, with `enable: false` it is disabled and inactive."},
      {"absent", "The timer is disabled and stopped, its unit file removed, and systemd reloaded."},
  };
  d.params = {
      {"on_calendar", "string", true, "",
       "systemd `OnCalendar=` expression, required for `present`. Single line; not validated beforehand (systemctl "
       "refuses a malformed one when enabling)."},
      {"service", "string", false, "<name>.service",
       "Unit the timer triggers (`Unit=`). The paired service is the operator's responsibility."},
      {"persistent", "bool", false, "false",
       "systemd `Persistent=` flag — run the job on next boot if a scheduled run was missed."},
      {"description", "string", false, "Zeltrane-managed timer <name>", "Unit `Description=` value. Single line."},
      {"enable", "bool", false, "true",
       "Enable at boot and activate now. `false` requires the timer disabled and inactive."},
  };
  d.examples = {
      {"Nightly backup timer", "Triggers backup.service every day at 02:00, catching up after downtime.",
       "systemd_timer:\n  backup:\n    state: present\n    on_calendar: \"*-*-* 02:00:00\"\n    persistent: true\n"
       "    description: Nightly backup\n"},
      {"Timer paired with its service",
       "Compose with the `file` module for the unit; `require` orders the timer after it.",
       "systemd_timer:\n  report:\n    state: present\n    on_calendar: \"Mon *-*-* 08:00:00\"\n"
       "    service: report.service\n    require:\n      - file: /etc/systemd/system/report.service\n"},
      {"Remove a timer", "Disables and stops the timer, then removes its unit.",
       "systemd_timer:\n  backup:\n    state: absent\n"},
  };
  d.notes = {
      "systemd is the only backend; without systemctl on the search path a present timer cannot be applied.",
      "The declaration name is the timer's base name: `backup` gives `backup.timer`.",
      "The service the timer starts is the operator's responsibility: write it with the `file` module and run it "
      "with the `service` module, or point `service` at an existing unit.",
      "State `absent` cannot carry the attribute parameters on_calendar, service, persistent and description.",
      "Out of scope: generating the paired service unit, per-user timers and further timer settings (OnBootSec, "
      "OnUnitActiveSec, RandomizedDelaySec); only OnCalendar and Persistent are written.",
  };
  return d;
}

// Keeps only the provider, so one module can serve many declarations.
class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<Provider> p) : p_(std::move(p)) {}

  std::string Name() const override { return "systemd_timer"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Reports the first difference in the order existence, content, status. An edited unit that is
  // also disabled shows only "content differs". For absent the file alone decides and systemctl is
  // not asked.
  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    std::string unit = p->name + ".timer";
    auto file = p_->ReadUnit(unit);
    if (!file.ok()) return {std::nullopt, file.error()};
    auto reason = [](std::string r) { return CheckReply{ModuleCheckResult{false, std::move(r)}, {}}; };
    if (p->state == "absent") {
      if (file->exists) return reason("timer unit " + unit + " present; want absent");
      return {ModuleCheckResult{true, ""}, {}};
    }
    if (!file->exists) return reason("timer unit " + unit + " missing");
    if (file->content != renderTimerUnit(*p)) return reason("timer unit " + unit + " content differs");
    auto st = p_->Status(ctx, unit);
    if (!st.ok()) return {std::nullopt, st.error()};
    // Enabled needs both flags, disabled needs neither. A timer with enabled=false and active=true
    // is thus drift under either setting.
    if (p->enable && !(st->enabled && st->active)) {
      return reason(textfmt::Sprintf("timer %s: enabled=%v active=%v; want enabled+active", unit, st->enabled,
                                     st->active));
    }
    if (!p->enable && (st->enabled || st->active)) {
      return reason(textfmt::Sprintf("timer %s: enabled=%v active=%v; want disabled+inactive", unit, st->enabled,
                                     st->active));
    }
    return {ModuleCheckResult{true, ""}, {}};
  }

  // A declaration that does not parse gives an error and no result. A step that fails on the host
  // gives a failed result together with the error, so the caller can tell that work was attempted.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto step = apply(ctx, *p);
    if (!step.ok()) return {kit::FailedStep(sw), step.error()};
    if (!step->changed) return {kit::Converged(sw), {}};
    return {kit::Applied(sw, step->action), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  // Severity is High when the declared state is absent and Medium for present or a null
  // declaration. The check result plays no part.
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityAbsentHigh(d);
  }

 private:
  // Does the work for Apply and stops at the first failing step. It reads the host itself instead
  // of relying on an earlier Check. An outcome left at its default means nothing had to change.
  Result<kit::StepOutcome> apply(const context::Context& ctx, const params& p) const {
    std::string unit = p.name + ".timer";
    ZELTRA_ASSIGN_OR_RETURN(unitFile file, p_->ReadUnit(unit));
    if (p.state == "absent") {
      if (!file.exists) return kit::StepOutcome{};
      // Disabling comes first because the file is the only sign that work remains. If it fails,
      // the file stays and the next run tries again; with the file removed first, the next run
      // would report convergence while the timer could still be armed.
      if (Error e = p_->DisableStop(ctx, unit)) return textfmt::Errorf("disable timer %s: %w", unit, e);
      ZELTRA_TRY(p_->RemoveUnit(unit));
      ZELTRA_TRY(p_->DaemonReload(ctx));
      return kit::StepOutcome{true, "removed timer unit " + unit};
    }
    std::string want = renderTimerUnit(p);
    bool wrote = false;
    if (!file.exists || file.content != want) {
      ZELTRA_TRY(p_->WriteUnit(unit, want));
      // systemd works from the units it has loaded, so it must reload before the status is read
      // and the timer enabled, or both would concern the old text.
      ZELTRA_TRY(p_->DaemonReload(ctx));
      wrote = true;
    }
    // Asked after the write, so that a rewritten unit which is already enabled and active is not
    // switched again: a hand edit gives just "wrote backup.timer".
    ZELTRA_ASSIGN_OR_RETURN(common::systemctl::UnitStatus st, p_->Status(ctx, unit));
    bool switched = false;
    if (p.enable && !(st.enabled && st.active)) {
      ZELTRA_TRY(p_->EnableNow(ctx, unit));
      switched = true;
    } else if (!p.enable && (st.enabled || st.active)) {
      ZELTRA_TRY(p_->DisableStop(ctx, unit));
      switched = true;
    }
    std::string how = p.enable ? "enabled+started" : "disabled+stopped";
    // The text names only what was done: a new timer gives "wrote backup.timer + enabled+started",
    // a matching file with the timer off gives "enabled+started backup.timer".
    if (wrote && switched) return kit::StepOutcome{true, "wrote " + unit + " + " + how};
    if (wrote) return kit::StepOutcome{true, "wrote " + unit};
    if (switched) return kit::StepOutcome{true, how + " " + unit};
    return kit::StepOutcome{};
  }

  std::unique_ptr<Provider> p_;
};

}  // namespace

// Looks for systemctl once and keeps the path found for all later calls. If it is installed
// afterwards, an existing module goes on answering that systemd is missing until a new one is
// built.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string bin = kit::FindTool("systemctl", kit::SearchPath(opts.path_env));
  if (bin.empty()) return std::make_unique<Module>(std::make_unique<noSystemdProvider>());
  return std::make_unique<Module>(std::make_unique<systemdProvider>(bin, opts.paths, opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::timer
