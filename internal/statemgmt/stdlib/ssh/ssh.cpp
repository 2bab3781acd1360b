/*
 * Keeps one public key present in, or absent from, a user's authorized_keys file. Check and Apply
 * follow the same path: parse and validate the declaration, look up the user, read the file
 * through directory descriptors, then compare entries by key type and blob. Check stops at
 * reporting differences, while Apply edits the list of lines and replaces the file through a
 * temporary sibling and a rename. The mode found while reading travels in AuthFile to the write,
 * so reading must come first. Lines that do not parse as keys pass through an edit unchanged.
 */
#include "internal/statemgmt/stdlib/ssh/ssh.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>
#include <set>
#include <span>

#include "pkg/ids/ids.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::ssh {
namespace {

namespace kit = statemgmt::kit;

const kit::AllowList& Allowed() {
  // Names outside this list are rejected before any value is read. A new parameter needs an entry
  // here, a read in parseParams and a row in Doc().
  static const kit::AllowList a{"key", "user", "options", "comment"};
  return a;
}

bool KeyTypeOK(const std::string& s) {
  static const std::regex re("^(ssh-|ecdsa-|sk-)[a-z0-9.-]*(@[a-z0-9.-]+)?$");
  return std::regex_match(s, re);
}
// Checks characters and padding, not length or content: "AA%A" fails on the percent sign, but a
// plain word such as "old" passes. For that reason parseAuthLine accepts a blob just when a key
// type stands directly before it.
bool BlobOK(const std::string& s) {
  static const std::regex re("^[A-Za-z0-9+/]+={0,2}$");
  return std::regex_match(s, re);
}
// The first character may not be a hyphen or a dot, and one trailing "$" is allowed, so "host$"
// passes. Surrounding blanks are not trimmed: " alice" is refused.
bool UserOK(const std::string& s) {
  static const std::regex re("^[a-zA-Z0-9_][a-zA-Z0-9_.-]*\\$?$");
  return std::regex_match(s, re);
}

// Takes the error number as an argument so that a caller can save errno before making further
// system calls that might overwrite it.
Error SysErr(int e) { return Error::New(std::strerror(e)); }

// One entry in normal form, used both for the declared key and for lines parsed from the file, so
// that the two can be compared directly.
struct authKey {
  std::string options, type, blob, comment;
  // Leaves out options and comment, so a change to either updates the existing entry instead of
  // adding a second one.
  std::string identity() const { return type + " " + blob; }
  // Joins the non-empty parts with single spaces. Comparing rendered text therefore ignores how
  // the original line was spaced.
  std::string render() const {
    std::string s;
    if (!options.empty()) s += options + " ";
    s += type + " " + blob;
    if (!comment.empty()) s += " " + comment;
    return s;
  }
};

struct keyParam {
  std::string type, blob, comment;
};

// The key type must be the first word, so an options prefix is refused here: "no-pty ssh-ed25519
// ..." fails with the type reported as "no-pty". Words from the third on become the comment,
// joined by single spaces.
Result<keyParam> parseKeyParam(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos) return Error::New("must be a single line");
  auto words = kit::Fields(text);
  std::vector<std::string> f(words.begin(), words.end());
  if (f.size() < 2) return Errorf("expected at least \"<keytype> <blob>\", got %q", text);
  if (!KeyTypeOK(f[0])) return Errorf("unrecognised key type %q", f[0]);
  if (!BlobOK(f[1])) return Error::New("key blob is not valid base64");
  // With exactly two words subspan(2) is an empty span, which is valid because the size was
  // checked above, and the comment comes out empty.
  return keyParam{f[0], f[1], kit::Join(std::span(f).subspan(2), " ")};
}

// Reduces both accepted forms to one comma-joined string: the list [no-pty, no-agent-forwarding]
// becomes "no-pty,no-agent-forwarding". Element numbers in the errors count from 0.
Result<std::string> parseOptions(const value::Value& v) {
  std::string text;
  if (v.is_string()) {
    text = std::string(kit::TrimSpace(v.as_string()));
  } else if (v.is_list()) {
    std::vector<std::string> parts;
    const auto& l = v.as_list();
    for (size_t i = 0; i < l.size(); ++i) {
      if (!l[i].is_string()) return Errorf("element %d: expected string, got %s", i, textfmt::TypeName(l[i]));
      std::string e(kit::TrimSpace(l[i].as_string()));
      if (e.empty()) return Errorf("element %d: empty", i);
      parts.push_back(e);
    }
    text = kit::Join(parts, ",");
  } else {
    return Errorf("expected a string or a list of strings, got %s", textfmt::TypeName(v));
  }
  // Reached by a blank string and by an empty list, whose join is empty. To have no options the
  // parameter must be left out.
  if (text.empty()) return Error::New("empty");
  if (text.find_first_of("\r\n") != std::string::npos) return Error::New("must be a single line");
  // This also refuses a blank inside a quoted option value. Lines already in the file may contain
  // such blanks, and parseAuthLine still reads them.
  if (text.find_first_of(" \t") != std::string::npos) {
    return Error::New("must not contain spaces (use commas to separate options)");
  }
  return text;
}

struct params {
  std::string Label, State, User, KeyType, Blob, Options, Comment;
  // Names of the parameters that were given, whatever their value, so validate can refuse an empty
  // options or comment under state=absent too.
  std::set<std::string> seen;
  authKey desired() const { return {Options, KeyType, Blob, Comment}; }
};

// Reads and shapes the values but leaves required parameters and the state to validate: without
// "key", KeyType and Blob simply stay empty.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  for (const auto& [k, _] : d->params) p.seen.insert(k);
  p.Label = d->name;
  p.State = d->state;
  ZELTRA_TRY(kit::ReadString(d->params, "user", &p.User));
  std::string key_comment;
  if (d->params.count("key")) {
    std::string key;
    ZELTRA_TRY(kit::ReadString(d->params, "key", &key));
    auto k = parseKeyParam(key);
    if (!k.ok()) return Errorf("key: %w", k.error());
    p.KeyType = k->type;
    p.Blob = k->blob;
    key_comment = k->comment;
  }
  if (auto it = d->params.find("options"); it != d->params.end()) {
    auto o = parseOptions(it->second);
    if (!o.ok()) return Errorf("options: %w", o.error());
    p.Options = *o;
  }
  // Presence decides, not content: an explicit empty comment overrides the one carried in key, so
  // the written line has no comment at all.
  if (d->params.count("comment")) {
    ZELTRA_TRY(kit::ReadString(d->params, "comment", &p.Comment));
  } else {
    p.Comment = key_comment;
  }
  return p;
}

Error validate(const params& p) {
  // Trimming serves just the emptiness test. A name with blanks around it falls through to the
  // pattern check and is reported as invalid.
  if (kit::TrimSpace(p.User).empty()) return Error::New("user is required");
  if (!UserOK(p.User)) return Errorf("invalid user %q", p.User);
  if (p.KeyType.empty() || p.Blob.empty()) return Error::New("key is required (a \"<keytype> <blob>\" public key)");
  // The comment is written into the file as given, so a line break in it would start a further
  // line there.
  if (p.Comment.find_first_of("\r\n") != std::string::npos) return Error::New("comment must be a single line");
  if (p.State == "absent") {
    std::vector<std::string> bad;
    // The fixed order makes the message the same however the parameters were written. A comment
    // inside key is not counted, because seen holds parameter names.
    for (const char* k : {"options", "comment"}) {
      if (p.seen.count(k)) bad.push_back(k);
    }
    if (!bad.empty()) {
      return Errorf("state=absent cannot carry these params (only the key material identifies the entry): [%s]",
                    kit::Join(bad, " "));
    }
  } else if (p.State != "present") {
    return Errorf("invalid state %q", p.State);
  }
  return {};
}

// The single entry for Validate, Check and Apply, so the three report the same message for the
// same bad declaration.
Result<params> parsed(const Declaration* d) {
  auto p = parseParams(d);
  if (!p.ok()) return p.error();
  ZELTRA_TRY(validate(*p));
  return p;
}

Result<UserInfo> systemLookup(const std::string& name) {
  // The strings in pw point into buf, so the home directory has to be copied into UserInfo before
  // this function returns.
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns the error number instead of setting errno. An unknown user is a separate
  // case: the return value is 0 and out is null. An entry too large for buf comes back as ERANGE
  // and is reported as a lookup error.
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out);
  if (rc != 0) return Errorf("look up user %q: %w", name, SysErr(rc));
  if (!out) return Errorf("look up user %q: %w", name, Error::New("unknown user " + name));
  // An empty home would make JoinPath produce "/.ssh", a directory at the root of the file system.
  if (!pw.pw_dir || !*pw.pw_dir) return Errorf("user %q has no home directory", name);
  return UserInfo{pw.pw_dir, pw.pw_uid, pw.pw_gid};
}

// Looks for the first key type directly followed by a blob; what stands before is options, what
// follows is comment. "no-pty  ssh-rsa AAAA   old   words" gives options "no-pty" and comment "old
// words". Blank lines, # lines and lines without such a pair give nullopt, which callers treat as
// text to leave alone.
std::optional<authKey> parseAuthLine(std::string_view raw) {
  std::string_view line = kit::TrimSpace(raw);
  if (line.empty() || line[0] == '#') return std::nullopt;
  auto words = kit::Fields(line);
  std::vector<std::string> f(words.begin(), words.end());
  // The bound i + 1 < size guarantees a following word, and it also keeps subspan(i + 2) within
  // the vector when the blob is the last word.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (KeyTypeOK(f[i]) && BlobOK(f[i + 1])) {
      return authKey{kit::Join(std::span(f).first(i), " "), f[i], f[i + 1], kit::Join(std::span(f).subspan(i + 2), " ")};
    }
  }
  return std::nullopt;
}

// Returns the first match, the same entry that Apply rewrites. Later duplicates do not influence
// whether a present key counts as converged.
std::optional<authKey> findLine(const std::vector<std::string>& lines, const std::string& identity) {
  for (const auto& l : lines) {
    auto k = parseAuthLine(l);
    if (k && k->identity() == identity) return k;
  }
  return std::nullopt;
}

// Ends each line with a newline, the last one included. An empty list gives empty text, so
// removing the sole entry leaves an empty file.
std::string renderContent(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// ---- the file, reached without following links the user controls --------

// A descriptor closed when it goes.
struct Fd {
  // -1 means no descriptor. OpenDirNoFollow returns that value for a missing directory, so callers
  // test fd < 0 after checking for an error.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // Leaves the source at -1, so its destructor does not close the descriptor that now belongs
  // here.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep nothing.
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Avoids a doubled slash when the home directory is "/": the result is "/.ssh".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Only the user, root or this process may own what the module reads and
// writes for the user: anything else was put there by someone else.
Error CheckOwner(int fd, const std::string& path, uid_t uid) {
  struct stat st {};
  // Examines the open descriptor, so the answer concerns the object that will be used even if the
  // path is switched meanwhile. The path serves the messages alone.
  if (::fstat(fd, &st) != 0) return Errorf("stat %s: %w", path, SysErr(errno));
  if (st.st_uid != uid && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Errorf("refusing %s: owned by uid %d, neither the user (%d) nor root", path, st.st_uid, uid);
  }
  return {};
}

// Opens `name` inside `dirfd` as a directory, refusing a symbolic link.
// Missing: an empty descriptor and no error.
Result<Fd> OpenDirNoFollow(int dirfd, const std::string& name, const std::string& path) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  // Saved because the fstatat below may overwrite errno.
  int e = errno;
  if (e == ENOENT) return Fd();
  struct stat st {};
  // The open has already been refused at this point; this look-up just chooses a clearer message.
  // With O_DIRECTORY set, a link may be reported as ENOTDIR, so the error number alone would not
  // tell.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Errorf("refusing %s: it is a symbolic link", path);
  }
  return Errorf("open %s: %w", path, SysErr(e));
}

// Makes no call when the wanted ids are this process's own, which lets an ordinary account manage
// its own keys. A permission failure gets the hint that another user's keys need root.
Error chownIfNeeded(int fd, const std::string& path, uid_t uid, gid_t gid) {
  if (uid == ::getuid() && gid == ::getgid()) return {};
  int rc;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  int e = errno;
  if (e == EPERM || e == EACCES) {
    return Errorf("chown %s to %d:%d: %w (managing another user's keys needs root)", path, uid, gid, SysErr(e));
  }
  return Errorf("chown %s: %w", path, SysErr(e));
}

// What readAuthKeys found, handed on to writeAuthKeys. A missing file is a normal result with
// exists false and empty text, and its mode must then not be taken as one read from disk.
struct AuthFile {
  std::string path;
  std::string text;
  bool exists = false;
  mode_t mode = 0600;
};

// Walks from home to .ssh to the file, opening each step relative to the previous descriptor. If
// one of the three is missing, the result is an empty key list and not an error. Links are
// followed for the home path but refused below it.
Result<AuthFile> readAuthKeys(const UserInfo& u) {
  AuthFile f;
  std::string sshdir = JoinPath(u.home, ".ssh");
  f.path = JoinPath(sshdir, "authorized_keys");
  Fd home(::open(u.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (home.fd < 0) {
    if (errno == ENOENT) return f;
    return Errorf("read %s: %w", f.path, SysErr(errno));
  }
  ZELTRA_ASSIGN_OR_RETURN(Fd dir, OpenDirNoFollow(home.fd, ".ssh", sshdir));
  if (dir.fd < 0) return f;
  ZELTRA_TRY(CheckOwner(dir.fd, sshdir, u.uid));
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the regular-file test below
  // then refuses it. O_NOFOLLOW makes a link fail with ELOOP.
  Fd file(::openat(dir.fd, "authorized_keys", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    int e = errno;
    if (e == ENOENT) return f;
    if (e == ELOOP) return Errorf("refusing %s: it is a symbolic link", f.path);
    return Errorf("read %s: %w", f.path, SysErr(e));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Errorf("read %s: %w", f.path, SysErr(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("refusing %s: not a regular file", f.path);
  ZELTRA_TRY(CheckOwner(file.fd, f.path, u.uid));
  // A second name of a file that is not the user's (a hard link the user
  // made to a file of root's on the same file system) is not theirs to
  // have read, nor its mode copied onto their keys.
  if (st.st_nlink > 1 && st.st_uid != u.uid) {
    return Errorf("refusing %s: it has %d hard links and is owned by uid %d, not the user (%d)", f.path,
                  static_cast<int64_t>(st.st_nlink), st.st_uid, u.uid);
  }
  f.exists = true;
  f.mode = st.st_mode & 07777;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read %s: %w", f.path, SysErr(errno));
    }
    if (n == 0) break;
    f.text.append(buf, static_cast<size_t>(n));
  }
  return f;
}

// The .ssh directory, made when missing, mode 0700, given to the user.
Result<Fd> ensureSSHDir(const UserInfo& u) {
  std::string sshdir = JoinPath(u.home, ".ssh");
  // The home directory comes from the user database: follow it as it is,
  // making missing parents (not given to the user).
  std::string partial;
  // Starts at 1 so that the leading slash is not taken as an empty component. For "/home/alice" it
  // makes "/home" at pos 5 and "/home/alice" at pos 11. Directories that already exist give EEXIST
  // and keep their mode.
  for (size_t pos = 1; pos <= u.home.size(); ++pos) {
    if (pos == u.home.size() || u.home[pos] == '/') {
      partial = u.home.substr(0, pos);
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("mkdir %s: %w", sshdir, SysErr(errno));
    }
  }
  Fd home(::open(u.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (home.fd < 0) return Errorf("mkdir %s: %w", sshdir, SysErr(errno));
  ZELTRA_ASSIGN_OR_RETURN(Fd dir, OpenDirNoFollow(home.fd, ".ssh", sshdir));
  if (dir.fd < 0) {
    // EEXIST is accepted because another process may have made the entry since the failed open.
    // The second open refuses links again, so a link placed in that gap is not followed.
    if (::mkdirat(home.fd, ".ssh", 0700) != 0 && errno != EEXIST) return Errorf("mkdir %s: %w", sshdir, SysErr(errno));
    ZELTRA_ASSIGN_OR_RETURN(dir, OpenDirNoFollow(home.fd, ".ssh", sshdir));
    if (dir.fd < 0) return Errorf("mkdir %s: %w", sshdir, SysErr(ENOENT));
  }
  // The owner is checked before mode or ownership is touched, so a directory belonging to someone
  // else is refused unchanged.
  ZELTRA_TRY(CheckOwner(dir.fd, sshdir, u.uid));
  // Applies to an existing directory as well: a .ssh found at 0755 is narrowed to 0700 whenever a
  // present key has to be written.
  if (::fchmod(dir.fd, 0700) != 0) return Errorf("chmod %s: %w", sshdir, SysErr(errno));
  ZELTRA_TRY(chownIfNeeded(dir.fd, sshdir, u.uid, u.gid));
  return dir;
}

// Writes through a temporary sibling created exclusively under a random
// name (a name planted in advance is never opened), with mode and owner set
// on the descriptor, then renamed over the file.
Error writeAuthKeys(int dirfd, const AuthFile& f, const std::string& text, const UserInfo& u) {
  // An existing file keeps its permission bits, for example 0644, but loses setuid, setgid and
  // sticky bits. A new file gets 0600.
  mode_t mode = f.exists ? (f.mode & 0777) : 0600;
  std::string tmpname = "authorized_keys." + ids::RandomHex(8) + std::string(kit::kTempSuffix);
  std::string tmppath = JoinPath(JoinPath(u.home, ".ssh"), tmpname);
  Fd fd(::openat(dirfd, tmpname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.fd < 0) return Errorf("write tmp: %w", SysErr(errno));
  // Closes and removes the temporary file. The argument is built before the body runs, so the
  // cleanup calls cannot alter the errno it reports.
  auto fail = [&](Error e) {
    fd.reset();
    ::unlinkat(dirfd, tmpname.c_str(), 0);
    return e;
  };
  // The mode given to openat is reduced by the umask: under 077 a wanted 0644 would become 0600.
  // Setting it on the descriptor gives the exact bits.
  if (::fchmod(fd.fd, mode) != 0) return fail(Errorf("chmod tmp: %w", SysErr(errno)));
  if (Error e = chownIfNeeded(fd.fd, tmppath, u.uid, u.gid)) return fail(e);
  size_t off = 0;
  while (off < text.size()) {
    // A write may take fewer bytes than asked, so off advances by what was accepted and the loop
    // continues from there.
    ssize_t n = ::write(fd.fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("write tmp: %w", SysErr(errno)));
    }
    off += static_cast<size_t>(n);
  }
  // Closed by hand because a destructor could not report a late write error. The exchange leaves
  // -1 behind, so neither fail nor the destructor closes the number again.
  if (::close(std::exchange(fd.fd, -1)) != 0) return fail(Errorf("write tmp: %w", SysErr(errno)));
  // Source and target share one directory, so the rename swaps the entry in one step and readers
  // see either the old file or the new one. Other hard links to the old file keep its content.
  if (::renameat(dirfd, tmpname.c_str(), dirfd, "authorized_keys") != 0) {
    return fail(Errorf("rename %s → %s: %w", tmppath, f.path, SysErr(errno)));
  }
  return {};
}

class Module final : public kit::BuiltinModule {
 public:
  // An empty function, such as one made from nullptr, is replaced by systemLookup, so lookup_ can
  // be called without a test.
  explicit Module(LookupUser lookup) : lookup_(lookup ? std::move(lookup) : LookupUser(systemLookup)) {}

  std::string Name() const override { return "ssh"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Reads but does not write. Errors come back without a result, and otherwise an empty list of
  // reasons means the file already matches.
  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto u = lookup_(p->User);
    if (!u.ok()) return {std::nullopt, u.error()};
    auto f = readAuthKeys(*u);
    if (!f.ok()) return {std::nullopt, f.error()};
    authKey want = p->desired();
    auto found = findLine(kit::ContentLines(f->text), want.identity());
    std::vector<std::string> reasons;
    if (p->State == "absent") {
      if (found) reasons.push_back(Sprintf("key present in %s's authorized_keys; want absent", p->User));
    } else if (!found) {
      reasons.push_back(Sprintf("key not present in %s's authorized_keys → add", p->User));
    } else if (found->render() != want.render()) {
      reasons.push_back(Sprintf("authorized_keys line differs: %q → %q", found->render(), want.render()));
    }
    return {kit::CheckFromReasons(reasons), {}};
  }

  // A bad declaration returns an error with no result; later failures return an error together
  // with a failed step. The converged returns come before the directory helpers, so a run that
  // changes nothing leaves .ssh untouched.
  ApplyReply Apply(const context::Context&, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto fail = [&](Error e) { return ApplyReply{kit::FailedStep(sw), std::move(e)}; };
    auto u = lookup_(p->User);
    if (!u.ok()) return fail(u.error());
    auto f = readAuthKeys(*u);
    if (!f.ok()) return fail(f.error());
    authKey want = p->desired();
    auto lines = kit::ContentLines(f->text);
    auto found = findLine(lines, want.identity());
    if (p->State == "absent") {
      if (!found) return {kit::Converged(sw), {}};
      std::vector<std::string> kept;
      for (const auto& l : lines) {
        auto k = parseAuthLine(l);
        // Keeps comments, blank lines and unparsed lines, and drops each line with the wanted
        // identity, duplicates included.
        if (!k || k->identity() != want.identity()) kept.push_back(l);
      }
      auto dir = ensureExistingDir(*u);
      if (!dir.ok()) return fail(dir.error());
      if (Error e = writeAuthKeys(dir->fd, *f, renderContent(kept), *u)) return fail(e);
      return {kit::Applied(sw, Sprintf("removed authorized_keys line for %s", p->User)), {}};
    }
    if (found && found->render() == want.render()) return {kit::Converged(sw), {}};
    bool replaced = false;
    // Iterates by reference so the assignment edits the list in place and the entry keeps its
    // position. The break leaves later duplicates as they are, matching findLine, so the next run
    // converges.
    for (auto& l : lines) {
      auto k = parseAuthLine(l);
      if (k && k->identity() == want.identity()) {
        l = want.render();
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.push_back(want.render());
    auto dir = ensureSSHDir(*u);
    if (!dir.ok()) return fail(dir.error());
    if (Error e = writeAuthKeys(dir->fd, *f, renderContent(lines), *u)) return fail(e);
    return {kit::Applied(sw, Sprintf("%s authorized_keys line for %s", replaced ? "updated" : "added", p->User)), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override {
    ModuleDoc doc;
    doc.category = "SSH & security";
    doc.summary =
        "Manages a single entry in a user's ~/.ssh/authorized_keys, identified by its key material (key type and "
        "blob), rewriting its options and comment to match the declaration; re-applying an unchanged declaration "
        "reports no change.";
    doc.states = {
        {"present", "The file holds the line for key; the directory and file are ensured, and a matching entry's "
                    "options and comment are rewritten in place."},
        {"absent", "No line with that key material; all matching lines are removed, the file and directory "
                   "otherwise left alone."},
    };
    // Severity has a row here although Allowed() does not name it and parseParams does not read
    // it.
    doc.params = {
        {"key", "string", true, "", "The public key (\"<keytype> <blob> [comment]\") without an options prefix."},
        {"user", "string", true, "", "The account whose file is managed; another user's keys need root."},
        {"options", "list", false, "", "Options prefix as a comma-joined string or a list; present only."},
        {"comment", "string", false, "", "Overrides the comment carried in key; present only."},
        {"severity", "string", false, "high", "Overrides the reported drift severity."},
    };
    doc.examples = {
        {"Authorize a deployment key", "",
         "deploy-key:\n  ssh.present:\n    - user: deploy\n    - key: ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample deploy@ci\n"},
        {"Restricted key", "Options as a list and a comment.",
         "backup-key:\n  ssh.present:\n    - user: backup\n    - key: ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBackup\n"
         "    - options: [no-pty, no-agent-forwarding]\n    - comment: nightly backup\n"},
        {"Revoke a key", "By its key material.",
         "old-key:\n  ssh.absent:\n    - user: deploy\n    - key: ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQOld\n"},
    };
    doc.notes = {
        "Works on any POSIX host; no host tools are run.",
        "Managing another user's keys needs root; the ownership step says so otherwise.",
        "Not done: validation of the blob beyond its characters, set comparison of options, management of the "
        "whole file.",
        "absent carries neither options nor comment.",
    };
    return doc;
  }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  // For removals: the directory exists (the entry was read from it) and is
  // not created, re-moded or re-owned.
  static Result<Fd> ensureExistingDir(const UserInfo& u) {
    std::string sshdir = JoinPath(u.home, ".ssh");
    Fd home(::open(u.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home.fd < 0) return Errorf("open %s: %w", u.home, SysErr(errno));
    ZELTRA_ASSIGN_OR_RETURN(Fd dir, OpenDirNoFollow(home.fd, ".ssh", sshdir));
    // The entry was read moments before, so a missing directory means it disappeared in between.
    // That is an error here and not a reason to create it.
    if (dir.fd < 0) return Errorf("open %s: %w", sshdir, SysErr(ENOENT));
    ZELTRA_TRY(CheckOwner(dir.fd, sshdir, u.uid));
    return dir;
  }

  LookupUser lookup_;
};

}  // namespace

std::unique_ptr<kit::BuiltinModule> NewWith(LookupUser lookup) { return std::make_unique<Module>(std::move(lookup)); }

std::unique_ptr<statemgmt::Module> New() { return NewWith(nullptr); }

}  // namespace zeltra::statemgmt::stdlib::ssh
