/*
 * Keeps the static host name equal to the declaration's name. Validate, Check and Apply all begin
 * with parsed(), which checks the name, and the last two then compare it with the trimmed content
 * of the host name file. When they differ, Apply hands the name to linuxProvider::Set, which
 * prefers hostnamectl and otherwise writes the file and runs hostname. No state is cached between
 * calls: the file is read again for each comparison, and the running kernel name is not consulted.
 */
#include "internal/statemgmt/stdlib/hostname/hostname.h"

#include <cctype>
#include <cerrno>
#include <vector>

#include "internal/statemgmt/stdlib/common/bootfile/bootfile.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::hostname {
namespace {

// Used only as text in the error message; matchesPattern applies the same rule by hand, so the two
// must change together. One first character plus up to 252 more gives the limit of 253 there.
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9][a-zA-Z0-9.-]{0,252}$";
const Error kErrNoTools = Error::New("hostname: neither hostnamectl nor hostname found on PATH");

// Empty because the name is the only setting. The shared severity parameter is still accepted, as
// the validation test shows.
const kit::AllowList& allowed() {
  static const kit::AllowList a{};
  return a;
}

struct params {
  std::string hostname;
};

bool matchesPattern(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char can have for
  // bytes above 127.
  if (!std::isalnum(static_cast<unsigned char>(n[0]))) return false;
  for (unsigned char c : n) {
    if (!(std::isalnum(c) || c == '.' || c == '-')) return false;
  }
  return true;
}

Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p{d->name};
  if (!matchesPattern(p.hostname)) return textfmt::Errorf("invalid hostname %q (must match %s)", p.hostname, kNamePattern);
  // The pattern lets some bad dots through, so each label is checked as well. "a..b" splits into
  // "a", "" and "b" and fails on the empty one, as does the end of "a.b.". A leading dot never
  // gets here, because the first character must be a letter or digit.
  for (std::string_view label : kit::Split(p.hostname, ".")) {
    if (label.size() > 63) return textfmt::Errorf("invalid hostname %q: label %q exceeds 63 chars", p.hostname, label);
    if (label.empty()) {
      return textfmt::Errorf("invalid hostname %q: empty label (consecutive or trailing dot)", p.hostname);
    }
  }
  return p;
}

class linuxProvider {
 public:
  linuxProvider(HostPaths paths, std::optional<std::string> path_env, process::Runner* runner)
      : paths_(std::move(paths)), path_env_(std::move(path_env)), exec_(runner) {}

  // set tells a missing file from one that is empty or blank: the latter gives set = true with an
  // empty name, and check() words the two differently.
  struct current {
    std::string name;
    bool set = false;
  };

  Result<current> Current() const {
    const std::string& path = paths_.hostname;
    auto r = common::bootfile::ReadAll(path, 1u << 20);
    // Only a file that does not exist means "no name set". Any other failure, such as a directory
    // in its place, is an error, so an unreadable name is not taken for a missing one.
    if (r.open_err == ENOENT) return current{};
    if (r.err() != 0) return textfmt::Errorf("read %s: %w", path, Error::New(fsutil::ErrnoText(r.err())));
    return current{std::string(kit::TrimSpace(r.data)), true};
  }

  Error Set(const context::Context& ctx, const std::string& name) const {
    std::string ctl = find("hostnamectl");
    // hostnamectl's outcome is final. If it fails, the error goes back to the caller and the file
    // is not written by hand.
    if (!ctl.empty()) return exec_.RunErr(ctx, ctl, {"set-hostname", name});
    // The file comes before the tool lookup, so when hostname is missing or fails, the static name
    // is already the new one and the error tells of the running name only.
    ZELTRA_TRY(common::bootfile::Write(paths_.hostname, name + "\n"));
    std::string bin = find("hostname");
    if (bin.empty()) return kErrNoTools;
    return exec_.RunErr(ctx, bin, {name});
  }

 private:
  std::string find(std::string_view tool) const {
    return kit::FindTool(tool, kit::SearchPath(path_env_));
  }
  HostPaths paths_;
  std::optional<std::string> path_env_;
  kit::Exec exec_;
};

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.category = "System & core";
  d.summary =
      "Manages the system static hostname. The declaration name IS the desired hostname. Idempotent: re-applying when "
      "the static hostname already matches reports no change.";
  d.states = {{"present", "The system static hostname equals the declaration name."}};
  d.params = {{"severity", "string", false, "",
               "Overrides the reported drift severity (defaults to `medium` for this module)."}};
  d.examples = {
      {"Set a short hostname", "", "hostname:\n  web01:\n    state: present\n"},
      {"Set a fully-qualified hostname", "The declaration name carries the desired value, including any FQDN.",
       "hostname:\n  web01.prod.example.com:\n    state: present\n"},
  };
  d.notes = {
      "The declaration name is the desired hostname; there are no parameters beyond `severity`.",
      "On Linux `hostnamectl set-hostname` is used when present (it deals with the system bus and the security "
      "policy); otherwise the module writes `/etc/hostname` and runs `hostname`.",
      "Out of scope: the pretty host name (`/etc/machine-info`), a transient-only mode, repairing a running name "
      "that differs from the static one, and other operating systems.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<linuxProvider> p) : p_(std::move(p)) {}

  std::string Name() const override { return "hostname"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    return check(*p);
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    // The comparison is made first, and the lambda holds the change, so Set is reached only
    // through CheckThenAct when there is drift to act on.
    return kit::CheckThenAct(sw, check(*p), [&]() -> Error { return p_->Set(ctx, p->hostname); });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  // Reads neither argument, so null pointers are fine here.
  statemgmt::DriftSeverity DriftSeverity(const Declaration*, const ModuleCheckResult*) const override {
    return statemgmt::DriftSeverity::Medium;
  }

 private:
  CheckReply check(const params& p) const {
    auto cur = p_->Current();
    if (!cur.ok()) return {std::nullopt, cur.error()};
    if (!cur->set) return {kit::CheckFromReasons({textfmt::Sprintf("no static hostname set; want %q", p.hostname)}), {}};
    // The comparison is exact and includes case: "WEB01" in the file is drift from "web01".
    if (cur->name == p.hostname) return {kit::CheckFromReasons({}), {}};
    return {kit::CheckFromReasons({textfmt::Sprintf("hostname %q → %q", cur->name, p.hostname)}), {}};
  }

  std::unique_ptr<linuxProvider> p_;
};

}  // namespace

std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  return std::make_unique<Module>(std::make_unique<linuxProvider>(opts.paths, opts.path_env, opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::hostname
