/*
 * Brings the host's time zone to the one a declaration names. Validate, Check and Apply each parse
 * the declaration afresh; check() then compares the wanted zone with the one linuxProvider reads
 * back from the localtime link, and Apply passes Set to kit::CheckThenAct as the action. Set
 * leaves the change to timedatectl when the search path has it, and otherwise replaces the link
 * and then the zone-name file. Nothing is cached between calls: the link is the record of the
 * current zone.
 */
#include "internal/statemgmt/stdlib/timezone/timezone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::timezone {
namespace {

// Quoted in the error text only; parsed() tests the characters with its own loop, so the two must
// change together.
constexpr std::string_view kZonePattern = "^[A-Za-z0-9_/+-]+$";
const Error kErrZoneNotFound = Error::New("timezone: zone not found in /usr/share/zoneinfo");

const kit::AllowList& allowed() {
  static const kit::AllowList a{};
  return a;
}

struct params {
  std::string zone;
};

Result<params> parsed(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p{d->name};
  bool ok = !p.zone.empty();
  // No dot is accepted, so a name such as `../etc/passwd` fails here and cannot climb out of the
  // database when Set joins it to the path. The unsigned type matters: std::isalnum is undefined
  // for the negative values a plain char can hold.
  for (unsigned char c : p.zone) ok = ok && (std::isalnum(c) || c == '_' || c == '/' || c == '+' || c == '-');
  if (!ok) return textfmt::Errorf("invalid timezone %q (must match %s)", p.zone, kZonePattern);
  if (p.zone.front() == '/' || p.zone.back() == '/') {
    return textfmt::Errorf("invalid timezone %q: leading/trailing slash not allowed", p.zone);
  }
  return p;
}

class linuxProvider {
 public:
  linuxProvider(HostPaths paths, std::optional<std::string> path_env, process::Runner* runner)
      : paths_(std::move(paths)), path_env_(std::move(path_env)), exec_(runner) {}

  // The zone the link points into, if it points into the zone database.
  std::optional<std::string> Current() const {
    char buf[4096];
    // readlink adds no terminator and cuts a long target without an error, so a result that fills
    // the buffer counts as unreadable. A missing link or a regular file gives -1 and also ends as
    // nullopt.
    ssize_t n = ::readlink(paths_.localtime.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty()) return std::nullopt;
    // A relative target counts from the link's directory: with the default paths,
    // `../usr/share/zoneinfo/Europe/Berlin` becomes `/etc/../usr/share/zoneinfo/Europe/Berlin`, is
    // cleaned to `/usr/share/zoneinfo/Europe/Berlin`, and loses the 20-character prefix to leave
    // `Europe/Berlin`.
    if (target[0] != '/') target = pathutil::Dir(paths_.localtime) + "/" + target;
    target = pathutil::Clean(target);
    // The added slash keeps a sibling such as `zoneinfo-extra` from passing as the database.
    std::string prefix = pathutil::Clean(paths_.zoneinfo) + "/";
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return target.substr(prefix.size());
  }

  Error Set(const context::Context& ctx, const std::string& zone) const {
    std::string zone_file = paths_.zoneinfo + "/" + zone;
    struct stat st {};
    // Runs ahead of both branches, so a missing zone gives the same error with or without
    // timedatectl. ENOTDIR covers a name like `UTC/x`, whose parent is a regular file.
    if (::stat(zone_file.c_str(), &st) != 0) {
      int e = errno;
      if (e == ENOENT || e == ENOTDIR) return textfmt::Errorf("%w: %s", kErrZoneNotFound, zone);
      return textfmt::Errorf("stat %s: %w", zone_file, fsutil::NewPathError("stat", zone_file, e));
    }
    std::string ctl = kit::FindTool("timedatectl", kit::SearchPath(path_env_));
    if (!ctl.empty()) return exec_.RunErr(ctx, ctl, {"set-timezone", zone});
    // A link to a directory of the database would leave the host without a
    // usable zone.
    if (S_ISDIR(st.st_mode)) return textfmt::Errorf("%w: %s", kErrZoneNotFound, zone);
    // The link goes first; if that fails, the zone-name file is not touched.
    ZELTRA_TRY(symlinkAtomic(zone_file, paths_.localtime));
    // Replaced whole through a flushed temporary sibling: a crash or a full
    // disk must not leave the zone name empty or cut short.
    fsutil::AtomicOptions o;
    o.temp_suffix = std::string(kit::kTempSuffix);
    o.fsync = true;
    if (Error err = fsutil::WriteFileAtomic(paths_.timezone, zone + "\n", 0644, o)) {
      const auto* f = err.As<fsutil::AtomicWriteError>();
      return textfmt::Errorf("write %s: %w", paths_.timezone, f ? f->cause : err);
    }
    return {};
  }

 private:
  // Builds the link under a temporary name in the same directory and renames it over the old
  // entry, so a reader finds either the old one or the new one and no gap between. A regular file
  // at that path is replaced as well.
  static Error symlinkAtomic(const std::string& target, const std::string& link) {
    // symlink fails with EEXIST on an existing name, so a leftover from an interrupted run has to
    // go first.
    std::string tmp = link + std::string(kit::kTempSuffix);
    (void)::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
      return textfmt::Errorf("symlink tmp: %w", fsutil::NewLinkError("symlink", target, tmp, errno));
    }
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
      // Saved before unlink, which may overwrite errno.
      int e = errno;
      (void)::unlink(tmp.c_str());
      return textfmt::Errorf("rename %s: %w", link, fsutil::NewLinkError("rename", tmp, link, e));
    }
    return {};
  }

  HostPaths paths_;
  std::optional<std::string> path_env_;
  kit::Exec exec_;
};

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.category = "System config";
  d.summary =
      "Manages the system timezone. The declaration name is the desired IANA zone (e.g. `America/New_York`, `UTC`, "
      "`Etc/GMT+5`); it takes no module parameters. Idempotent: re-applying an already-set zone reports no change.";
  d.states = {{"present",
               "The system timezone is set to the declared zone (`/etc/localtime` symlinks into the zoneinfo tree)."}};
  d.examples = {
      {"Set the system timezone to UTC", "", "timezone:\n  UTC:\n    state: present\n"},
      {"Set a region/city zone", "The declaration name carries the IANA zone name.",
       "timezone:\n  America/New_York:\n    state: present\n"},
      {"Order after a package install", "The `require` requisite applies the zone after tzdata is present.",
       "timezone:\n  Europe/London:\n    state: present\n    require:\n      - package: tzdata\n"},
  };
  // Adjacent literals join into one entry, so only the commas separate the notes; the Complete
  // test pins their number.
  d.notes = {
      "Linux only.",
      "`timedatectl set-timezone` is used when present (it checks the zone, updates the link and the running offset); "
      "otherwise the module links `/etc/localtime` to the zone file and writes `/etc/timezone`, which Alpine and "
      "Debian without systemd expect.",
      "The zone must exist under `/usr/share/zoneinfo` on the target host; a missing zone fails at apply time.",
      "The module takes no parameters beyond the reserved `severity`; the zone is the declaration's name.",
      "Out of scope: coupling with time synchronisation (`timedatectl set-ntp`), copying the zone file instead of "
      "linking it, and macOS.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(std::unique_ptr<linuxProvider> p) : p_(std::move(p)) {}

  std::string Name() const override { return "timezone"; }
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
    // check() runs before CheckThenAct is entered, so its diff describes the host as it was before
    // Set.
    return kit::CheckThenAct(sw, check(*p), [&]() -> Error { return p_->Set(ctx, p->zone); });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  statemgmt::DriftSeverity DriftSeverity(const Declaration*, const ModuleCheckResult*) const override {
    return statemgmt::DriftSeverity::Medium;
  }

 private:
  // An empty reason list means converged. Only the link is consulted, so a zone missing from the
  // database shows up here as a plain difference and fails later, in Set.
  CheckReply check(const params& p) const {
    auto cur = p_->Current();
    if (!cur) {
      return {kit::CheckFromReasons({textfmt::Sprintf("/etc/localtime not a zoneinfo symlink; want %q", p.zone)}), {}};
    }
    if (*cur == p.zone) return {kit::CheckFromReasons({}), {}};
    return {kit::CheckFromReasons({textfmt::Sprintf("timezone %q → %q", *cur, p.zone)}), {}};
  }

  std::unique_ptr<linuxProvider> p_;
};

}  // namespace

std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  return std::make_unique<Module>(std::make_unique<linuxProvider>(opts.paths, opts.path_env, opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::timezone
