/*
 * Brings one of three things to its declared state: the text of a login banner file, a pending
 * reboot, or the LANG setting. A declaration is first decoded into a params struct whose op
 * selects the branch, then its values are checked for that op; Check and Apply both pass this gate
 * before they touch the host. Provider does the reading, writing and running of tools, with paths
 * and tool locations fixed when the module is made. Check compares and reports, while Apply reads
 * the host again and acts only on a difference. No host state is remembered between calls.
 */
#include "internal/statemgmt/stdlib/system/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/regex/regex.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::system {
namespace {

constexpr std::string_view kDefaultMarker = "/var/run/reboot-required";
constexpr int64_t kMaxDelay = 60;

// None is just the start value: parseParams either sets one of the other three or fails.
enum class Op { None = 0, Banner = 1, Reboot = 2, Locale = 3 };

const kit::AllowList& allowed() {
  static const kit::AllowList a{"banner", "content", "reboot", "when_file", "delay", "locale"};
  return a;
}

// "en_US.UTF-8", "de_DE@euro" and "POSIX" match; "en_us" does not, since the territory must be
// upper case. The pattern leaves no room for blanks, quotes, "#" or line feeds, so an accepted
// locale fits on one LANG= line and ParseLangValue reads it back unchanged. Keep that in mind
// before widening it.
const regex::Regex& localeRe() {
  static const regex::Regex r =
      regex::Regex::MustCompile(R"(^(C|POSIX|[a-z]{2,3}(_[A-Z]{2})?(\.[A-Za-z0-9-]+)?(@[a-z]+)?)$)");
  return r;
}

// The decoded declaration. Fields outside the chosen op keep their initial values, and the ones
// given to when_file and delay are the defaults that apply when the parameter is left out.
struct params {
  std::string label, state;
  Op op = Op::None;
  std::string banner_name, banner_content;
  std::string when_file{kDefaultMarker};
  int64_t delay = 1;
  std::string locale;
};

bool has(const value::Map& m, std::string_view k) { return m.find(k) != m.end(); }

// Decides which op is meant and which parameters may go together; whether the values themselves
// are acceptable is left to validate. DriftSeverity depends on this split, as it needs the op but
// not valid values.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(allowed().Check(d->params));
  params p;
  p.label = d->name;
  p.state = d->state;
  const auto& m = d->params;
  // Counts presence, not values: banner with locale gives 2 and is refused, and "reboot: false"
  // still counts as 1 and gets its own message further down.
  int count = has(m, "banner") + has(m, "reboot") + has(m, "locale");
  if (count != 1) return textfmt::Errorf("exactly one of banner / reboot / locale must be set (got %d)", count);
  if (has(m, "banner")) {
    ZELTRA_TRY(kit::ReadString(m, "banner", &p.banner_name));
    p.op = Op::Banner;
    // The name is trimmed so that blanks around it do no harm. The content below is not, because
    // it is compared with the file byte for byte.
    p.banner_name = std::string(kit::TrimSpace(p.banner_name));
    // Required for state absent as well, although the text is then ignored in favour of an empty
    // one.
    if (!has(m, "content")) return Error::New("banner requires content (use \"\" for an empty file)");
    ZELTRA_TRY(kit::ReadString(m, "content", &p.banner_content));
    if (has(m, "when_file") || has(m, "delay")) return Error::New("when_file / delay are only valid with reboot");
  } else if (has(m, "reboot")) {
    bool reboot = false;
    ZELTRA_TRY(kit::ReadBool(m, "reboot", &reboot));
    if (!reboot) return Error::New("reboot: must be true (false has no meaning; omit the param to skip this op)");
    p.op = Op::Reboot;
    if (has(m, "content")) return Error::New("content is only valid with banner");
    if (has(m, "when_file")) {
      ZELTRA_TRY(kit::ReadString(m, "when_file", &p.when_file));
      p.when_file = std::string(kit::TrimSpace(p.when_file));
    }
    if (has(m, "delay")) {
      auto v = kit::CoerceInt(m.find("delay")->second, kit::IntForm::TrimmedText);
      if (!v.ok()) return errors::Wrap(v.error(), "delay");
      p.delay = *v;
    }
  } else {
    // With a count of exactly 1 and neither of the other two present, locale must be set here.
    ZELTRA_TRY(kit::ReadString(m, "locale", &p.locale));
    p.op = Op::Locale;
    p.locale = std::string(kit::TrimSpace(p.locale));
    if (has(m, "content") || has(m, "when_file") || has(m, "delay")) {
      return Error::New("locale takes no auxiliary params (content/when_file/delay are for banner/reboot)");
    }
  }
  return p;
}

// Expects the output of parseParams. The state is checked against the module's whole list first;
// reboot and locale then narrow it to present, so "absent" gets a message that names the op.
Error validate(const params& p) {
  if (p.state != "present" && p.state != "absent") return textfmt::Errorf("invalid state %q", p.state);
  switch (p.op) {
    case Op::Banner:
      // bannerPath maps any name other than motd and issue to the issue_net file, so an unknown
      // name has to be stopped here. A new banner needs a change in both places.
      if (p.banner_name != "motd" && p.banner_name != "issue" && p.banner_name != "issue_net") {
        return textfmt::Errorf("banner: must be one of motd, issue, issue_net; got %q", p.banner_name);
      }
      return {};
    case Op::Reboot:
      if (p.state != "present") {
        return textfmt::Errorf(
            "reboot supports state=present only (got %q) — to cancel a scheduled reboot use `shutdown -c` directly",
            p.state);
      }
      if (p.when_file.empty()) return Error::New("when_file: must be a non-empty absolute path");
      if (p.when_file[0] != '/') return textfmt::Errorf("when_file: %q must be an absolute path", p.when_file);
      // Both ends are allowed: 0 and 60 pass, -1 and 61 fail. ScheduleReboot turns 0 into "now".
      if (p.delay < 0 || p.delay > kMaxDelay) {
        return textfmt::Errorf("delay: must be between 0 and %d (minutes); got %d", kMaxDelay, p.delay);
      }
      return {};
    case Op::Locale:
      if (p.state != "present") return textfmt::Errorf("locale supports state=present only (got %q)", p.state);
      if (!localeRe().FullMatch(p.locale)) {
        return textfmt::Errorf("locale: %q is not a valid POSIX locale identifier", p.locale);
      }
      return {};
    case Op::None:
      break;
  }
  return {};
}

// The shared gate of Validate, Check and Apply, which therefore refuse the same declarations with
// the same error.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> readOptional(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file, or a missing directory on the way to it, counts as absent. If a
    // permission error did too, callers would take the file for empty and go on to overwrite it.
    if (errno == ENOENT) return std::optional<std::string>();
    return textfmt::Errorf("read %s: %w", path, fsutil::NewPathError("open", path, errno));
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any data was read; nothing is lost, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return textfmt::Errorf("read %s: %w", path, fsutil::NewPathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Lets a rewrite keep the permissions the file already has: a file with 0600 stays 0600. Only the
// nine permission bits are carried over, and a file that cannot be examined gets 0644.
mode_t modeOr644(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0644;
  return st.st_mode & 0777;
}

// An empty tool path means the tool was not found, and each op treats that differently: without a
// probe the marker alone decides, without localectl that step is skipped, and without shutdown
// scheduling fails. The runner is held as a plain pointer and never freed here, so a caller that
// passes one must keep it alive as long as the module.
class Provider {
 public:
  Provider(HostPaths paths, std::string shutdown, std::string localectl, std::string probe,
           std::vector<std::string> probe_args, process::Runner* r)
      : paths_(std::move(paths)),
        shutdown_(std::move(shutdown)),
        localectl_(std::move(localectl)),
        probe_(std::move(probe)),
        probe_args_(std::move(probe_args)),
        exec_(r),
        runner_(r) {}

  // The marker file is asked first, and if it exists the probe does not run. A marker that cannot
  // be examined for a reason other than being missing is an error, not a "no".
  Result<bool> IsRebootNeeded(const context::Context& ctx, const std::string& marker) const {
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return textfmt::Errorf("stat %s: %w", marker, fsutil::NewPathError("stat", marker, errno));
    if (probe_.empty()) return false;
    process::Command c;
    c.path = probe_;
    c.args = probe_args_;
    std::string joined;
    for (size_t i = 0; i < probe_args_.size(); ++i) joined += (i ? " " : "") + probe_args_[i];
    // Uses the runner directly because the exit code is the answer here: 0 means no reboot is
    // needed, 1 means one is, and anything else is reported as an error. With a null runner the
    // default one is used.
    auto o = (runner_ ? *runner_ : process::DefaultRunner()).Run(ctx, c);
    if (!o.ok()) return textfmt::Errorf("%s %s: %w", probe_, joined, o.error());
    if (o->exit_code == 0) return false;
    if (o->exit_code == 1) return true;
    return textfmt::Errorf("%s %s: unexpected exit %d", probe_, joined, o->exit_code);
  }

  // A missing file reads as empty text. State absent, or an empty content, is therefore already
  // met when the file does not exist, and none is created.
  Result<std::string> ReadBanner(const std::string& name) const {
    ZELTRA_ASSIGN_OR_RETURN(auto text, readOptional(bannerPath(name)));
    return text.value_or("");
  }

  Error WriteBanner(const std::string& name, const std::string& content) const {
    const std::string& path = bannerPath(name);
    if (Error e = kit::WriteFileTemp(path, content, modeOr644(path))) return textfmt::Errorf("write %s: %w", name, e);
    return {};
  }

  Result<std::string> ReadLocale() const {
    ZELTRA_ASSIGN_OR_RETURN(auto text, readOptional(paths_.locale_conf));
    return text ? ParseLangValue(*text) : std::string();
  }

  // The file is rewritten first and carries the other settings along; localectl, where present, is
  // then told the same value. Hosts without localectl still get the new file.
  Error WriteLocale(const context::Context& ctx, const std::string& locale) const {
    // A failure in any step leaves the lambda rather than the method, so all of them pick up the
    // one prefix added below. ScheduleReboot is built the same way.
    auto write = [&]() -> Error {
      ZELTRA_ASSIGN_OR_RETURN(auto text, readOptional(paths_.locale_conf));
      mode_t mode = modeOr644(paths_.locale_conf);
      ZELTRA_TRY(kit::WriteFileTemp(paths_.locale_conf, RewriteLangValue(text.value_or(""), locale), mode));
      if (!localectl_.empty()) {
        if (Error e = exec_.Run(ctx, localectl_, {"set-locale", "LANG=" + locale}).error()) {
          return errors::Wrap(e, "localectl");
        }
      }
      return {};
    };
    if (Error e = write()) return errors::Wrap(e, "write locale");
    return {};
  }

  // The delay is in minutes: 0 runs "shutdown -r now" and 5 runs "shutdown -r +5". A missing
  // shutdown program comes to light only here, so Check still works without it.
  Error ScheduleReboot(const context::Context& ctx, int64_t delay) const {
    auto schedule = [&]() -> Error {
      if (shutdown_.empty()) return Error::New("system: the shutdown binary was not found on PATH");
      std::vector<std::string> args{"-r", delay == 0 ? std::string("now") : "+" + std::to_string(delay)};
      return exec_.Run(ctx, shutdown_, args).error();
    };
    if (Error e = schedule()) return errors::Wrap(e, "schedule reboot");
    return {};
  }

 private:
  // Returns a reference to a member, valid as long as this Provider lives. The last line serves
  // issue_net and relies on validate having refused other names.
  const std::string& bannerPath(const std::string& name) const {
    if (name == "motd") return paths_.motd;
    if (name == "issue") return paths_.issue;
    return paths_.issue_net;
  }

  HostPaths paths_;
  std::string shutdown_, localectl_, probe_;
  std::vector<std::string> probe_args_;
  kit::Exec exec_;
  process::Runner* runner_;
};

std::string bytesReason(const std::string& name, size_t cur, size_t want) {
  return textfmt::Sprintf("%s: %d → %d bytes", name, cur, want);
}
// An empty current value is shown as a word, as in "locale: <unset> → en_US.UTF-8".
std::string localeReason(const std::string& cur, const std::string& want) {
  return textfmt::Sprintf("locale: %s → %s", cur.empty() ? "<unset>" : cur, want);
}
std::string rebootComment(int64_t delay) {
  if (delay == 0) return "reboot scheduled now — the agent may not deliver this result before kernel kill";
  if (delay == 1) return "reboot scheduled in 1 minute";
  return textfmt::Sprintf("reboot scheduled in %d minutes", delay);
}

ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages system-level settings that don't fit the other stdlib modules — login banners (`/etc/motd`, "
      "`/etc/issue`, `/etc/issue.net`), marker-gated reboots, and the system locale. Each declaration performs "
      "exactly one operation, selected by which param is set. Idempotent: re-applying a converged declaration "
      "reports no change.";
  d.category = "System & core";
  d.states = {
      {"present",
       "The banner has the declared `content`, the locale equals `locale`, or (for `reboot`) a reboot is scheduled "
       "when the marker indicates one is needed."},
      {"absent", "The banner file is emptied. Valid for the `banner` op only — `reboot` and `locale` reject `absent`."},
  };
  // The defaults and the delay range are written out as text here, so they must be changed
  // together with kDefaultMarker, kMaxDelay and the initial values in params.
  d.params = {
      {"banner", "string", false, "", "Banner to manage: `motd`, `issue`, or `issue_net`. Selects the banner op."},
      {"content", "string", true, "",
       "Banner contents (required with `banner`; use `\"\"` for an empty file). Banner op only."},
      {"reboot", "bool", false, "",
       "Set `true` to select the reboot op (schedules a reboot only when the marker indicates one is needed). "
       "`false` is rejected."},
      {"when_file", "string", false, "/var/run/reboot-required",
       "Reboot marker file checked before scheduling. Reboot op only."},
      {"delay", "int", false, "1", "Minutes before the scheduled reboot (0–60; `0` reboots now). Reboot op only."},
      {"locale", "string", false, "", "POSIX locale identifier (e.g. `en_US.UTF-8`). Selects the locale op."},
  };
  d.examples = {
      {"Set the login banner", "",
       "system:\n  login-motd:\n    state: present\n    banner: motd\n    content: |\n"
       "      Authorized use only.\n      All activity is logged.\n"},
      {"Reboot when a kernel update flags one", "Schedules a reboot only when the marker file is present; otherwise no-op.",
       "system:\n  apply-pending-reboot:\n    state: present\n    reboot: true\n    delay: 5\n"
       "    when_file: /var/run/reboot-required\n"},
      {"Set the system locale", "", "system:\n  system-locale:\n    state: present\n    locale: en_US.UTF-8\n"},
  };
  d.notes = {
      "The behaviour does not depend on the distribution.",
      "Exactly one of `banner` / `reboot` / `locale` must be set per declaration.",
      "The reboot is gated by the `when_file` marker first, then by the host's reboot-hint tool "
      "(`needs-restarting -r`); hosts with neither rely on the marker alone.",
      "`reboot` and `locale` support `state: present` only; `absent` applies to `banner` (empties the file).",
      "Out of scope: tolerance of the disconnect during a reboot, reboot-hint detection on Arch, Debian's second "
      "locale file `/etc/default/locale`, per-`LC_*` overrides, and `absent` for reboot and locale.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(Provider p) : p_(std::move(p)) {}
  std::string Name() const override { return "system"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    switch (p->op) {
      case Op::Banner: {
        auto cur = p_.ReadBanner(p->banner_name);
        if (!cur.ok()) return {std::nullopt, cur.error()};
        // State absent means an emptied file, not a deleted one, so both states come down to
        // comparing with a wanted text.
        const std::string want = p->state == "present" ? p->banner_content : "";
        if (*cur == want) return {ModuleCheckResult{true, ""}, {}};
        // The difference gives sizes rather than the text, so two different banners of equal
        // length show up as, say, "motd: 5 → 5 bytes".
        return {ModuleCheckResult{false, bytesReason(p->banner_name, cur->size(), want.size())}, {}};
      }
      case Op::Reboot: {
        auto need = p_.IsRebootNeeded(ctx, p->when_file);
        if (!need.ok()) return {std::nullopt, need.error()};
        if (!*need) return {ModuleCheckResult{true, ""}, {}};
        return {ModuleCheckResult{false, textfmt::Sprintf("reboot required (marker %s present)", p->when_file)}, {}};
      }
      // Serves the locale op, the only one left after a successful decode.
      default: {
        auto cur = p_.ReadLocale();
        if (!cur.ok()) return {std::nullopt, cur.error()};
        // Compared as plain text: "en_US.utf8" in the file and "en_US.UTF-8" in the declaration
        // count as different.
        if (*cur == p->locale) return {ModuleCheckResult{true, ""}, {}};
        return {ModuleCheckResult{false, localeReason(*cur, p->locale)}, {}};
      }
    }
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    std::string comment(kit::kCommentApplied);
    if (p->op == Op::Reboot) comment = rebootComment(p->delay);
    return kit::OnePass(
        sw,
        [&]() -> Result<kit::StepOutcome> {
          // Each branch reads the host itself instead of trusting an earlier Check, and returns an
          // empty outcome when there is nothing to do. That makes a repeated Apply of a banner or
          // locale harmless.
          switch (p->op) {
            case Op::Banner: {
              ZELTRA_ASSIGN_OR_RETURN(std::string cur, p_.ReadBanner(p->banner_name));
              const std::string want = p->state == "present" ? p->banner_content : "";
              if (cur == want) return kit::StepOutcome{};
              ZELTRA_TRY(p_.WriteBanner(p->banner_name, want));
              return kit::StepOutcome{true, bytesReason(p->banner_name, cur.size(), want.size())};
            }
            case Op::Reboot: {
              ZELTRA_ASSIGN_OR_RETURN(bool need, p_.IsRebootNeeded(ctx, p->when_file));
              if (!need) return kit::StepOutcome{};
              ZELTRA_TRY(p_.ScheduleReboot(ctx, p->delay));
              return kit::StepOutcome{true, textfmt::Sprintf("scheduled reboot (marker %s)", p->when_file)};
            }
            default: {
              ZELTRA_ASSIGN_OR_RETURN(std::string cur, p_.ReadLocale());
              if (cur == p->locale) return kit::StepOutcome{};
              ZELTRA_TRY(p_.WriteLocale(ctx, p->locale));
              return kit::StepOutcome{true, localeReason(cur, p->locale)};
            }
          }
        },
        comment);
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }
  ModuleDoc Doc() const override { return makeDoc(); }
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    // Decodes without validating, so a reboot with a delay of 61 is still rated High. Medium is
    // for declarations whose op cannot be determined.
    auto p = parseParams(d);
    if (!p.ok()) return statemgmt::DriftSeverity::Medium;
    return p->op == Op::Reboot ? statemgmt::DriftSeverity::High : statemgmt::DriftSeverity::Low;
  }

 private:
  Provider p_;
};

}  // namespace

// The first LANG= line decides, even if its value is empty; later ones are not looked at.
// Commented lines are skipped.
std::string ParseLangValue(std::string_view text) {
  for (const auto& raw : kit::ContentLines(text)) {
    std::string_view line = kit::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    // The "=" is part of the comparison, so LANGUAGE= does not pass for LANG=.
    if (line.substr(0, 5) != "LANG=") continue;
    std::string_view v = line.substr(5);
    // The order matters. For `"en_US.UTF-8" # note` the comment is cut, then the blank before it,
    // and only then is the closing quote at the end where it can be stripped.
    v = kit::TrimSpace(v.substr(0, v.find('#')));
    v = kit::Trim(v, "\"");
    return std::string(v);
  }
  return "";
}

// Replaces the first LANG= line, the one ParseLangValue reads, so the next Check sees the new
// value. With locale fr_FR, "LC_TIME=C\n\n  LANG=de_DE\nX=1\n" is tried at s=0 without a match,
// then at s=10, where skipping the blank line and indentation leads to e=13. The text before 10
// and from the line feed at 23 is kept, which gives "LC_TIME=C\nLANG=fr_FR\nX=1\n".
std::string RewriteLangValue(std::string_view text, std::string_view locale) {
  const std::string line = "LANG=" + std::string(locale);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // The leftmost line start from which white space (line feeds included)
  // leads to "LANG=": the match then runs to the end of that LANG= line.
  for (size_t s = 0; s <= text.size(); s = text.find('\n', s) == std::string_view::npos
                                               ? text.size() + 1
                                               : text.find('\n', s) + 1) {
    // After a final line feed s equals the text's size; the substr below then yields an empty
    // string, and the next step moves s past the size and ends the loop.
    size_t e = s;
    while (e < text.size() && space(text[e])) ++e;
    if (text.substr(e, 5) != "LANG=") continue;
    // Searches from e, not s, because line feeds may lie between the two. The kept tail begins
    // with the line feed found, so none is added, and a comment after the old value goes with it.
    size_t end = text.find('\n', e);
    if (end == std::string_view::npos) end = text.size();
    return std::string(text.substr(0, s)) + line + std::string(text.substr(end));
  }
  // Handled apart because back() must not be called on an empty string.
  if (text.empty()) return line + "\n";
  std::string out(text);
  if (out.back() != '\n') out += '\n';
  return out + line + "\n";
}

// Looks the tools up once, so one installed later is not noticed by this module. A standalone
// needs-restarting is preferred and run with "-r"; otherwise dnf runs it as a subcommand. If
// neither is found the probe path stays empty and its arguments go unused.
std::unique_ptr<kit::BuiltinModule> NewWithOptions(const Options& opts) {
  std::string path_env = kit::SearchPath(opts.path_env);
  std::string probe = kit::FindTool("needs-restarting", path_env);
  std::vector<std::string> probe_args{"-r"};
  if (probe.empty()) {
    probe = kit::FindTool("dnf", path_env);
    probe_args = {"needs-restarting", "-r"};
  }
  return std::make_unique<Module>(Provider(opts.paths, kit::FindTool("shutdown", path_env),
                                           kit::FindTool("localectl", path_env), probe, probe_args, opts.runner));
}

std::unique_ptr<statemgmt::Module> New() { return NewWithOptions(Options{}); }

}  // namespace zeltra::statemgmt::stdlib::system
