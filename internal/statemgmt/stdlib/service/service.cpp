/*
 * Brings one named system service to its declared running state and, if the declaration says so,
 * its boot enablement. At construction defaultProvider picks one Provider from the init tools it
 * finds, and the Module keeps it for life. A Check or Apply then goes the same way: parsed turns
 * the Declaration into params, the provider's Lookup reads the present ServiceInfo, and diffCheck
 * lists the differences. Apply goes on to run the provider's actions for them. Providers reach the
 * host's tools through Host, which keeps reading (Query) apart from changing (Act).
 */
#include "internal/statemgmt/stdlib/service/service.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/statemgmt/stdlib/common/systemctl/systemctl.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::service {
namespace {

const Error kErrNoInit = Error::New(
    "service: no supported init system detected on this host (none of systemd, OpenRC, or sysvinit found)");
const Error kErrNotFound = Error::New("service: unit not found on this host (install the package first)");
// Quoted in the error text and not used for matching. validName does the matching by hand, so a
// change to the allowed characters has to be made in both.
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9_.@:-]+$";

const kit::AllowList& allowed() {
  // The tests' error for an unknown key lists `severity` as allowed too, although only `enable` is
  // named here.
  static const kit::AllowList a{"enable"};
  return a;
}

struct params {
  std::string name;
  std::string state;
  bool enable = false;
  // Tells an omitted `enable` from `enable: false`. Without it, leaving the key out would disable
  // the unit.
  bool has_enable = false;
};

// A leading "-" is refused as well: the name is passed positionally to the
// init tools, which would take it for an option.
bool validName(std::string_view n) {
  if (n.empty() || n.front() == '-') return false;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  for (unsigned char c : n) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '@' || c == ':' || c == '-')) return false;
  }
  return true;
}

// Shared by Validate, Check and Apply, so the three refuse the same declarations with the same
// message. The steps stop at the first failure: declaration, unknown keys, type of `enable`, then
// name. A declaration with both an unknown key and a bad name therefore reports the key.
Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p{d->name, d->state};
  ZELTRA_ASSIGN_OR_RETURN(std::optional<bool> enable, kit::Params(d->params).OptBool("enable"));
  if (enable) {
    p.enable = *enable;
    p.has_enable = true;
  }
  if (!validName(p.name)) return textfmt::Errorf("invalid service name %q (must match %s)", p.name, kNamePattern);
  return p;
}

struct ServiceInfo {
  std::string name;
  // False means the lookup worked and found no unit; the other two flags then keep their false
  // defaults.
  bool exists = false;
  bool active = false;
  bool enabled = false;
};

// A status query: standard output and the exit code; an error only when the
// program could not be run. Runs under a background context on purpose:
// the status of a service is read whatever the declaration's deadline.
struct queryResult {
  std::string out;
  // Read by the systemd lookup alone, for the text of its failure.
  std::string err;
  int code = -1;
};

// A small value that each provider copies. The runner is borrowed, so one passed in through
// Options must outlive the module built from it.
class Host {
 public:
  explicit Host(process::Runner* r) : runner_(r) {}
  // A non-zero exit comes back in `code` and is no error, because the lookups read meaning from
  // it, such as "not running" for a status call.
  Result<queryResult> Query(const std::string& program, const std::vector<std::string>& args) const {
    ZELTRA_ASSIGN_OR_RETURN(auto o, kit::Exec(runner_).Query(context::Context::Background(), program, args));
    return queryResult{o.out, o.err, o.exit_code};
  }
  // Unlike Query this honours the caller's context, and a non-zero exit is an error that carries
  // the command and its standard error, for example "start app: exit 1: Job for app failed.".
  Error Act(const context::Context& ctx, const std::string& program, const std::vector<std::string>& args) const {
    return kit::Exec(runner_).RunErr(ctx, program, args);
  }

 private:
  process::Runner* runner_;
};

// What Module needs from an init system. Lookup reports a missing unit through `exists`, and an
// error from it means the state could not be read. Names reach a provider after parsed has
// accepted them, so implementations pass them on as arguments without checking again.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error Disable(const context::Context& ctx, const std::string& name) = 0;
  virtual Error Enable(const context::Context& ctx, const std::string& name) = 0;
  virtual Result<ServiceInfo> Lookup(const std::string& name) = 0;
  virtual Error Start(const context::Context& ctx, const std::string& name) = 0;
  virtual Error Stop(const context::Context& ctx, const std::string& name) = 0;
};

class SystemdProvider final : public Provider {
 public:
  SystemdProvider(std::string systemctl, Host host) : systemctl_(std::move(systemctl)), host_(host) {}
  Error Disable(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, systemctl_, {"disable", n});
  }
  Error Enable(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, systemctl_, {"enable", n});
  }
  Error Start(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, systemctl_, {"start", n});
  }
  Error Stop(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, systemctl_, {"stop", n});
  }
  Result<ServiceInfo> Lookup(const std::string& n) override {
    auto q = host_.Query(systemctl_, common::systemctl::ShowArgs(n));
    if (!q.ok()) return textfmt::Errorf("systemctl show %s: %w", n, q.error());
    // `show` is expected to exit 0 even for a unit that does not exist, since absence is read from
    // its output. Any other code is a failure of the query itself. The two nested Errorf calls
    // give, for exit 3, "systemctl show web: exit 3: bus down".
    if (q->code != 0) {
      Error cause = textfmt::Errorf("exit %d: %s", q->code, kit::TrimSpace(q->err));
      return textfmt::Errorf("systemctl show %s: %w", n, cause);
    }
    ZELTRA_ASSIGN_OR_RETURN(common::systemctl::UnitStatus st, common::systemctl::ParseShow(n, q->out));
    return ServiceInfo{n, st.exists, st.active, st.enabled};
  }

 private:
  std::string systemctl_;
  Host host_;
};

class OpenrcProvider final : public Provider {
 public:
  OpenrcProvider(std::string rc_service, std::string rc_update, Host host)
      : rc_service_(std::move(rc_service)), rc_update_(std::move(rc_update)), host_(host) {}
  Error Disable(const context::Context& ctx, const std::string& n) override {
    // Enablement is written to the "default" runlevel, the same one Lookup reads back. Changing
    // one without the other would make an applied declaration show drift again.
    return host_.Act(ctx, rc_update_, {"del", n, "default"});
  }
  Error Enable(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, rc_update_, {"add", n, "default"});
  }
  Error Start(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, rc_service_, {n, "start"});
  }
  Error Stop(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, rc_service_, {n, "stop"});
  }
  // Up to three queries in turn: existence, status, then the runlevel listing. An unknown service
  // returns after the first, with active and enabled still false.
  Result<ServiceInfo> Lookup(const std::string& n) override {
    ServiceInfo info{n};
    auto ex = host_.Query(rc_service_, {"--exists", n});
    if (!ex.ok()) return textfmt::Errorf("rc-service --exists %s: %w", n, ex.error());
    if (ex->code != 0) return info;
    info.exists = true;
    auto st = host_.Query(rc_service_, {n, "status"});
    if (!st.ok()) return textfmt::Errorf("rc-service %s status: %w", n, st.error());
    // Exit 0 alone counts as running; any other status code is taken as inactive.
    info.active = st->code == 0;
    auto show = host_.Query(rc_update_, {"show", "default"});
    if (!show.ok()) return textfmt::Errorf("rc-update show default: %w", show.error());
    for (const auto& line : kit::ContentLines(show->out)) {
      std::string_view l = line;
      // Compares the whole trimmed text before the bar, so "  foobar | default" yields "foobar"
      // and does not match "foo". A line without a bar is compared whole, as find then returns
      // npos.
      if (kit::TrimSpace(l.substr(0, l.find('|'))) == n) {
        info.enabled = true;
        break;
      }
    }
    return info;
  }

 private:
  std::string rc_service_, rc_update_;
  Host host_;
};

class SysvProvider final : public Provider {
 public:
  // Names which tool enable_bin_ is. It decides both the verbs (on/off or enable/disable) and how
  // Lookup finds out about enablement.
  enum Mode { Chkconfig = 0, UpdateRcd = 1 };
  SysvProvider(std::string service, std::string enable_bin, Mode mode, HostPaths paths, Host host)
      : service_(std::move(service)),
        enable_bin_(std::move(enable_bin)),
        mode_(mode),
        paths_(std::move(paths)),
        host_(host) {}
  Error Disable(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, enable_bin_, mode_ == Chkconfig ? std::vector<std::string>{n, "off"}
                                                          : std::vector<std::string>{n, "disable"});
  }
  Error Enable(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, enable_bin_, mode_ == Chkconfig ? std::vector<std::string>{n, "on"}
                                                          : std::vector<std::string>{n, "enable"});
  }
  Error Start(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, service_, {n, "start"});
  }
  Error Stop(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, service_, {n, "stop"});
  }
  // Existence comes from the file system and the running state from the exit code of `service
  // <name> status`. Enablement is asked of chkconfig, or read from the runlevel links when
  // update-rc.d is the tool.
  Result<ServiceInfo> Lookup(const std::string& n) override {
    ServiceInfo info{n};
    if (!initScriptExists(n)) return info;
    info.exists = true;
    auto st = host_.Query(service_, {n, "status"});
    if (!st.ok()) return textfmt::Errorf("service %s status: %w", n, st.error());
    info.active = st->code == 0;
    if (mode_ == Chkconfig) {
      auto l = host_.Query(enable_bin_, {"--list", n});
      if (!l.ok()) return textfmt::Errorf("chkconfig --list %s: %w", n, l.error());
      // A non-zero exit from the listing leaves `enabled` false and is not reported as an error.
      if (l->code == 0) info.enabled = chkconfigEnabled(l->out, n);
    } else {
      info.enabled = enabledViaSymlinks(n);
    }
    return info;
  }

 private:
  bool initScriptExists(const std::string& n) const {
    struct stat st {};
    // stat follows symbolic links, so a link to a script counts as one, while a dangling link or a
    // directory does not.
    return ::stat((paths_.initd_dir + "/" + n).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  // The first line whose first field is exactly the name decides. For "foo", the line "foo 2:off
  // 3:on" gives true at "3:on", and a line starting "foobar" is passed over.
  static bool chkconfigEnabled(const std::string& out, const std::string& n) {
    for (const auto& line : kit::ContentLines(out)) {
      auto f = kit::Fields(line);
      if (f.empty() || f[0] != n) continue;
      for (size_t i = 1; i < f.size(); ++i) {
        // One of the levels 2 to 5 is enough; "on" at 0, 1 or 6 does not make the service enabled.
        if (f[i] == "2:on" || f[i] == "3:on" || f[i] == "4:on" || f[i] == "5:on") return true;
      }
      // Ends the search at the matching line, so a later line for the same name cannot change the
      // answer.
      return false;
    }
    return false;
  }
  // Start links "S<two digits><name>" in the runlevel directories 2 to 5.
  bool enabledViaSymlinks(const std::string& n) const {
    for (char level = '2'; level <= '5'; ++level) {
      std::string dir = paths_.etc_dir + "/rc" + level + ".d";
      auto entries = fsutil::ReadDir(dir, "S");
      // A runlevel directory that cannot be read counts as having no links, and the search moves
      // on to the next level.
      if (!entries.ok()) continue;
      for (const fsutil::DirEntry& e : *entries) {
        std::string_view name = e.name;
        // The size test comes first and makes the indexing below it valid. With n "baz" the length
        // must be 6: "S20baz" matches, "S20bazz" has 7 and fails. The first letter is not tested
        // here; that rests on the "S" given to ReadDir, without which the stop link "K20baz" would
        // match too.
        if (name.size() == 3 + n.size() && std::isdigit(static_cast<unsigned char>(name[1])) &&
            std::isdigit(static_cast<unsigned char>(name[2])) && name.substr(3) == n) {
          return true;
        }
      }
    }
    return false;
  }

  std::string service_, enable_bin_;
  Mode mode_;
  HostPaths paths_;
  Host host_;
};

// Stands in when no usable set of tools is found, so that Module always has a provider. Lookup
// succeeds with `exists` false, and Check and Apply then end in their not-found error.
class UndetectedProvider final : public Provider {
 public:
  Error Disable(const context::Context&, const std::string&) override { return kErrNoInit; }
  Error Enable(const context::Context&, const std::string&) override { return kErrNoInit; }
  Error Start(const context::Context&, const std::string&) override { return kErrNoInit; }
  Error Stop(const context::Context&, const std::string&) override { return kErrNoInit; }
  Result<ServiceInfo> Lookup(const std::string& n) override { return ServiceInfo{n}; }
};

// Tries systemd, OpenRC, then sysvinit, and writes the chosen name to `backend`, which must not be
// null, on every path.
std::unique_ptr<Provider> defaultProvider(const Options& o, std::string* backend) {
  std::string path_env = kit::SearchPath(o.path_env);
  auto find = [&](std::string_view n) { return kit::FindTool(n, path_env); };
  Host host(o.runner);
  // A tool on the search path decides alone: systemctl wins whether or not
  // /run/systemd/system is there, and the OpenRC tools likewise whatever
  // /run/openrc holds, so those run directories are not consulted.
  if (std::string sc = find("systemctl"); !sc.empty()) {
    *backend = "systemd";
    return std::make_unique<SystemdProvider>(sc, host);
  }
  // Both tools are needed, one for running state and one for enablement. With rc-service alone the
  // choice falls through to sysvinit.
  std::string rcs = find("rc-service"), rcu = find("rc-update");
  if (!rcs.empty() && !rcu.empty()) {
    *backend = "openrc";
    return std::make_unique<OpenrcProvider>(rcs, rcu, host);
  }
  // `service` is a precondition for either enablement tool, and chkconfig wins when both are
  // there.
  if (std::string svc = find("service"); !svc.empty()) {
    if (std::string chk = find("chkconfig"); !chk.empty()) {
      *backend = "sysvinit-chkconfig";
      return std::make_unique<SysvProvider>(svc, chk, SysvProvider::Chkconfig, o.paths, host);
    }
    if (std::string upd = find("update-rc.d"); !upd.empty()) {
      *backend = "sysvinit-update-rc.d";
      return std::make_unique<SysvProvider>(svc, upd, SysvProvider::UpdateRcd, o.paths, host);
    }
  }
  *backend = "undetected";
  return std::make_unique<UndetectedProvider>();
}

// Builds one reason per axis that differs; an empty list means converged. DriftSeverity searches
// the resulting text for "active", so this wording is part of its logic.
std::vector<std::string> diffCheck(const params& p, const ServiceInfo& info) {
  std::vector<std::string> reasons;
  // Any state other than "running" is treated as stopped, and Apply makes the same comparison.
  bool want_running = p.state == "running";
  if (want_running != info.active) reasons.push_back(textfmt::Sprintf("active %v → %v", info.active, want_running));
  if (p.has_enable && p.enable != info.enabled) {
    reasons.push_back(textfmt::Sprintf("enabled %v → %v", info.enabled, p.enable));
  }
  return reasons;
}

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a system service's running state and, optionally, its boot-enablement. Running and enabled-at-boot "
      "are orthogonal axes. Idempotent: re-applying an unchanged declaration reports no change.";
  d.category = "System & core";
  d.states = {{"running", "The service is active (started if it was stopped)."},
              {"stopped", "The service is inactive (stopped if it was running)."}};
  d.params = {{"enable", "bool", false, "",
               "Boot-enablement: `true` enables the unit at boot, `false` disables it. Omit to leave the boot-state "
               "untouched."}};
  d.examples = {
      {"Run and enable a service at boot", "", "service:\n  nginx:\n    state: running\n    enable: true\n"},
      {"Install the package, then ensure its service runs",
       "The `require` requisite orders the service after the package that provides the unit.",
       "service:\n  nginx:\n    state: running\n    enable: true\n    require:\n      - package: nginx\n"},
      {"Stop and disable a service", "", "service:\n  telnet:\n    state: stopped\n    enable: false\n"},
  };
  d.notes = {
      "Linux only. The systemd and OpenRC backends are stable; the sysvinit backend is experimental.",
      "The unit must already exist on the host: install the providing package first, typically through a `require` "
      "on the `package` declaration.",
      "Out of scope: separate mask and unmask, reload, restart on change, and unit listing or inspection.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<Provider> p) : p_(std::move(p)) {}
  std::string Name() const override { return "service"; }
  std::vector<std::string> ValidStates() const override { return {"running", "stopped"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto info = p_->Lookup(p->name);
    if (!info.ok()) return {std::nullopt, info.error()};
    if (!info->exists) return {std::nullopt, textfmt::Errorf("%w: %s", kErrNotFound, p->name)};
    return {kit::CheckFromReasons(diffCheck(*p, *info)), {}};
  }

  // Looks the state up afresh and does not rely on an earlier Check. CheckThenAct gets the diff
  // and the callback that does the work. The callback repeats the two conditions of diffCheck, and
  // the two places must agree, or a reported difference would go without its action.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto info = p_->Lookup(p->name);
    if (!info.ok()) return {std::nullopt, info.error()};
    // Unlike Check, a missing unit here still returns a result, holding the duration, next to the
    // error.
    if (!info->exists) return {kit::DurationOnly(sw), textfmt::Errorf("%w: %s", kErrNotFound, p->name)};
    CheckReply check{kit::CheckFromReasons(diffCheck(*p, *info)), {}};
    return kit::CheckThenAct(sw, check, [&]() -> Error {
      bool want_running = p->state == "running";
      if (want_running != info->active) {
        // The running state goes first, and ZELTRA_TRY leaves the callback on failure, so a
        // service that fails to start is not enabled afterwards.
        ZELTRA_TRY(want_running ? p_->Start(ctx, p->name) : p_->Stop(ctx, p->name));
      }
      if (p->has_enable && p->enable != info->enabled) {
        ZELTRA_TRY(p->enable ? p_->Enable(ctx, p->name) : p_->Disable(ctx, p->name));
      }
      return {};
    });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  // Running drift outweighs enablement drift. "active false → true; enabled false → true" gives
  // High, "enabled false → true" alone gives Medium. With a declaration but no diff to judge by
  // the answer is High, and a null declaration gives Medium before the diff is looked at.
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult* c) const override {
    if (d == nullptr) return statemgmt::DriftSeverity::Medium;
    if (c == nullptr || c->diff.empty()) return statemgmt::DriftSeverity::High;
    if (c->diff.find("active") != std::string::npos) return statemgmt::DriftSeverity::High;
    return statemgmt::DriftSeverity::Medium;
  }

 private:
  std::unique_ptr<Provider> p_;
};

}  // namespace

std::string BackendName(const Options& opts) {
  std::string name;
  (void)defaultProvider(opts, &name);
  return name;
}

// The module takes ownership of the provider. Tools are looked up once, here, so one installed
// later is not noticed by an existing module.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string ignored;
  return std::make_unique<Module>(defaultProvider(opts, &ignored));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::service
