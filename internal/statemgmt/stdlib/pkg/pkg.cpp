/*
 * Compares a system package with its declared state and runs the host's package manager when the
 * two differ. The backend is chosen once, while the module is being built, from the tools found on
 * the search path, and all later calls go through the same provider interface. Check parses the
 * declaration, looks up the installed version and turns differences into reasons; Apply does the
 * same and then hands the install or remove step to kit::CheckThenAct. Queries run under a
 * background context, changes under the caller's. The output parsers at the end touch no host
 * state and work on text alone.
 */
#include "internal/statemgmt/stdlib/pkg/pkg.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::pkg {
namespace {

// Only quoted in the error message. validName does the matching by hand, so a change to one needs
// the same change in the other.
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9][a-zA-Z0-9._+-]*$";
// Returned by Install and Remove when no backend was found; Lookup does not use it.
const Error kErrNoManager = Error::New(
    "pkg: no supported package manager detected on this host (none of apt-get, dnf, zypper, apk, pacman found)");
const Error kErrPacmanPin = Error::New(
    "pkg: pacman cannot install a specific version (Arch is a rolling release; only the repo's current version is "
    "installable)");

const kit::AllowList& allowed() {
  static const kit::AllowList a{"version"};
  return a;
}

struct params {
  std::string name;
  std::string state;
  std::string version;
};

// The first character must be a letter or digit, so that a name such as "-y" cannot be read as an
// option by the package tools. "g++" and "libstdc++6" pass. The casts matter because isalnum is
// undefined for negative char values.
bool validName(std::string_view n) {
  if (n.empty() || !std::isalnum(static_cast<unsigned char>(n[0]))) return false;
  for (unsigned char c : n) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
  }
  return true;
}

// Shared by Validate, Check and Apply, so all three reject the same input with the same message.
// CheckDeclaration comes first because the lines after it dereference d. An omitted version stays
// empty, which means any version.
Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p{d->name, d->state, ""};
  ZELTRA_TRY(kit::ReadString(d->params, "version", &p.version));
  if (!validName(p.name)) return textfmt::Errorf("invalid package name %q (must match %s)", p.name, kNamePattern);
  if (p.state == "absent" && !p.version.empty()) return Error::New("version cannot be set when state=absent");
  return p;
}

// A query run: standard output and exit code, under a background context
// (the declaration's deadline does not bound it).
struct queryResult {
  std::string out;
  std::string err;
  // Starts at -1 so that a result not yet filled in does not pass for a successful exit.
  int code = -1;
  // The whole outcome is kept because process::ExitErrorOf builds its error from it.
  process::Outcome outcome;
};

// Copied by value into the providers. The runner is a borrowed pointer and has to outlive them.
class Host {
 public:
  explicit Host(process::Runner* r) : runner_(r) {}
  // A nonzero exit is not an error here but is handed back in code, since for several tools it
  // just means that the package is not installed.
  Result<queryResult> Query(const std::string& program, const std::vector<std::string>& args) const {
    ZELTRA_ASSIGN_OR_RETURN(auto o, kit::Exec(runner_).Query(context::Context::Background(), program, args));
    return queryResult{o.out, o.err, o.exit_code, o};
  }
  Error Act(const context::Context& ctx, const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) const {
    return kit::Exec(runner_).RunEnv(ctx, program, args, env);
  }

 private:
  process::Runner* runner_;
};

// What the module relies on in a backend: an empty version means any version, and Lookup reports a
// missing package as a PkgInfo with installed false, keeping errors for queries that failed.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Error Install(const context::Context& ctx, const std::string& name, const std::string& version) = 0;
  virtual Result<PkgInfo> Lookup(const std::string& name) = 0;
  virtual Error Remove(const context::Context& ctx, const std::string& name) = 0;
};

// Stops package configuration from asking questions, which would hang a run that has nobody to
// answer.
const std::vector<std::string> kAptEnv{"DEBIAN_FRONTEND=noninteractive"};

// Changes go through apt-get, while the state is read from dpkg's database with dpkg-query.
class AptProvider final : public Provider {
 public:
  AptProvider(std::string apt_get, std::string dpkg_query, Host h)
      : apt_get_(std::move(apt_get)), dpkg_query_(std::move(dpkg_query)), host_(h) {}
  Error Install(const context::Context& ctx, const std::string& n, const std::string& v) override {
    // With a pin the argument becomes "nginx=1.20.1", without one just "nginx".
    return host_.Act(ctx, apt_get_, {"install", "-y", "--no-install-recommends", v.empty() ? n : n + "=" + v},
                     kAptEnv);
  }
  Error Remove(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, apt_get_, {"remove", "-y", n}, kAptEnv);
  }
  Result<PkgInfo> Lookup(const std::string& n) override {
    auto q = host_.Query(dpkg_query_, {"-W", "-f=${db:Status-Abbrev} ${Version}\n", n});
    if (!q.ok()) return textfmt::Errorf("dpkg-query %s: %w", n, q.error());
    // dpkg-query exits with 1 when it knows no such package. Passing empty text makes the parser
    // report it as not installed; other nonzero codes are errors.
    if (q->code == 1) return ParseDpkgStatus(n, "");
    if (q->code != 0) return textfmt::Errorf("dpkg-query %s: %w", n, process::ExitErrorOf(q->outcome));
    return ParseDpkgStatus(n, q->out);
  }

 private:
  std::string apt_get_, dpkg_query_;
  Host host_;
};

// dnf and zypper share the rpm database query.
class RpmProvider final : public Provider {
 public:
  enum Kind { Dnf, Zypper };
  RpmProvider(Kind k, std::string tool, std::string rpm, Host h)
      : kind_(k), tool_(std::move(tool)), rpm_(std::move(rpm)), host_(h) {}
  Error Install(const context::Context& ctx, const std::string& n, const std::string& v) override {
    // The pin syntax differs between the two tools: dnf takes "nginx-1.20.1", zypper
    // "nginx=1.20.1".
    if (kind_ == Dnf) return host_.Act(ctx, tool_, {"install", "-y", v.empty() ? n : n + "-" + v});
    return host_.Act(ctx, tool_, {"--non-interactive", "install", v.empty() ? n : n + "=" + v});
  }
  Error Remove(const context::Context& ctx, const std::string& n) override {
    if (kind_ == Dnf) return host_.Act(ctx, tool_, {"remove", "-y", n});
    return host_.Act(ctx, tool_, {"--non-interactive", "remove", n});
  }
  Result<PkgInfo> Lookup(const std::string& n) override {
    // Prints version and release together, for example "1.20.1-1.el9", and that whole string is
    // what diffCheck compares with the pin.
    auto q = host_.Query(rpm_, {"-q", "--qf", "%{VERSION}-%{RELEASE}\n", n});
    if (!q.ok()) return textfmt::Errorf("rpm -q %s: %w", n, q.error());
    // Exit code 1 goes on to the parser, which recognises rpm's "is not installed" message.
    if (q->code != 0 && q->code != 1) return textfmt::Errorf("rpm -q %s: %w", n, process::ExitErrorOf(q->outcome));
    return ParseRpmQuery(n, q->out);
  }

 private:
  Kind kind_;
  std::string tool_, rpm_;
  Host host_;
};

class ApkProvider final : public Provider {
 public:
  ApkProvider(std::string apk, Host h) : apk_(std::move(apk)), host_(h) {}
  Error Install(const context::Context& ctx, const std::string& n, const std::string& v) override {
    return host_.Act(ctx, apk_, {"add", v.empty() ? n : n + "=" + v});
  }
  Error Remove(const context::Context& ctx, const std::string& n) override { return host_.Act(ctx, apk_, {"del", n}); }
  Result<PkgInfo> Lookup(const std::string& n) override {
    auto q = host_.Query(apk_, {"list", "--installed", n});
    if (!q.ok()) return textfmt::Errorf("apk list --installed %s: %w", n, q.error());
    // Whether the package is there is read from the listed lines alone, so a nonzero exit is
    // treated as a failed query.
    if (q->code != 0) {
      Error cause = textfmt::Errorf("exit %d: %s", q->code, kit::TrimSpace(q->err));
      return textfmt::Errorf("apk list --installed %s: %w", n, cause);
    }
    return ParseApkList(n, q->out);
  }

 private:
  std::string apk_;
  Host host_;
};

class PacmanProvider final : public Provider {
 public:
  PacmanProvider(std::string pacman, Host h) : pacman_(std::move(pacman)), host_(h) {}
  Error Install(const context::Context& ctx, const std::string& n, const std::string& v) override {
    // Refused before pacman is started. Wrapping with %w keeps kErrPacmanPin recognisable as the
    // cause.
    if (!v.empty()) return textfmt::Errorf("%w (requested %s=%s)", kErrPacmanPin, n, v);
    return host_.Act(ctx, pacman_, {"-S", "--noconfirm", n});
  }
  Error Remove(const context::Context& ctx, const std::string& n) override {
    return host_.Act(ctx, pacman_, {"-R", "--noconfirm", n});
  }
  Result<PkgInfo> Lookup(const std::string& n) override {
    auto q = host_.Query(pacman_, {"-Q", n});
    if (!q.ok()) return textfmt::Errorf("pacman -Q %s: %w", n, q.error());
    if (q->code != 0 && q->code != 1) {
      return textfmt::Errorf("pacman -Q %s: %w", n, process::ExitErrorOf(q->outcome));
    }
    // The exit code is passed along because the parser takes 1 to mean not installed.
    return ParsePacmanQuery(n, q->out, q->code);
  }

 private:
  std::string pacman_;
  Host host_;
};

// Lets the module be built on a host without a known package manager. Lookup says not installed,
// so absent is already met, while installed shows as drift and then fails in Install with
// kErrNoManager.
class UndetectedProvider final : public Provider {
 public:
  Error Install(const context::Context&, const std::string&, const std::string&) override { return kErrNoManager; }
  Error Remove(const context::Context&, const std::string&) override { return kErrNoManager; }
  Result<PkgInfo> Lookup(const std::string& n) override { return PkgInfo{n}; }
};

// The first match wins, so the order of the tests decides on hosts that have several tools. apt,
// dnf and zypper also need their query tool: with apt-get but no dpkg-query the search moves on to
// dnf. The backend pointer is written on each path and must not be null.
std::unique_ptr<Provider> defaultProvider(const Options& o, std::string* backend) {
  std::string path_env = kit::SearchPath(o.path_env);
  auto find = [&](std::string_view n) { return kit::FindTool(n, path_env); };
  Host host(o.runner);
  std::string apt_get = find("apt-get"), dpkg_query = find("dpkg-query");
  if (!apt_get.empty() && !dpkg_query.empty()) {
    *backend = "apt";
    return std::make_unique<AptProvider>(apt_get, dpkg_query, host);
  }
  std::string dnf = find("dnf"), rpm = find("rpm");
  if (!dnf.empty() && !rpm.empty()) {
    *backend = "dnf";
    return std::make_unique<RpmProvider>(RpmProvider::Dnf, dnf, rpm, host);
  }
  if (std::string zypper = find("zypper"); !zypper.empty() && !rpm.empty()) {
    *backend = "zypper";
    return std::make_unique<RpmProvider>(RpmProvider::Zypper, zypper, rpm, host);
  }
  if (std::string apk = find("apk"); !apk.empty()) {
    *backend = "apk";
    return std::make_unique<ApkProvider>(apk, host);
  }
  if (std::string pacman = find("pacman"); !pacman.empty()) {
    *backend = "pacman";
    return std::make_unique<PacmanProvider>(pacman, host);
  }
  *backend = "undetected";
  return std::make_unique<UndetectedProvider>();
}

std::vector<std::string> diffCheck(const params& p, const PkgInfo& info) {
  if (p.state == "absent") {
    if (!info.installed) return {};
    return {textfmt::Sprintf("package %s installed (version=%s); want absent", info.name, info.version)};
  }
  if (p.state == "installed") {
    if (!info.installed) return {textfmt::Sprintf("package %s not installed; want present", p.name)};
    if (p.version.empty() || info.version == p.version) return {};
    return {textfmt::Sprintf("version %s → %s", info.version, p.version)};
  }
  return {"unknown state"};
}

// The states and the parameter described here have to be kept in step with ValidStates and
// allowed().
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a Linux system package via the host's native package manager — present at any version or pinned to "
      "an exact one, or removed. Idempotent: re-applying an unchanged declaration reports no change.";
  d.category = "System & core";
  d.states = {
      {"installed", "The package is installed, at any version or — if `version` is set — at that exact version."},
      {"absent", "The package is not installed; an installed package is removed."},
  };
  d.params = {{"version", "string", false, "",
               "Exact version pin for state `installed` only: installs, upgrades or downgrades to it. Omit for any "
               "version. Invalid with state `absent`."}};
  d.examples = {
      {"Ensure a package is installed", "", "package:\n  nginx:\n    state: installed\n"},
      {"Pin to an exact version", "The resource name is the package name; `version` pins it.",
       "package:\n  nginx:\n    state: installed\n    version: \"1.20.1\"\n"},
      {"Remove a package", "", "package:\n  telnet:\n    state: absent\n"},
  };
  d.notes = {
      "The backend is detected automatically: apt, dnf and apk are the stable backends; zypper and pacman are "
      "experimental.",
      "`version` is invalid with state `absent`.",
      "Out of scope: a `latest` state, an explicit refresh of the package lists, holds and pinning by the package "
      "manager, purging as opposed to removing, repository and source management, and package managers of other "
      "operating systems.",
  };
  return d;
}

// Keeps no package state between calls; each Check or Apply asks the host again.
class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<Provider> p) : p_(std::move(p)) {}
  std::string Name() const override { return "package"; }
  std::vector<std::string> ValidStates() const override { return {"installed", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // The context is left unnamed because Lookup takes none.
  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto info = p_->Lookup(p->name);
    if (!info.ok()) return {std::nullopt, info.error()};
    return {kit::CheckFromReasons(diffCheck(*p, *info)), {}};
  }

  // Does its own lookup instead of calling Check, because the action needs the parsed values and
  // the package info too. The stopwatch starts first so that it covers the lookup as well.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto info = p_->Lookup(p->name);
    if (!info.ok()) return {std::nullopt, info.error()};
    CheckReply check{kit::CheckFromReasons(diffCheck(*p, *info)), {}};
    // The lambda holds references to locals of this method, so it must run before Apply returns.
    return kit::CheckThenAct(sw, check, [&]() -> Error {
      // An empty Error means success, so nothing is run for a package that is already gone.
      if (p->state == "absent") return info->installed ? p_->Remove(ctx, p->name) : Error();
      if (p->state == "installed") return p_->Install(ctx, p->name, p->version);
      return textfmt::Errorf("apply: unknown state %q", p->state);
    });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  // Depends on the declaration alone; the check result is ignored.
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityAbsentHigh(d);
  }

 private:
  std::unique_ptr<Provider> p_;
};

}  // namespace

// Reads a line such as "ii  1.20.1-1": the word before the first space is the status, and the
// rest, once trimmed, is the version. Empty text means not installed.
Result<PkgInfo> ParseDpkgStatus(const std::string& name, std::string_view out) {
  PkgInfo info{name};
  std::string_view t = kit::TrimSpace(out);
  if (t.empty()) return info;
  size_t sp = t.find(' ');
  std::string_view word = kit::TrimSpace(t.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : t.substr(sp + 1);
  if (word.size() < 2) return textfmt::Errorf("dpkg-query: unexpected status %q", t);
  // The first letter is the wanted action and the second the actual state, so a held package,
  // "hi", still counts as installed.
  char status = word[1];
  if (status == 'i') {
    info.installed = true;
    info.version = std::string(kit::TrimSpace(rest));
    return info;
  }
  // These are dpkg's other known states, such as "rc" for a removed package whose configuration
  // files remain. They all count as not installed, and a letter outside the list is an error
  // rather than a guess.
  if (std::string_view("ncHUFWt").find(status) != std::string_view::npos) return info;
  return textfmt::Errorf("dpkg-query: unknown status %q for %s", word, name);
}

PkgInfo ParseRpmQuery(const std::string& name, std::string_view out) {
  PkgInfo info{name};
  std::string_view t = kit::TrimSpace(out);
  if (t.empty() || t.find("is not installed") != std::string_view::npos) return info;
  info.installed = true;
  // Several installed versions of one package give one line each; the first line is used.
  info.version = std::string(kit::TrimSpace(t.substr(0, t.find('\n'))));
  return info;
}

// For the name "nginx", the line "nginx-1.24.0-r7 x86_64 ... [installed]" gives the first word
// "nginx-1.24.0-r7", and cutting off "nginx-" leaves the version "1.24.0-r7". If no line fits, the
// package is reported as not installed.
PkgInfo ParseApkList(const std::string& name, std::string_view out) {
  PkgInfo info{name};
  std::string prefix = name + "-";
  for (const auto& raw : kit::ContentLines(out)) {
    std::string_view line = kit::TrimSpace(raw);
    if (line.empty() || line.find("[installed]") == std::string_view::npos) continue;
    std::string_view word = line.substr(0, line.find(' '));
    // A longer package name that continues after the hyphen with a letter
    // is a different package.
    if (word.size() > prefix.size() && word.substr(0, prefix.size()) == prefix &&
        std::isdigit(static_cast<unsigned char>(word[prefix.size()]))) {
      info.installed = true;
      info.version = std::string(word.substr(prefix.size()));
      return info;
    }
  }
  return info;
}

// Expects "name version", so "nginx 1.24.0-1" gives 1.24.0-1. If the second field is missing, the
// package still counts as installed, with an empty version.
PkgInfo ParsePacmanQuery(const std::string& name, std::string_view out, int exit_code) {
  PkgInfo info{name};
  std::string_view t = kit::TrimSpace(out);
  if (exit_code != 0 || t.empty()) return info;
  std::vector<std::string_view> f = kit::Fields(t);
  info.installed = true;
  if (f.size() >= 2) info.version = std::string(f[1]);
  return info;
}

// Runs the same detection as the module and drops the provider, so the name cannot differ from the
// backend that would be used. No package command is run for it.
std::string BackendName(const Options& opts) {
  std::string name;
  (void)defaultProvider(opts, &name);
  return name;
}

// Detection happens here and is not repeated, so a package manager that appears later is seen only
// by a newly built module.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string ignored;
  return std::make_unique<Module>(defaultProvider(opts, &ignored));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::pkg
