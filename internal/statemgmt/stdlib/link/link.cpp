/*
 * Brings a filesystem path to a declared state: a symbolic link, a hard link, or nothing at all. A
 * declaration passes through parseParams and validate into a params value, inspect records what is
 * at the path now, and checkLink compares the two and words the difference. Apply runs that same
 * check first and hands its result to the kit together with a closure over applyLink, which
 * inspects the path again and then unlinks and links as needed. The module keeps no state between
 * calls, so each call parses the declaration and reads the filesystem afresh.
 */
#include "internal/statemgmt/stdlib/link/link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::link {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

// Allocated once and never deleted, so the reference stays valid even while other static objects
// are being destroyed at exit.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"target", "kind", "force"};
  return *a;
}

// The defaults stand for parameters that were left out. validate leans on this for kind: under
// absent, a value other than "symlink" must have been written in the declaration.
struct params {
  std::string path;
  std::string state;
  std::string target;
  std::string kind = "symlink";
  bool force = false;
};

enum class pathKind { Missing = 0, Symlink = 1, Regular = 2, Directory = 3, NonRegular = 4 };

std::string KindText(pathKind k) {
  switch (k) {
    case pathKind::Missing: return "missing";
    case pathKind::Symlink: return "symlink";
    case pathKind::Regular: return "regular file";
    case pathKind::Directory: return "directory";
    default: return "non-regular file";
  }
}

// symlink_target is filled in just for pathKind::Symlink and stays empty for the other kinds, so
// test kind before comparing it.
struct linkInfo {
  pathKind kind = pathKind::Missing;
  std::string symlink_target;
};

// Checks parameter names and types here and leaves the values to validate. An unknown key fails
// before a parameter is read.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.path = d->name;
  p.state = d->state;
  const auto& m = d->params;
  ZELTRA_TRY(kit::ReadString(m, "target", &p.target));
  // Read by hand so that a wrong type is answered with the two accepted words. An empty string is
  // kept as written and does not fall back to "symlink", so validate can still reject it.
  if (auto it = m.find("kind"); it != m.end()) {
    if (!it->second.is_string()) {
      return Errorf("kind: expected %q or %q, got %s", "symlink", "hard", textfmt::TypeName(it->second));
    }
    p.kind = it->second.as_string();
  }
  ZELTRA_TRY(kit::ReadBool(m, "force", &p.force));
  return p;
}

Error validate(const params& p) {
  // The system calls below take c_str(), which ends at the first NUL: a path of "a", NUL, "b"
  // would act on "a" instead.
  if (p.path.find('\0') != std::string::npos) return Error::New("path must not contain NUL bytes");
  if (p.target.find('\0') != std::string::npos) return Error::New("target must not contain NUL bytes");
  if (p.state == "absent") {
    // Collects the offending names so that one error lists them together, target before kind. An
    // empty target counts as not given, and force is not looked at, so absent with force passes.
    std::vector<std::string> set;
    if (!p.target.empty()) set.emplace_back("target");
    if (p.kind != "symlink") set.emplace_back("kind");
    if (!set.empty()) return Errorf("state=absent cannot carry attribute params: %v", set);
    return {};
  }
  if (p.state == "present") {
    if (p.target.empty()) return Error::New("state=present requires target");
    // The comparison is case-sensitive, so "Hard" is refused. applyLink depends on this check,
    // because it treats any kind other than "hard" as a symlink.
    if (p.kind != "symlink" && p.kind != "hard") return Errorf("kind: must be %q or %q, got %q", "symlink", "hard", p.kind);
    return {};
  }
  return Errorf("invalid state %q", p.state);
}

Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// Returns the exact text of a symlink. The hint is the expected length, and the buffer gets one
// byte more, with a minimum of 64: a hint of 100 gives 101 bytes, a hint of 0 gives 64.
Result<std::string> readLink(const std::string& path, size_t hint) {
  std::string buf(hint + 1 > 64 ? hint + 1 : 64, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Errorf("readlink %s: %w", path, fsutil::NewPathError("readlink", path, errno));
    // readlink cuts long text silently and adds no terminator, so a completely filled buffer may
    // hold a shortened target. Only a shorter result is accepted; 64 bytes read into 64 leads to
    // another try with 128.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Uses lstat so that a link is seen as itself: a dangling symlink is reported as Symlink, not as
// Missing. ENOENT is the one failure that means Missing; others, such as a denied permission, are
// returned as errors.
Result<linkInfo> inspect(const std::string& path) {
  linkInfo info;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return info;
    return Errorf("lstat %s: %w", path, fsutil::NewPathError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    info.kind = pathKind::Symlink;
    // st_size of a symlink is normally the length of its text, but some filesystems such as /proc
    // report 0, which is why it serves as a hint and not as the length.
    ZELTRA_ASSIGN_OR_RETURN(info.symlink_target, readLink(path, static_cast<size_t>(st.st_size)));
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = pathKind::Directory;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = pathKind::Regular;
  } else {
    info.kind = pathKind::NonRegular;
  }
  return info;
}

// Tells whether both names refer to one file. The target is looked up first and must exist, while
// a missing path simply gives false. Neither lookup follows symlinks, so a symlink to the target
// is not mistaken for a hard link to it.
Result<bool> sameInode(const std::string& path, const std::string& target) {
  struct stat t {}, p {};
  if (::lstat(target.c_str(), &t) != 0) {
    return Errorf("lstat hard-link target %s: %w", target, fsutil::NewPathError("lstat", target, errno));
  }
  if (::lstat(path.c_str(), &p) != 0) {
    if (errno == ENOENT) return false;
    return Errorf("lstat %s: %w", path, fsutil::NewPathError("lstat", path, errno));
  }
  // Inode numbers are unique only within one filesystem, so the device has to match too.
  return t.st_dev == p.st_dev && t.st_ino == p.st_ino;
}

// Reads without changing anything, and expects params that passed validate. A difference goes into
// diff with matches left unset; an error means the state could not be determined.
Result<ModuleCheckResult> checkLink(const params& p) {
  ZELTRA_ASSIGN_OR_RETURN(linkInfo info, inspect(p.path));
  ModuleCheckResult r;
  if (p.state == "absent") {
    r.matches = info.kind == pathKind::Missing;
    if (!r.matches) r.diff = Sprintf("exists as %s; want absent", KindText(info.kind));
    return r;
  }
  if (p.kind == "hard") {
    // Done before looking at info.kind for two reasons: a missing target must fail the check even
    // if the path is missing too, and a target that is itself a symlink gives the path kind
    // Symlink although the hard link is right.
    ZELTRA_ASSIGN_OR_RETURN(bool same, sameInode(p.path, p.target));
    if (same) {
      r.matches = true;
    } else if (info.kind == pathKind::Missing) {
      r.diff = "missing; want hard link → " + p.target;
    } else if (info.kind == pathKind::Regular) {
      r.diff = Sprintf("regular file, not a hard link to %s", p.target);
    } else {
      r.diff = Sprintf("exists as %s; want hard link → %s", KindText(info.kind), p.target);
    }
    return r;
  }
  if (info.kind == pathKind::Missing) {
    r.diff = "missing; want symlink → " + p.target;
  } else if (info.kind == pathKind::Symlink && info.symlink_target == p.target) {
    r.matches = true;
  } else if (info.kind == pathKind::Symlink) {
    r.diff = Sprintf("symlink target %q → %q", info.symlink_target, p.target);
  } else {
    r.diff = Sprintf("exists as %s; want symlink → %s", KindText(info.kind), p.target);
  }
  return r;
}

// The format needs two slots, the path and then the wrapped error. unlink removes the name itself,
// so for a symlink the file it points at is untouched.
Error removePath(const std::string& path, const char* format) {
  if (::unlink(path.c_str()) != 0) return Errorf(format, path, fsutil::NewPathError("remove", path, errno));
  return {};
}

// Callers check force first; a directory is refused here even with it.
Error removeForReplace(const std::string& path, const linkInfo& info) {
  if (info.kind == pathKind::Missing) return {};
  if (info.kind == pathKind::Directory) return Errorf("refusing to replace directory %s with a link", path);
  return removePath(path, "remove %s: %w");
}

// A symlink with another target is replaced without force, since only its text is lost. Other
// existing kinds need force. The old entry has to go first because symlink fails on a name that
// exists.
Error applySymlink(const params& p, const linkInfo& info) {
  if (info.kind == pathKind::Symlink) {
    if (info.symlink_target == p.target) return {};
    ZELTRA_TRY(removePath(p.path, "remove old symlink %s: %w"));
  } else if (info.kind != pathKind::Missing) {
    if (!p.force) {
      return Errorf("cannot create symlink at %s: exists as %s (set force: true to replace)", p.path,
                    KindText(info.kind));
    }
    ZELTRA_TRY(removeForReplace(p.path, info));
  }
  // The target comes first and the new name second. The target is stored as text and need not
  // exist.
  if (::symlink(p.target.c_str(), p.path.c_str()) != 0) {
    return Errorf("symlink %s → %s: %w", p.path, p.target, fsutil::NewLinkError("symlink", p.target, p.path, errno));
  }
  return {};
}

Error applyHardLink(const params& p, const linkInfo& info) {
  struct stat t {};
  // Looked up before anything is removed, so a missing target leaves the existing file at the path
  // in place even with force.
  if (::lstat(p.target.c_str(), &t) != 0) {
    return Errorf("hard-link target %s: %w", p.target, fsutil::NewPathError("lstat", p.target, errno));
  }
  if (info.kind == pathKind::Regular) {
    // Two names for one inode need no work. Unlinking here would drop a name that is already
    // correct.
    ZELTRA_ASSIGN_OR_RETURN(bool same, sameInode(p.path, p.target));
    if (same) return {};
    if (!p.force) {
      return Errorf("cannot create hard link at %s: a different regular file is there (set force: true to replace)",
                    p.path);
    }
    ZELTRA_TRY(removePath(p.path, "remove %s: %w"));
  } else if (info.kind != pathKind::Missing) {
    if (!p.force) {
      return Errorf("cannot create hard link at %s: exists as %s (set force: true to replace)", p.path,
                    KindText(info.kind));
    }
    ZELTRA_TRY(removeForReplace(p.path, info));
  }
  // No AT_SYMLINK_FOLLOW: a symbolic link at the target is linked itself.
  if (::linkat(AT_FDCWD, p.target.c_str(), AT_FDCWD, p.path.c_str(), 0) != 0) {
    // The filesystem hint is added whatever the errno, so a directory as target reports it as
    // well.
    return Errorf("hard link %s → %s: %w (hard links must be on the same filesystem)", p.path, p.target,
                  fsutil::NewLinkError("link", p.target, p.path, errno));
  }
  return {};
}

// Takes its own look at the path instead of reusing what checkLink saw. Under absent, files and
// links are removed without force, and a directory is refused.
Error applyLink(const params& p) {
  ZELTRA_ASSIGN_OR_RETURN(linkInfo info, inspect(p.path));
  if (p.state == "absent") {
    if (info.kind == pathKind::Missing) return {};
    if (info.kind == pathKind::Directory) return Errorf("refusing to remove directory %s; use the file module", p.path);
    return removePath(p.path, "remove %s: %w");
  }
  return p.kind == "hard" ? applyHardLink(p, info) : applySymlink(p, info);
}

// The defaults given in the parameter table, "symlink" and "false", repeat the initialisers in
// params and must change with them.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a symbolic or hard link at a path. Complements the `file` module by adding dedicated hard-link support "
      "and a focused two-state model when the link itself is the resource. Idempotent: re-applying an unchanged "
      "declaration reports no change.";
  d.category = "Storage";
  d.states = {
      {"present", "A link exists at the path pointing at `target`: a symbolic link (`kind: symlink`, the default) or "
                  "a hard link (`kind: hard`)."},
      {"absent", "Nothing exists at the path; an existing link or file is removed, and a directory is left in place "
                 "with an error (use the `file` module)."},
  };
  d.params = {
      {"target", "string", true, "",
       "What the link points at; required for `present`, rejected for `absent`. Symbolic-link targets are stored "
       "verbatim and not resolved against the link's directory."},
      {"kind", "string", false, "symlink",
       "`symlink` or `hard`; a hard-link target must exist and be on the same filesystem. Only meaningful with "
       "`present`."},
      {"force", "bool", false, "false",
       "Replace an existing non-matching file at the path; a directory is never removed."},
  };
  d.examples = {
      {"Symbolic link", "", "link:\n  /usr/local/bin/tool:\n    state: present\n    target: /opt/tool/bin/tool\n"},
      {"Hard link, replacing any existing file", "The target must exist and live on the same filesystem.",
       "link:\n  /srv/data/current.db:\n    state: present\n    kind: hard\n    target: /srv/data/2024.db\n"
       "    force: true\n"},
      {"Remove a link", "", "link:\n  /usr/local/bin/old-tool:\n    state: absent\n"},
  };
  d.notes = {
      "Links work on Linux and macOS; Windows links are out of scope.",
      "`target` is required for `present` and rejected for `absent`.",
      "Symbolic-link targets are compared and stored verbatim; relative targets are not normalised.",
      "The owner and group of a link itself are set with the `file` module's `symlink` state.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  std::string Name() const override { return "link"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto r = checkLink(*p);
    if (!r.ok()) return {std::nullopt, r.error()};
    return {*r, {}};
  }

  ApplyReply Apply(const context::Context&, const Declaration* d) override {
    // Started before parsing, so the reported duration covers the parse and the check as well as
    // the change.
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto r = checkLink(*p);
    if (!r.ok()) return {std::nullopt, r.error()};
    // The closure holds p by reference, which works because p outlives this call.
    return kit::CheckThenAct(sw, CheckReply{*r, {}}, [&]() { return applyLink(*p); });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override { return makeDoc(); }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    // The tests expect High for absent and Medium for present.
    return kit::SeverityAbsentHigh(d);
  }
};

}  // namespace

std::unique_ptr<statemgmt::Module> New() { return std::make_unique<Module>(); }

}  // namespace zeltra::statemgmt::stdlib::link
