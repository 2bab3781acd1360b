/*
 * Compares one filesystem path with its declared state and changes it to fit. Check and Apply both
 * turn the declaration into validated params, read the path into meta, add account names, and let
 * diffCheck describe the gap as text, where empty text means a match. Apply passes that result to
 * CheckThenAct along with a callback to applyOne, which picks one function by state and works from
 * the same params and meta. Reading, chmod and chown act on the path itself and do not follow a
 * link in its last component. Between calls only the account file paths are kept.
 */
#include "internal/statemgmt/stdlib/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "internal/statemgmt/stdlib/file/accounts.h"
#include "pkg/digest/digest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::file {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

// One above the largest mode, 07777, so it cannot collide with a declared one; ParseMode refuses
// this value and anything higher. Zero would not do as the mark, since "0" is a valid mode.
constexpr uint32_t kModeUnset = 010000;

// Allocated once and never freed, so no destructor runs at exit while the list may still be in
// use.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"content", "source", "mode", "owner", "group", "target"};
  return *a;
}

// A declaration after parsing. For source, owner, group and target an empty string counts as not
// declared. Content and mode need marks of their own, because empty content and mode 0 are real
// values.
struct params {
  std::string path;
  std::string state;
  std::string content;
  bool has_content = false;
  std::string source;
  uint32_t mode = kModeUnset;
  std::string owner;
  std::string group;
  std::string target;

  bool ModeDeclared() const { return mode != kModeUnset; }
};

enum class fileType { Missing = 0, Regular = 1, Directory = 2, Symlink = 3, Other = 4 };

std::string TypeText(fileType t) {
  switch (t) {
    case fileType::Missing: return "missing";
    case fileType::Regular: return "regular";
    case fileType::Directory: return "directory";
    case fileType::Symlink: return "symlink";
    default: return "other";
  }
}

// What was found at the path. The defaults describe a missing path, so mode and ids carry meaning
// only when type is not Missing. content_hash is set for regular files only and symlink_target for
// links only; the two names stay empty until fillNames runs.
struct meta {
  fileType type = fileType::Missing;
  // Permission bits together with the set-id and sticky bits, so that a
  // declared mode above 0777 is compared whole.
  uint32_t mode = 0;
  long long uid = 0;
  long long gid = 0;
  std::string owner_name;
  std::string group_name;
  std::string content_hash;
  std::string symlink_target;
};

// Stops at the first error. The allow-list check runs before any value is read; whether the
// parameters suit the state is left to validate.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.path = d->name;
  p.state = d->state;
  const auto& m = d->params;
  ZELTRA_ASSIGN_OR_RETURN(std::optional<std::string> content, kit::Params(m).OptString("content"));
  if (content) {
    p.content = std::move(*content);
    p.has_content = true;
  }
  ZELTRA_TRY(kit::ReadString(m, "source", &p.source));
  if (auto it = m.find("mode"); it != m.end()) {
    // A bare number would not say in which base it was written, so only a string is accepted.
    if (!it->second.is_string()) {
      return Errorf("mode: expected octal string (e.g. \"0644\"), got %s", textfmt::TypeName(it->second));
    }
    auto mode = ParseMode(it->second.as_string());
    if (!mode.ok()) return Errorf("mode: %w", mode.error());
    p.mode = *mode;
  }
  ZELTRA_TRY(kit::ReadString(m, "owner", &p.owner));
  ZELTRA_TRY(kit::ReadString(m, "group", &p.group));
  ZELTRA_TRY(kit::ReadString(m, "target", &p.target));
  return p;
}

// Decides which parameters may go with which state. applyOne depends on it: that function treats a
// state it does not name as absent, so the final return here is what keeps a misspelt state from
// removing a file.
Error validate(const params& p) {
  // These strings reach system calls through c_str(), which ends at the first NUL, so a path of
  // "a", NUL, "b" would act on "a". Content is not in the list because it is written by length and
  // may hold such bytes.
  const std::pair<const char*, const std::string*> named[] = {
      {"path", &p.path}, {"source", &p.source}, {"owner", &p.owner}, {"group", &p.group}, {"target", &p.target}};
  for (const auto& [name, text] : named) {
    if (text->find('\0') != std::string::npos) return Errorf("%s must not contain NUL bytes", name);
  }
  if (p.state == "present") {
    if (p.has_content && !p.source.empty()) return Error::New("content and source are mutually exclusive");
    return {};
  }
  if (p.state == "symlink") {
    if (p.target.empty()) return Error::New("symlink state requires target");
    if (p.has_content || !p.source.empty()) return Error::New("symlink state does not accept content/source");
    if (p.ModeDeclared()) return Error::New("symlink state does not accept mode (symlink perms are filesystem-ignored)");
    return {};
  }
  if (p.state == "directory") {
    if (p.has_content || !p.source.empty()) return Error::New("directory state does not accept content/source");
    if (!p.target.empty()) return Error::New("directory state does not accept target");
    return {};
  }
  if (p.state == "absent") {
    // Gathers every offending name first, so one message reports them all, for example both mode
    // and owner.
    std::vector<std::string> set;
    if (p.has_content) set.emplace_back("content");
    if (!p.source.empty()) set.emplace_back("source");
    if (p.ModeDeclared()) set.emplace_back("mode");
    if (!p.owner.empty()) set.emplace_back("owner");
    if (!p.group.empty()) set.emplace_back("group");
    if (!p.target.empty()) set.emplace_back("target");
    if (!set.empty()) return Errorf("state=absent cannot carry attribute params: %v", set);
    return {};
  }
  return Errorf("invalid state %q", p.state);
}

Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// The account names are looked up only when a declaration names an owner
// or group: reading the account files for every managed file would cost
// more than the rest of the check.
void fillNames(const params& p, const HostPaths& hp, meta* m) {
  // A missing path has the default ids of 0, which would otherwise be looked up as if they were
  // its real owner and group.
  if (m->type == fileType::Missing) return;
  if (!p.owner.empty()) m->owner_name = NameOfId(hp.passwd, m->uid).value_or("");
  if (!p.group.empty()) m->group_name = NameOfId(hp.group, m->gid).value_or("");
}

// A missing path is a normal result, not an error, because each state has to deal with it. Other
// lstat failures, such as a denied search of a parent directory, are errors, since they leave
// unknown what is there.
Result<meta> readMeta(const std::string& path, const HostPaths&) {
  meta m;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return m;
    return Errorf("lstat %s: %w", path, fsutil::NewPathError("lstat", path, e));
  }
  m.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    m.type = fileType::Symlink;
    // readlink cuts a long target without saying so, and a completely filled buffer is the only
    // hint. The extra byte makes a full read come out shorter than the buffer: a size of 5 gives 6
    // bytes, and n = 5 is accepted. If the link grew meanwhile, or reports size 0 as links in
    // /proc do, the buffer doubles until the target fits.
    std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 64) + 1, '\0');
    while (true) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return Errorf("readlink %s: %w", path, fsutil::NewPathError("readlink", path, errno));
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
    m.symlink_target = std::move(buf);
  } else if (S_ISDIR(st.st_mode)) {
    m.type = fileType::Directory;
  } else if (S_ISREG(st.st_mode)) {
    m.type = fileType::Regular;
    // The hash is taken whatever the declaration asks for, and a failed read fails the whole call.
    ZELTRA_ASSIGN_OR_RETURN(m.content_hash, HashFile(path));
  } else {
    m.type = fileType::Other;
  }
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  return m;
}

// from_chars takes no plus sign, so a single one is stripped first. The whole text must be digits
// for a true result: "12ab" returns false and is then handled as a name. In that case *out may
// already hold 12, so callers must read it only after true.
bool ParseDecimalId(std::string_view s, long long* out) {
  std::string_view num = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  if (num.empty() || num.front() == '+') return false;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *out);
  return ec == std::errc() && p == num.data() + num.size();
}

// An undeclared owner or group matches anything. Text that reads as a number is compared with the
// id: "1000" matches uid 1000 whatever that account is called. Other text is compared with the
// looked-up name, which is empty for an id without an entry and so never equals a declared name.
bool idMatches(const std::string& declared, long long current_id, const std::string& current_name) {
  if (declared.empty()) return true;
  long long n = 0;
  if (ParseDecimalId(declared, &n)) return n == current_id;
  return declared == current_name;
}

// The wanted content hash; nullopt when content is not compared.
Result<std::optional<std::string>> wantContentHash(const params& p) {
  // Tests the flag and not the text, so declared empty content is compared as the hash of zero
  // bytes.
  if (p.has_content) return std::optional<std::string>(HashBytes(p.content));
  if (!p.source.empty()) {
    auto data = fsutil::ReadFile(p.source, size_t(1) << 40);
    if (!data.ok()) return data.error();
    return std::optional<std::string>(HashBytes(*data));
  }
  return std::optional<std::string>();
}

// Collects a reason for each declared attribute that differs. The caller passes content as true
// only for regular files, as other types have no content_hash to compare with.
std::string diffAttributes(const params& p, const meta& m, bool content) {
  std::vector<std::string> reasons;
  if (p.ModeDeclared() && p.mode != m.mode) reasons.push_back(Sprintf("mode %#o → %#o", m.mode, p.mode));
  if (!idMatches(p.owner, m.uid, m.owner_name)) reasons.push_back(Sprintf("owner %s → %s", m.owner_name, p.owner));
  if (!idMatches(p.group, m.gid, m.group_name)) reasons.push_back(Sprintf("group %s → %s", m.group_name, p.group));
  if (content) {
    auto want = wantContentHash(p);
    // An unreadable source becomes a reason and not a failed check, so the path is reported as
    // differing. applyPresent reads the source again and returns the error from there.
    if (!want.ok()) {
      reasons.push_back(Sprintf("source error: %v", want.error()));
    } else if (want->has_value() && **want != m.content_hash) {
      // The whole hashes were compared; eight characters are just for display.
      reasons.push_back(
          Sprintf("content sha %s → %s", m.content_hash.substr(0, 8), (*want)->substr(0, 8)));
    }
  }
  return kit::JoinReasons(reasons);
}

// Compares the type first, because attributes mean little on the wrong kind of object. Each branch
// leaves diff empty only when nothing has to change, and matches is derived from that, so a new
// mismatch case must always put some text in it.
ModuleCheckResult diffCheck(const params& p, const meta& m) {
  std::string diff;
  auto wrong = [&](const char* want) { return Sprintf("type %s; want %s", TypeText(m.type), want); };
  if (p.state == "present") {
    if (m.type == fileType::Missing) diff = "missing; want present";
    else if (m.type == fileType::Regular) diff = diffAttributes(p, m, true);
    else diff = wrong("regular file");
  } else if (p.state == "directory") {
    if (m.type == fileType::Missing) diff = "missing; want directory";
    else if (m.type == fileType::Directory) diff = diffAttributes(p, m, false);
    else diff = wrong("directory");
  } else if (p.state == "symlink") {
    // A link with the wrong target reports the target alone; owner and group are compared once the
    // target is right.
    if (m.type == fileType::Missing) diff = "missing; want symlink";
    else if (m.type == fileType::Symlink && m.symlink_target == p.target) diff = diffAttributes(p, m, false);
    else if (m.type == fileType::Symlink) diff = Sprintf("symlink target %q → %q", m.symlink_target, p.target);
    else diff = wrong("symlink");
  } else if (p.state == "absent") {
    if (m.type != fileType::Missing) diff = Sprintf("exists as %s; want absent", TypeText(m.type));
  }
  ModuleCheckResult r;
  r.matches = diff.empty();
  r.diff = std::move(diff);
  return r;
}

// Sets the mode of a regular file or directory without following a link
// that may have been swapped in at the path since it was read.
Error chmodNoFollow(const std::string& path, uint32_t mode) {
  // O_PATH needs no read permission on the object and does not open a device or FIFO for use. It
  // pins the object, so the type check and the chmod below concern the same one.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errorf("chmod %s: %w", path, fsutil::NewPathError("chmod", path, errno));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISLNK(st.st_mode)) {
    // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, so it has to be
    // turned away here.
    err = ELOOP;
  } else {
    // fchmod fails with EBADF on an O_PATH descriptor. The /proc entry leads to the opened object
    // even if the path has since been given to another.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(proc.c_str(), mode) != 0) {
      err = errno;
      if (err == ENOENT) {
        // No /proc: reopen the object itself, still refusing links.
        int rfd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st2 {};
        if (rfd < 0) {
          err = errno;
        } else if (::fstat(rfd, &st2) != 0 || st2.st_ino != st.st_ino || st2.st_dev != st.st_dev) {
          // The path was resolved a second time, so inode and device must equal those of the first
          // descriptor before the mode is set.
          err = ESTALE;
        } else {
          err = ::fchmod(rfd, mode) == 0 ? 0 : errno;
        }
        if (rfd >= 0) ::close(rfd);
      }
    }
  }
  ::close(fd);
  if (err != 0) return Errorf("chmod %s: %w", path, fsutil::NewPathError("chmod", path, err));
  return {};
}

// A number is taken as the id without looking in the account file, so it works for ids that have
// no entry. This is the same order as in idMatches; if the two differed, Check could go on
// reporting a change that Apply had made.
Result<long long> resolveId(const std::string& text, const std::string& file, const char* kind) {
  long long n = 0;
  if (ParseDecimalId(text, &n)) return n;
  auto e = LookupByName(file, kind, text);
  if (!e.ok()) return Errorf("%s %q: %w", kind, text, e.error());
  long long id = 0;
  if (!ParseDecimalId(e->id, &id)) {
    return Errorf("%s %q %s: %w", kind, text, std::string(kind) == "user" ? "uid" : "gid",
                  Error::New(Sprintf("invalid number %q", e->id)));
  }
  return id;
}

// Runs last in each apply function, when the path exists. Both ids are resolved before lchown, so
// an unknown group leaves the owner unchanged too.
Error applyOwnership(const params& p, const HostPaths& hp) {
  if (p.owner.empty() && p.group.empty()) return {};
  // lchown leaves an id alone when it is given as -1, so declaring just the owner does not touch
  // the group.
  long long uid = -1, gid = -1;
  if (!p.owner.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(uid, resolveId(p.owner, hp.passwd, "user"));
  }
  if (!p.group.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(gid, resolveId(p.group, hp.group, "group"));
  }
  if (::lchown(p.path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    int e = errno;
    Error cause = fsutil::NewPathError("lchown", p.path, e);
    if (e == EPERM || e == EACCES) return Errorf("chown %s: %w (chown typically requires root)", p.path, cause);
    return Errorf("chown %s: %w", p.path, cause);
  }
  // A change of owner clears the set-id bits; put the declared mode back.
  if (p.ModeDeclared() && (p.mode & 07000) != 0 && p.state != "symlink") return chmodNoFollow(p.path, p.mode);
  return {};
}

Error applyPresent(const params& p, const meta& m, const HostPaths& hp) {
  if (m.type != fileType::Missing && m.type != fileType::Regular) {
    return Errorf("cannot create regular file at %s: exists as %s", p.path, TypeText(m.type));
  }
  uint32_t mode = p.ModeDeclared() ? p.mode : 0644;
  // No value means that neither content nor source was declared, which differs from an empty
  // string: that one would empty the file.
  std::optional<std::string> data;
  if (p.has_content) {
    data = p.content;
  } else if (!p.source.empty()) {
    auto d = fsutil::ReadFile(p.source, size_t(1) << 40);
    if (!d.ok()) return Errorf("read source %s: %w", p.source, d.error());
    data = std::move(*d);
  }
  // Declared content is written whenever this point is reached, even if only the mode or owner
  // differed. Without it, a missing file is created empty and an existing one keeps its bytes,
  // leaving at most the mode to set.
  if (data || m.type == fileType::Missing) {
    ZELTRA_TRY(kit::WriteFileSynced(p.path, data ? *data : std::string(), mode));
  } else if (p.ModeDeclared() && p.mode != m.mode) {
    ZELTRA_TRY(chmodNoFollow(p.path, p.mode));
  }
  return applyOwnership(p, hp);
}

Error applyDirectory(const params& p, const meta& m, const HostPaths& hp) {
  if (m.type != fileType::Missing && m.type != fileType::Directory) {
    return Errorf("cannot create directory at %s: exists as %s", p.path, TypeText(m.type));
  }
  uint32_t mode = p.ModeDeclared() ? p.mode : 0755;
  if (m.type == fileType::Missing) {
    if (Error err = fsutil::MkdirAll(p.path, mode & 0777)) return Errorf("mkdir %s: %w", p.path, err);
    // The umask may have removed bits at creation, and the mask above dropped those beyond 0777.
    // For mode 02775 the directory is made with 0775 at most and gets its set-group-id bit here.
    ZELTRA_TRY(chmodNoFollow(p.path, mode));
  } else if (p.ModeDeclared() && p.mode != m.mode) {
    ZELTRA_TRY(chmodNoFollow(p.path, p.mode));
  }
  return applyOwnership(p, hp);
}

Error applySymlink(const params& p, const meta& m, const HostPaths& hp) {
  // Only the ownership can differ once the target is right, so the link is not recreated.
  if (m.type == fileType::Symlink && m.symlink_target == p.target) return applyOwnership(p, hp);
  if (m.type != fileType::Missing && m.type != fileType::Symlink) {
    return Errorf("cannot create symlink at %s: exists as %s", p.path, TypeText(m.type));
  }
  // symlink fails with EEXIST if anything is at the path, so the old link has to go first.
  if (m.type == fileType::Symlink && ::unlink(p.path.c_str()) != 0) {
    return Errorf("remove old symlink %s: %w", p.path, fsutil::NewPathError("remove", p.path, errno));
  }
  // The target is stored as written and need not exist.
  if (::symlink(p.target.c_str(), p.path.c_str()) != 0) {
    return Errorf("symlink %s → %s: %w", p.path, p.target, fsutil::NewLinkError("symlink", p.target, p.path, errno));
  }
  return applyOwnership(p, hp);
}

// An already missing path is success, so repeating the call is harmless. Unlinking a symbolic link
// removes the link and leaves its target.
Error applyAbsent(const params& p, const meta& m) {
  if (m.type == fileType::Missing) return {};
  if (m.type == fileType::Directory) {
    return Errorf("cannot remove %s: is a directory (recursive remove is v1.x)", p.path);
  }
  if (::unlink(p.path.c_str()) != 0) return fsutil::NewPathError("remove", p.path, errno);
  return {};
}

Error applyOne(const params& p, const meta& m, const HostPaths& hp) {
  if (p.state == "present") return applyPresent(p, m, hp);
  if (p.state == "directory") return applyDirectory(p, m, hp);
  if (p.state == "symlink") return applySymlink(p, m, hp);
  return applyAbsent(p, m);
}

// The states and parameters are written out by hand here. A change to Allowed, ValidStates or
// validate has to be carried over, as nothing ties them together.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Manages a single filesystem path — a regular file (content from inline text or a source), a directory, or a "
      "symlink — along with its owner, group, and mode. Idempotent: re-applying an unchanged declaration reports no "
      "change.";
  d.category = "System & core";
  d.states = {
      {"present", "A regular file exists at the path with the declared content (inline, or copied from `source`), "
                  "owner, group and mode."},
      {"absent", "The path does not exist; a file or symbolic link there is removed."},
      {"directory", "A directory exists at the path with the declared owner, group and mode."},
      {"symlink", "A symbolic link at the declared path points at `target`."},
  };
  d.params = {
      {"content", "string", false, "", "Inline file content for `present`; excludes `source`."},
      {"source", "string", false, "", "Path of a file to copy the content from for `present`; excludes `content`."},
      {"mode", "string", false, "", "Permission bits in octal, quoted, as \"0644\"."},
      {"owner", "string", false, "", "User name or numeric uid."},
      {"group", "string", false, "", "Group name or numeric gid."},
      {"target", "string", true, "", "Symlink target, for `symlink` only."},
  };
  d.examples = {
      {"Write a config file", "",
       "file:\n  /etc/app/app.conf:\n    state: present\n    owner: app\n    group: app\n    mode: \"0640\"\n"
       "    content: |\n      listen = 0.0.0.0:8080\n      workers = 4\n"},
      {"Ensure a directory, then a file inside it", "The `require` requisite orders the file after the directory.",
       "file:\n  /srv/app:\n    state: directory\n    mode: \"0750\"\n  /srv/app/VERSION:\n    state: present\n"
       "    content: \"1.2.0\\n\"\n    require:\n      - file: /srv/app\n"},
      {"Symlink and removal", "",
       "file:\n  /usr/local/bin/app:\n    state: symlink\n    target: /opt/app/bin/app\n  /etc/app/old.conf:\n"
       "    state: absent\n"},
  };
  d.notes = {
      "Linux has the full provider; other operating systems a reduced one.",
      "`content` and `source` exclude each other on a `present` file.",
  };
  return d;
}

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(HostPaths hp) : hp_(std::move(hp)) {}

  std::string Name() const override { return "file"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent", "directory", "symlink"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto m = readMeta(p->path, hp_);
    if (!m.ok()) return {std::nullopt, m.error()};
    // Must come before diffCheck: with the names still empty, a declared owner such as app would
    // be reported as different every time.
    fillNames(*p, hp_, &*m);
    return {diffCheck(*p, *m), {}};
  }

  ApplyReply Apply(const context::Context&, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    // Reads the path again instead of relying on an earlier Check, so the decision rests on what
    // is there now.
    auto m = readMeta(p->path, hp_);
    if (!m.ok()) return {std::nullopt, m.error()};
    fillNames(*p, hp_, &*m);
    CheckReply check{diffCheck(*p, *m), {}};
    // The callback refers to locals of this call, so it must not be kept beyond it. It acts on the
    // same meta that produced the check result.
    return kit::CheckThenAct(sw, check, [&]() { return applyOne(*p, *m, hp_); });
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override { return makeDoc(); }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityAbsentHigh(d);
  }

 private:
  HostPaths hp_;
};

}  // namespace

// Builds the value digit by digit: "0644" goes 0, 6, 52, 420, which is octal 644. A leading zero
// is optional, and signs or a 0o prefix are refused as non-octal characters.
Result<uint32_t> ParseMode(std::string_view text) {
  if (text.empty()) return Error::New("empty");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return Errorf("not octal: %q", text);
    v = v * 8 + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so a very long string is refused before the 64-bit value can wrap
    // round to a small one.
    if (v > 0xffffffffULL) return Errorf("not octal: %q", text);
  }
  if (v >= kModeUnset) return Errorf("out of range: %q", text);
  return static_cast<uint32_t>(v);
}

Result<std::string> HashFile(const std::string& path) {
  // The path was examined earlier and may have changed since. O_NOFOLLOW refuses a link put there
  // meanwhile, and O_NONBLOCK keeps the open from waiting for a writer if it is now a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Errorf("open %s: %w", path, fsutil::NewPathError("open", path, errno));
  digest::Sha256 h;
  char buf[32768];
  Error err;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again. Other
      // errors leave the loop instead of returning, so that the descriptor is closed.
      if (errno == EINTR) continue;
      err = Errorf("hash %s: %w", path, fsutil::NewPathError("read", path, errno));
      break;
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  if (err) return err;
  return h.HexDigest();
}

std::string HashBytes(std::string_view data) { return digest::Sha256Hex(data); }

// Lets the caller choose which passwd and group files are read; New uses the HostPaths defaults.
std::unique_ptr<kit::BuiltinModule> NewWithPaths(HostPaths paths) { return std::make_unique<Module>(std::move(paths)); }

std::unique_ptr<statemgmt::Module> New() { return NewWithPaths(HostPaths{}); }

}  // namespace zeltra::statemgmt::stdlib::file
