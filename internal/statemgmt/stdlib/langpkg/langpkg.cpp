/*
 * Keeps one package of pip, npm or gem installed or absent by running the manager's own command
 * line. A declaration becomes params in parsed(), Provider::Has() asks the manager what is
 * installed, and the answer is compared with the wish: Check reports the difference, while Apply
 * acts on it through Install() or Uninstall(). What differs between the managers, such as
 * arguments and output formats, stays inside Provider. A query that could not be started stops
 * both paths, so a broken tool is not mistaken for a missing package.
 */
#include "internal/statemgmt/stdlib/langpkg/langpkg.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/regex/regex.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::langpkg {
namespace {

// `severity` is accepted in addition to these three, as the list's own error text shows.
const kit::AllowList& allowed() {
  static const kit::AllowList a{"name", "manager", "version"};
  return a;
}
// Text for error messages only. The accepted managers are compared one by one in parsed(), and the
// last branch in tool(), Has(), Install() and Uninstall() takes whatever is left as gem, so
// another manager needs changes in all of these.
constexpr std::string_view kManagers = "gem, npm, pip";

// An optional `@scope/` part, then a name that starts with a letter or digit. That start rules out
// names such as `-e`, which a manager could read as an option. The scope is not tied to npm:
// `@types/node` passes for gem as well.
const regex::Regex& nameRe() {
  static const regex::Regex r = regex::Regex::MustCompile("^(@[A-Za-z0-9._-]+/)?[A-Za-z0-9][A-Za-z0-9._-]*$");
  return r;
}
// Leaves out blanks and comparison signs, so ranges such as `>=1.0` or `^1.2` are refused and a
// pin is one exact version like `1.0~rc1`.
const regex::Regex& versionRe() {
  static const regex::Regex r = regex::Regex::MustCompile("^[A-Za-z0-9.+~_-]+$");
  return r;
}
// `pip show` prints many fields, so `(?m)` lets the anchors match at line ends. `Version: 21.2.0`
// gives `21.2.0`, while a field whose name merely ends in `Version:` does not match.
const regex::Regex& pipVersionRe() {
  static const regex::Regex r = regex::Regex::MustCompile(R"((?m)^Version:\s*(\S+)\s*$)");
  return r;
}
// Captures what stands in the parentheses: `bundler (2.4.1, 2.3.0)` gives `2.4.1, 2.3.0`. The
// heading `*** LOCAL GEMS ***` has no parenthesis after its first word and is passed over.
const regex::Regex& gemLineRe() {
  static const regex::Regex r = regex::Regex::MustCompile(R"(^\S+\s*\(([^)]+)\)\s*$)");
  return r;
}

// label is the declaration's own name; the package passed to the manager is name, which comes from
// the parameter. An empty version means that any version will do.
struct params {
  std::string label, state, name, manager, version;
};

// Wrong types are reported first, then the rules on values. No manager is looked up here, so a
// declaration can be validated on a host that has none of them.
Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p{d->name, d->state, "", "", ""};
  ZELTRA_TRY(kit::ReadString(d->params, "name", &p.name));
  ZELTRA_TRY(kit::ReadString(d->params, "manager", &p.manager));
  ZELTRA_TRY(kit::ReadString(d->params, "version", &p.version));
  // Trimming comes before the empty checks, so a name of blanks counts as missing. The manager is
  // lowercased as well, which makes ` PIP ` the same as `pip`; name and version keep their case.
  p.name = std::string(kit::TrimSpace(p.name));
  p.manager = kit::ToLower(kit::TrimSpace(p.manager));
  p.version = std::string(kit::TrimSpace(p.version));

  if (p.state != "present" && p.state != "absent") return textfmt::Errorf("invalid state %q", p.state);
  if (p.name.empty()) return Error::New("name: required");
  if (!nameRe().FullMatch(p.name)) return textfmt::Errorf("name: %q contains unsupported characters", p.name);
  if (p.manager.empty()) return textfmt::Errorf("manager: required (one of %s)", kManagers);
  if (p.manager != "pip" && p.manager != "npm" && p.manager != "gem") {
    return textfmt::Errorf("manager: %q is not supported (allowed: %s)", p.manager, kManagers);
  }
  if (!p.version.empty() && !versionRe().FullMatch(p.version)) {
    return textfmt::Errorf("version: %q contains unsupported characters", p.version);
  }
  if (!p.version.empty() && p.state == "absent") {
    return Error::New("version is only valid with state=present (absent removes any/all versions)");
  }
  return p;
}

// installed may be true with an empty version, which happens when `pip show` succeeds without a
// version line.
struct status {
  bool installed = false;
  std::string version;
};

class Provider {
 public:
  Provider(std::string pip, std::string npm, std::string gem, process::Runner* r)
      : pip_(std::move(pip)), npm_(std::move(npm)), gem_(std::move(gem)), runner_(r) {}

  // Asks the manager chosen in p about one package. A missing binary or a failed start is an
  // error; an answer that does not show the package gives a default status, meaning not installed.
  Result<status> Has(const context::Context& ctx, const params& p) const {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, tool(p.manager));
    if (p.manager == "pip") {
      ZELTRA_ASSIGN_OR_RETURN(auto o, query(ctx, bin, {"show", p.name}));
      // Here the exit code decides, unlike in the npm branch: `pip show` fails for a package it
      // does not know.
      if (o.exit_code != 0) return status{};
      auto m = pipVersionRe().FindSubmatch(o.out);
      // Without a match the package still counts as installed. Its empty version then satisfies a
      // declaration without a pin and differs from one that has a pin.
      return status{true, m ? std::string(kit::TrimSpace((*m)[1])) : std::string()};
    }
    if (p.manager == "npm") {
      ZELTRA_ASSIGN_OR_RETURN(auto o, query(ctx, bin, {"list", "-g", p.name, "--depth=0", "--json"}));
      // npm exits non-zero for many harmless reasons; its listing decides.
      if (o.out.empty()) return status{};
      // Output that is not JSON counts as not installed, as does a listing where the package is
      // missing or lacks a non-empty version string.
      auto doc = json::Decode(o.out);
      if (!doc.ok()) return status{};
      const value::Value* deps = doc->find("dependencies");
      const value::Value* pkg = deps ? deps->find(p.name) : nullptr;
      const value::Value* ver = pkg ? pkg->find("version") : nullptr;
      if (ver == nullptr || !ver->is_string() || ver->as_string().empty()) return status{};
      return status{true, ver->as_string()};
    }
    // `--exact` limits the listing to this name; without it gem treats the name as a pattern, and
    // another gem's line could be read first.
    ZELTRA_ASSIGN_OR_RETURN(auto o, query(ctx, bin, {"list", "--exact", p.name}));
    if (o.exit_code != 0) return status{};
    for (const auto& raw : kit::ContentLines(o.out)) {
      auto m = gemLineRe().FindSubmatch(kit::TrimSpace(raw));
      if (!m) continue;
      std::string_view list = (*m)[1];
      // Takes the first version listed: in `2.4.1, 2.3.0` the comma is at index 5, which leaves
      // `2.4.1`. With a single version find() returns npos and substr keeps the whole text.
      return status{true, std::string(kit::TrimSpace(list.substr(0, list.find(','))))};
    }
    return status{};
  }

  Error Install(const context::Context& ctx, const params& p) const {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, tool(p.manager));
    std::vector<std::string> args;
    if (p.manager == "pip") {
      args = {"install", p.version.empty() ? p.name : p.name + "==" + p.version};
    } else if (p.manager == "npm") {
      args = {"install", "-g", p.version.empty() ? p.name : p.name + "@" + p.version};
    } else {
      args = {"install", p.name};
      if (!p.version.empty()) args.insert(args.end(), {"-v", p.version});
    }
    // The second half of the pair is the error, which is all the caller needs.
    return kit::Exec(runner_).RunKeepOutput(ctx, bin, args).second;
  }

  // None of these commands may stop to ask a question. `-y` confirms for pip; for gem, `-a`
  // removes all versions, `-I` ignores dependencies and `-x` removes executables without asking.
  Error Uninstall(const context::Context& ctx, const params& p) const {
    ZELTRA_ASSIGN_OR_RETURN(std::string bin, tool(p.manager));
    std::vector<std::string> args;
    if (p.manager == "pip") {
      args = {"uninstall", "-y", p.name};
    } else if (p.manager == "npm") {
      args = {"uninstall", "-g", p.name};
    } else {
      args = {"uninstall", "-aIx", p.name};
    }
    return kit::Exec(runner_).RunKeepOutput(ctx, bin, args).second;
  }

 private:
  // Names the manager in the error when its path is empty. The final choice of gem relies on
  // parsed() having refused other names.
  Result<std::string> tool(const std::string& manager) const {
    const std::string& bin = manager == "pip" ? pip_ : manager == "npm" ? npm_ : gem_;
    if (bin.empty()) return textfmt::Errorf("langpkg: the %s binary was not found on PATH", manager);
    return bin;
  }
  // A query that ran is an answer whatever its exit code; one that could
  // not be started is an error, never "not installed".
  Result<process::Outcome> query(const context::Context& ctx, const std::string& bin,
                                 const std::vector<std::string>& args) const {
    auto o = kit::Exec(runner_).Query(ctx, bin, args, process::Command::Combined);
    if (!o.ok()) {
      // Puts the command line into the error, as in `/usr/bin/pip show flask: ...`, so the user
      // can see which call did not start.
      std::string joined;
      for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
      return textfmt::Errorf("%s %s: %w", bin, joined, o.error());
    }
    return *o;
  }

  std::string pip_, npm_, gem_;
  process::Runner* runner_;
};

std::string orNone(const std::string& v) { return v.empty() ? "<none>" : v; }
std::string label(const params& p) { return textfmt::Sprintf("%s package %q", p.manager, p.name); }

// Returns at most one reason, and an empty list means converged. Apply makes the same decision
// with its own conditions, so a change to either has to be made in both or Check and Apply will
// disagree.
std::vector<std::string> diffCheck(const params& p, const status& s) {
  if (p.state == "absent") {
    if (!s.installed) return {};
    return {textfmt::Sprintf("%s installed (%s); want absent", label(p), orNone(s.version))};
  }
  if (!s.installed) return {textfmt::Sprintf("%s not installed → install", label(p))};
  if (p.version.empty() || s.version == p.version) return {};
  return {textfmt::Sprintf("%s: %s → %s", label(p), orNone(s.version), p.version)};
}

// The descriptions mirror the rules in parsed(), among them the ban on `version` with `absent`,
// and have to follow when those change.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages one language-ecosystem package per declaration via pip, npm, or gem — distinct from the OS-level "
      "`package` module. Idempotent: re-applying an unchanged declaration reports no change.";
  d.category = "Files & VCS";
  d.states = {
      {"present",
       "The package is installed. With `version` set, exactly that version must be installed; otherwise any "
       "installed version satisfies."},
      {"absent", "The package is not installed; an installed package is removed."},
  };
  d.params = {
      {"name", "string", true, "", "Package name (npm scoped names like `@types/node` are accepted)."},
      {"manager", "string", true, "", "Language toolchain: `pip`, `npm`, or `gem`. No cross-ecosystem auto-detect."},
      {"version", "string", false, "",
       "Strict-equality version pin (state `present` only). Unset means any installed version satisfies. Invalid "
       "with `absent`."},
  };
  d.examples = {
      {"Pin a Python package version", "",
       "langpkg:\n  gunicorn-pin:\n    state: present\n    name: gunicorn\n    manager: pip\n"
       "    version: \"21.2.0\"\n"},
      {"Install a global npm tool, remove a gem", "",
       "langpkg:\n  pm2:\n    state: present\n    name: pm2\n    manager: npm\n  old-bundler:\n    state: absent\n"
       "    name: bundler\n    manager: gem\n"},
  };
  d.notes = {
      "Module maturity: experimental.",
      "Installs are system-wide / global only (`pip install`, `npm install -g`, `gem install`).",
      "Version matching is strict-equality; semver ranges and constraints are out of scope.",
      "Out of scope: per-user and per-project installs, installs driven by lock files, pip's "
      "`--break-system-packages` override of PEP 668, passing further options to the manager, and further "
      "ecosystems.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(Provider p) : p_(std::move(p)) {}
  std::string Name() const override { return "langpkg"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Needs the manager itself, since the installed state is known only by asking it. Without the
  // binary there is an error and no result, even for `absent`.
  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto s = p_.Has(ctx, *p);
    if (!s.ok()) return {std::nullopt, s.error()};
    return {kit::CheckFromReasons(diffCheck(*p, *s)), {}};
  }

  // One query serves both the decision and the diff, in contrast to running Check first. A parse
  // error gives no result, while a failure inside the step gives an unsuccessful result that still
  // carries the duration.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return kit::OnePass(sw, [&]() -> Result<kit::StepOutcome> {
      ZELTRA_ASSIGN_OR_RETURN(status s, p_.Has(ctx, *p));
      if (p->state == "absent") {
        // An empty outcome stands for no change, which the reply words as already converged.
        if (!s.installed) return kit::StepOutcome{};
        // Returning before the outcome is built leaves the diff empty, so a failed removal does
        // not claim to have removed something.
        if (Error e = p_.Uninstall(ctx, *p)) return textfmt::Errorf("uninstall %s: %w", label(*p), e);
        return kit::StepOutcome{true, textfmt::Sprintf("removed %s (%s)", label(*p), orNone(s.version))};
      }
      if (s.installed && (p->version.empty() || s.version == p->version)) return kit::StepOutcome{};
      if (Error e = p_.Install(ctx, *p)) return textfmt::Errorf("install %s: %w", label(*p), e);
      // The text is put together from the earlier status and the wish; the manager is not asked
      // again. An unpinned install therefore says `<latest>` and not a number.
      return kit::StepOutcome{true, textfmt::Sprintf("%s: %s → %s", label(*p), orNone(s.version),
                                                     p->version.empty() ? "<latest>" : p->version)};
    });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  // Depends on the declaration alone, so a wrong version and a missing package get the same
  // severity.
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  Provider p_;
};

}  // namespace

// Resolves the binaries once. `pip` wins over `pip3`, which is tried only when the first is not
// found. A manager that is absent is no error until a declaration asks for it.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string path_env = kit::SearchPath(opts.path_env);
  std::string pip = kit::FindTool("pip", path_env);
  if (pip.empty()) pip = kit::FindTool("pip3", path_env);
  return std::make_unique<Module>(
      Provider(pip, kit::FindTool("npm", path_env), kit::FindTool("gem", path_env), opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::langpkg
