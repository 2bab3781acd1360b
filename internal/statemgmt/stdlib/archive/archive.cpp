/*
 * Unpacks tar and zip archives below a target directory and remembers that it did, so that an
 * unchanged archive is not unpacked again. Check and Apply parse the declaration the same way and
 * share one convergence test, based either on the `creates` path or on a sentinel file holding the
 * archive's size and time. Apply then resolves the format, walks the entries through the
 * extraction policy and writes files relative to one open target descriptor. The sentinel is
 * written last, so a failed extraction is not recorded as done.
 */
#include "internal/statemgmt/stdlib/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <optional>

#include "pkg/digest/digest.h"
#include "pkg/extractpolicy/extractpolicy.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/unarchive/unarchive.h"
#include "pkg/zip/zip.h"

namespace zeltra::statemgmt::stdlib::archive {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

// The first line a sentinel must have. With a changed text the sentinels already on hosts no
// longer parse, and their archives are extracted once more.
constexpr std::string_view kSentinelHeader = "zeltrane-archive v1";

const kit::AllowList& Allowed() {
  // Allocated and never freed, so the list stays usable while other static objects are being
  // destroyed.
  static const kit::AllowList* a = new kit::AllowList{"target", "format", "creates", "strip_components"};
  return *a;
}

// The parsed declaration. After parsing, `format` is one of auto, tar, tar.gz, tar.bz2 and zip,
// with aliases resolved, and `strip` is not negative.
struct params {
  std::string archive;
  std::string state;
  std::string target;
  std::string format = "auto";
  std::string creates;
  int64_t strip = 0;
};

// Turns the parameters into values and reports wrong types, unknown keys and unknown formats.
// Whether the values make sense together with the name and state is left to validate.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.archive = d->name;
  p.state = d->state;
  const auto& m = d->params;
  ZELTRA_TRY(kit::ReadString(m, "target", &p.target));
  ZELTRA_ASSIGN_OR_RETURN(std::optional<std::string> format, kit::Params(m).OptString("format"));
  if (format) {
    const std::string& given = *format;
    // An empty format is treated like a missing one and keeps "auto".
    if (!given.empty()) {
      // The lookup ignores case, so "TGZ" becomes "tgz" and then "tar.gz". The error quotes the
      // text as it was given.
      std::string lower = kit::ToLower(given);
      static const std::map<std::string, std::string> aliases = {
          {"auto", "auto"},       {"tar", "tar"},       {"tar.gz", "tar.gz"}, {"tgz", "tar.gz"},
          {"tar.bz2", "tar.bz2"}, {"tbz2", "tar.bz2"}, {"tbz", "tar.bz2"},    {"zip", "zip"},
      };
      auto a = aliases.find(lower);
      if (a == aliases.end()) {
        return Errorf("format: unknown value %q (want auto, tar, tar.gz, tar.bz2 or zip)", given);
      }
      p.format = a->second;
    }
  }
  ZELTRA_TRY(kit::ReadString(m, "creates", &p.creates));
  if (auto it = m.find("strip_components"); it != m.end()) {
    auto n = kit::CoerceInt(it->second, kit::IntForm::ExactText);
    if (!n.ok()) return Errorf("strip_components: %w", n.error());
    // The inner error gets the parameter's name in front: -1 gives "strip_components: must be >=
    // 0, got -1".
    if (*n < 0) return Errorf("strip_components: %w", Errorf("must be >= 0, got %d", *n));
    p.strip = *n;
  }
  return p;
}

// Looks at the values alone and touches no file, so it can run when the host's state is unknown.
Error validate(const params& p) {
  if (p.archive.empty()) return Error::New("archive file path (the declaration name) is required");
  if (p.state != "present") return Errorf("invalid state %q: the only supported state is \"present\"", p.state);
  // Trimming serves the test for emptiness; the target itself is used as declared, surrounding
  // spaces included.
  if (kit::TrimSpace(p.target).empty()) return Error::New("target is required");
  if (p.creates.find_first_of("\r\n") != std::string::npos) return Error::New("creates must be a single line");
  const std::pair<const char*, const std::string*> named[] = {
      {"archive path", &p.archive}, {"target", &p.target}, {"creates", &p.creates}};
  for (const auto& [name, text] : named) {
    // The system calls take C strings, which end at the first NUL. A path with one inside would
    // silently name a different, shorter path.
    if (text->find('\0') != std::string::npos) return Errorf("%s must not contain NUL bytes", name);
  }
  return {};
}

// The common entry of Validate, Check and Apply, so that they accept and refuse the same
// declarations.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// An explicit format wins over the file name. Otherwise the ending decides without regard to case:
// "/tmp/App.TGZ" gives tar.gz. Apply asks for this after the convergence test, so an archive
// already extracted needs no known ending.
Result<std::string> detectFormat(const std::string& path, const std::string& format) {
  if (format != "auto") return format;
  std::string lower = kit::ToLower(path);
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return std::string("tar.gz");
  if (lower.ends_with(".tar.bz2") || lower.ends_with(".tbz2") || lower.ends_with(".tbz")) {
    return std::string("tar.bz2");
  }
  if (lower.ends_with(".tar")) return std::string("tar");
  if (lower.ends_with(".zip")) return std::string("zip");
  return Errorf("cannot infer archive format from %q; set format: explicitly", path);
}

// What tells one version of an archive from another without reading its contents.
struct identity {
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

// Errors carry the errno of the failed status call.
Result<identity> sourceIdentity(const std::string& path) {
  struct stat st {};
  // Follows links, so for a linked archive the identity is that of the file behind the link and
  // changes when the link is pointed elsewhere.
  if (::stat(path.c_str(), &st) != 0) return fsutil::NewPathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Errorf("%s is a directory, not an archive file", path);
  // Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007.
  return identity{static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Plain joining without any cleaning, which avoids a double slash below the root: "/" and "a" give
// "/a", "/opt" and "a" give "/opt/a".
std::string JoinPath(const std::string& dir, const std::string& rel) {
  if (!dir.empty() && dir.back() == '/') return dir + rel;
  return dir + "/" + rel;
}

// Returns nothing when the path is missing, is a link or is no regular file. The caller takes that
// as having no sentinel, which leads to an extraction and not to an error.
std::optional<std::string> ReadSmallFileNoFollow(const std::string& path) {
  // O_NONBLOCK matters when the path turns out to be a FIFO: the open would otherwise wait for a
  // writer before the file type can be looked at.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // The size is tested before each read of up to 4096 bytes, so with full reads the loop ends at
  // 65536 bytes, which is 16 of them. The rest of a longer file is ignored.
  while (out.size() < (1 << 16)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does, and the bytes read so far are
    // returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes the lines that ParseSentinel reads back. The source line is for people looking at the
// file; the parser does not use it.
Error writeSentinel(const std::string& sentinel, const std::string& archive, const identity& id) {
  std::string text = std::string(kSentinelHeader) + "\nsource=" + archive + "\nsize=" + std::to_string(id.size) +
                     "\nmtime=" + std::to_string(id.mtime_ns) + "\n";
  fsutil::AtomicOptions o;
  o.temp_name = pathutil::Base(sentinel) + ".tmp";
  // Losing the sentinel in a crash costs one more extraction, so the write is not forced to disk.
  o.fsync = false;
  Error err = fsutil::WriteFileAtomic(sentinel, text, 0644, o);
  if (!err) return {};
  // Tells a failed rename from a failure in an earlier step, so the message names the step that
  // went wrong.
  const auto* f = err.As<fsutil::AtomicWriteError>();
  if (f && f->step == fsutil::AtomicStep::Rename) return Errorf("rename sentinel: %w", err);
  return Errorf("write sentinel: %w", err);
}

// The verdict, with the text shown as the diff and as the description of the change. The reason is
// empty when converged.
struct convergence {
  bool converged = false;
  std::string reason;
};

// With `creates` set, the existence of that path decides and the sentinel plays no part. Without
// it, the sentinel must hold the archive's present size and time. An archive that is missing is an
// error just when an extraction would need it or the sentinel has to be compared.
Result<convergence> checkConverged(const params& p) {
  if (!p.creates.empty()) {
    // A relative path is taken below the target: "bin/app" with target "/opt/app" becomes
    // "/opt/app/bin/app".
    std::string cp = p.creates.front() == '/' ? p.creates : pathutil::Join({p.target, p.creates});
    struct stat st {};
    // Returns before the archive is looked at, so an archive that was deleted after its extraction
    // does no harm here.
    if (::stat(cp.c_str(), &st) == 0) return convergence{true, ""};
    // Just ENOENT means missing. Anything else, such as a denied access, leaves the state unknown
    // and must not start an extraction.
    if (errno != ENOENT) return Errorf("stat creates path %s: %w", cp, fsutil::NewPathError("stat", cp, errno));
  }
  auto id = sourceIdentity(p.archive);
  if (!id.ok()) {
    if (fsutil::IsNotExist(id.error())) return Errorf("archive file %s does not exist", p.archive);
    return Errorf("archive %s: %w", p.archive, id.error());
  }
  // A changed archive is not noticed in this mode; the missing path is the one reason to extract.
  if (!p.creates.empty()) {
    return convergence{false, Sprintf("creates path missing → extract %s into %s", p.archive, p.target)};
  }
  auto text = ReadSmallFileNoFollow(SentinelPath(p.target, p.archive));
  // No sentinel and an unreadable one both end up as invalid data, which means "not yet
  // extracted".
  SentinelData s = text ? ParseSentinel(*text) : SentinelData{};
  // Compared for equality and not for being newer, so putting back an older archive also leads to
  // a new extraction.
  if (s.valid && s.size == id->size && s.mtime_ns == id->mtime_ns) return convergence{true, ""};
  if (s.valid) return convergence{false, Sprintf("archive changed (size/mtime) → re-extract %s into %s", p.archive, p.target)};
  return convergence{false, Sprintf("not yet extracted → extract %s into %s", p.archive, p.target)};
}

// ---- extraction below an open target directory ----------------------------

class Fd {
 public:
  // Takes over the descriptor and closes it at the end of its life; -1 stands for none.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // Leaves the source at -1, so that the descriptor is closed once.
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-assignment would close the descriptor and keep nothing.
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor away; from here on the caller has to close it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Creates directories and files with calls relative to `root`, one path element at a time. It
// borrows that descriptor, so the owner has to outlive it. The textual paths it builds are not
// used to open anything here.
struct Extractor {
  std::string target;  // as declared, for messages
  int root = -1;       // the target directory, opened once

  Error escapes(std::string_view name) const { return Errorf("archive entry %q escapes the target directory", name); }

  // The path of the first `n` elements as text: target "/opt/app/" with {"bin", "x"} and n = 1
  // gives "/opt/app/bin".
  std::string Dest(const std::vector<std::string>& comps, size_t n) const {
    std::string d = pathutil::Clean(target);
    for (size_t i = 0; i < n; ++i) d = JoinPath(d, comps[i]);
    return d;
  }

  // Opens (creating when missing) the directory made of the first `n`
  // components, never following a link on the way.
  Result<Fd> OpenDirs(std::string_view name, const std::vector<std::string>& comps, size_t n) const {
    // A duplicate is taken because each step of the walk closes the directory before it, and the
    // root has to stay open for the next entry. With n = 0 the duplicate itself is the result.
    Fd cur(::dup(root));
    if (cur.get() < 0) return Errorf("mkdir %s: %w", target, fsutil::NewPathError("dup", target, errno));
    for (size_t i = 0; i < n; ++i) {
      const char* c = comps[i].c_str();
      int fd = ::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        // EEXIST is accepted, as somebody else may have created the name since the failed open.
        // The second open uses the same flags, so a link put there is refused as well.
        if (::mkdirat(cur.get(), c, 0755) != 0 && errno != EEXIST) {
          return Errorf("mkdir %s: %w", Dest(comps, i + 1), fsutil::NewPathError("mkdir", Dest(comps, i + 1), errno));
        }
        fd = ::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        // Saved first, because the status call below overwrites errno.
        int e = errno;
        struct stat st {};
        // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ENOTDIR instead of
        // ELOOP. Asking for the file type keeps a link from being described as an ordinary mkdir
        // failure.
        if (::fstatat(cur.get(), c, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return escapes(name);
        if (e == ELOOP) return escapes(name);
        return Errorf("mkdir %s: %w", Dest(comps, i + 1), fsutil::NewPathError("mkdir", Dest(comps, i + 1), e));
      }
      // Closes the parent and moves one level down, so the walk holds few descriptors however deep
      // the path is.
      cur = Fd(fd);
    }
    return cur;
  }

  Error Directory(std::string_view name, const std::vector<std::string>& comps, mode_t perm) const {
    ZELTRA_ASSIGN_OR_RETURN(Fd dir, OpenDirs(name, comps, comps.size()));
    // Sets the mode on the opened directory, whether it was just created or already there. Zero
    // means that the archive gave no mode, and the directory keeps its own.
    if (perm != 0 && ::fchmod(dir.get(), perm) != 0) {
      std::string dest = Dest(comps, comps.size());
      return Errorf("chmod %s: %w", dest, fsutil::NewPathError("chmod", dest, errno));
    }
    return {};
  }

  // Writes one regular file; `copy` streams the entry's bytes into a
  // descriptor and returns the error of a failed read or write.
  Error File(std::string_view name, const std::vector<std::string>& comps, mode_t perm,
             const std::function<Error(int)>& copy) const {
    // Opens the parents alone, which needs at least one element. The caller skips entries with
    // none left.
    ZELTRA_ASSIGN_OR_RETURN(Fd dir, OpenDirs(name, comps, comps.size() - 1));
    std::string dest = Dest(comps, comps.size());
    mode_t mode = perm != 0 ? perm : 0644;
    // An existing file is emptied and overwritten in place. O_NOFOLLOW refuses a link under the
    // final name, and O_NONBLOCK keeps the open from waiting on a FIFO that has no reader.
    int fd = ::openat(dir.get(), comps.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      mode);
    if (fd < 0) {
      int e = errno;
      if (e == ELOOP) return escapes(name);
      return Errorf("create %s: %w", dest, fsutil::NewPathError("open", dest, e));
    }
    Fd file(fd);
    struct stat st {};
    // The open can succeed on something that is no regular file, such as a device. Nothing is
    // written to it, and the name is reported as taken.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return Errorf("create %s: %w", dest, fsutil::NewPathError("open", dest, EEXIST));
    }
    if (Error err = copy(fd)) return Errorf("write %s: %w", dest, err);
    // The mode is set exactly (the umask narrowed the creation mode), on
    // the descriptor that was written.
    if (::fchmod(fd, mode) != 0) return Errorf("chmod %s: %w", dest, fsutil::NewPathError("chmod", dest, errno));
    // Closed by hand because a delayed write error can show up here, which the destructor would
    // drop. Releasing first prevents a second close.
    if (::close(file.release()) != 0) return Errorf("close %s: %w", dest, fsutil::NewPathError("close", dest, errno));
    return {};
  }
};

// The archive module's terms of the shared extraction policy: the names of
// archives made anywhere are taken as tar takes them (white space around a
// name dropped, "\" a separator, an absolute name put below the target),
// links and special files are never made, and an entry named twice is
// written twice, the later one last, as an appended tar member replaces an
// earlier one. ".." stays refused.
const extractpolicy::Options kEntryRules{.absolute = extractpolicy::Options::Absolute::BelowDestination,
                                         .links = extractpolicy::Options::Links::Skip,
                                         .duplicates = extractpolicy::Options::Duplicates::Allow,
                                         .trim_space = true,
                                         .backslash_separates = true};

// The policy's refusal in this module's words.
Error entryError(std::string_view name, const Error& refusal) {
  // A ".." element gets a message of its own; the other refusals are all worded as leaving the
  // target.
  const auto* r = refusal.As<extractpolicy::Refusal>();
  if (r && r->reason == extractpolicy::Reason::DotDot) {
    return Errorf("archive entry %q contains a '..' path component", name);
  }
  return Errorf("archive entry %q escapes the target directory", name);
}

// The admitted elements of `name` with `strip` leading ones dropped (empty:
// the entry is skipped), which must land inside `target`.
Result<std::vector<std::string>> placeEntry(std::string_view target, std::string_view name,
                                            std::vector<std::string> comps, int64_t strip) {
  if (comps.empty()) return comps;
  if (strip > 0) {
    // Dropping as many elements as there are leaves nothing to create: "a/b" with 2 gives an empty
    // list, while "a/b/c" with 1 gives {"b", "c"}. Both sides are compared as unsigned 64-bit
    // values, and strip is positive here.
    if (static_cast<uint64_t>(comps.size()) <= static_cast<uint64_t>(strip)) return std::vector<std::string>{};
    comps.erase(comps.begin(), comps.begin() + strip);
  }
  // This works on the text of the path and knows nothing of links on disk; those are dealt with
  // when OpenDirs walks the elements. The target itself is refused too, as an entry must land
  // below it.
  std::string clean_target = pathutil::Clean(target);
  std::string dest = clean_target;
  for (const auto& c : comps) dest = JoinPath(dest, c);
  dest = pathutil::Clean(dest);
  if (dest == clean_target || !pathutil::IsWithin(clean_target, dest)) {
    return Errorf("archive entry %q escapes the target directory", name);
  }
  return comps;
}

// What a zip entry is and its permission bits, from the creating system's
// external attributes.
struct entryMode {
  extractpolicy::Kind kind;
  mode_t perm;
};

// Reads the attributes by the system named as creator. For an unlisted creator the entry is a
// file, or a directory if its name ends in a slash, with mode 0, which for files later becomes
// 0644.
entryMode ZipMode(const zip::Entry& z) {
  using extractpolicy::Kind;
  constexpr int kFAT = 0, kUnix = 3, kNTFS = 11, kVFAT = 14, kMacOS = 19;
  // The upper byte names the system: 0x031E gives 3, which is Unix.
  const int creator = z.made_by >> 8;
  mode_t mode = 0;
  Kind kind = Kind::File;
  if (creator == kUnix || creator == kMacOS) {
    // The upper half holds the Unix mode: 0x81A40000 gives octal 100644, a regular file with 0644.
    // The mask below keeps the nine permission bits and drops set-user-ID, set-group-ID and
    // sticky.
    mode_t unix_mode = static_cast<mode_t>(z.external_attributes >> 16);
    mode = unix_mode & 0777;
    switch (unix_mode & S_IFMT) {
      // A mode without type bits is taken as a regular file.
      case 0:
      case S_IFREG: break;
      case S_IFDIR: kind = Kind::Directory; break;
      case S_IFLNK: kind = Kind::SymbolicLink; break;
      default: kind = Kind::Special; break;
    }
  } else if (creator == kFAT || creator == kNTFS || creator == kVFAT) {
    if (z.external_attributes & 0x10) {
      kind = Kind::Directory;
      mode = 0777;
    } else {
      mode = 0666;
    }
    // A read-only mark removes the write bits: 0666 becomes 0444, and 0777 of a directory becomes
    // 0555.
    if (z.external_attributes & 0x01) mode &= ~0222u;
  }
  // A trailing slash comes last and overrides the kind found in the attributes.
  if (!z.name.empty() && z.name.back() == '/') kind = Kind::Directory;
  return {kind, mode};
}

// A zip's entries are what its central directory says, in its order; the
// library's own reading of their attributes is used only when the
// directory cannot be read here.
class zipModes {
 public:
  explicit zipModes(int fd) {
    auto entries = zip::ReadDirectory(fd);
    // A failed read is not an error at this point: the directory stays unset, and Of falls back on
    // the library's values.
    if (!entries.ok()) return;
    directory_ = std::move(*entries);
    // emplace keeps the first position of a name that occurs twice; the later one is still found
    // by its index.
    for (size_t i = 0; i < directory_->size(); ++i) by_name_.emplace((*directory_)[i].name, i);
  }

  // The mode of `e`, the `index`th entry the library returns.
  entryMode Of(size_t index, const unarchive::Entry& e) const {
    if (!directory_) return {e.kind, e.perm};
    // Position and name must both agree, which gives repeated names their own attributes. The
    // search by name serves a library that returns entries in another order.
    if (index < directory_->size() && (*directory_)[index].name == e.name) return ZipMode((*directory_)[index]);
    auto it = by_name_.find(e.name);
    // An entry the directory does not list counts as special, and special files are never made.
    if (it == by_name_.end()) return {extractpolicy::Kind::Special, 0};
    return ZipMode((*directory_)[it->second]);
  }

 private:
  std::optional<std::vector<zip::Entry>> directory_;
  std::map<std::string, size_t> by_name_;
};

// Expects a format that is already resolved; whatever is not named here, "auto" included, is read
// as plain tar.
unarchive::Format formatOf(const std::string& format) {
  if (format == "zip") return unarchive::Format::Zip;
  if (format == "tar.gz") return unarchive::Format::TarGzip;
  if (format == "tar.bz2") return unarchive::Format::TarBzip2;
  return unarchive::Format::Tar;
}

// Stops at the first error. Entries written before it stay on disk, and since the caller then
// writes no sentinel, the next run starts over and overwrites them.
Error extract(const std::string& archive_path, const std::string& target, const std::string& format, int64_t strip) {
  // The target itself may be a link to a directory, as O_NOFOLLOW is not given here. From this
  // point on the descriptor is used, so replacing the target's path during the run does not
  // redirect later entries.
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Errorf("mkdir %s: %w", target, fsutil::NewPathError("open", target, errno));
  Extractor x{target, root.get()};
  const bool zip = format == "zip";
  Fd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    Error cause = fsutil::NewPathError("open", archive_path, errno);
    return zip ? Errorf("open zip %s: %w", archive_path, cause) : Errorf("open %s: %w", archive_path, cause);
  }
  // Filled for zip alone; tar entries use the kind and mode the reader gives.
  std::optional<zipModes> modes;
  if (zip) modes.emplace(file.get());

  auto reader = unarchive::Reader::Open(file.get(), formatOf(format));
  if (!reader.ok()) {
    if (zip) return Errorf("open zip %s: %w", archive_path, reader.error());
    if (format == "tar.gz") return Errorf("gzip %s: %w", archive_path, reader.error());
    return Errorf("tar read: %w", reader.error());
  }
  // One policy serves the whole archive, and not a new one per entry.
  extractpolicy::Policy policy(kEntryRules);
  // The index also counts entries that are skipped, because it has to keep step with the positions
  // in the zip directory.
  for (size_t index = 0;; ++index) {
    auto next = (*reader)->Next();
    if (!next.ok()) {
      if (zip) return Errorf("open zip %s: %w", archive_path, next.error());
      return Errorf("tar read: %w", next.error());
    }
    if (!*next) break;
    const unarchive::Entry& e = **next;
    entryMode mode = modes ? modes->Of(index, e) : entryMode{e.kind, e.perm};
    // The policy judges the kind found in the zip directory, so a link recorded there is skipped
    // even if the reader calls it a file.
    auto admitted = policy.Admit(e.name, mode.kind, e.link);
    if (!admitted.ok()) return entryError(e.name, admitted.error());
    ZELTRA_ASSIGN_OR_RETURN(auto comps, placeEntry(target, e.name, std::move(admitted->elements), strip));
    // The skip is looked at after the placement, so an entry that would not be created still fails
    // the run when its path leads out of the target.
    if (comps.empty() || admitted->skip) continue;
    if (mode.kind == extractpolicy::Kind::Directory) {
      ZELTRA_TRY(x.Directory(e.name, comps, mode.perm));
      continue;
    }
    std::string dest = x.Dest(comps, comps.size());
    ZELTRA_TRY(x.File(e.name, comps, mode.perm, [&](int fd) { return (*reader)->CopyTo(fd, dest); }));
  }
  return {};
}

// The parameter table repeats the names in Allowed and the defaults in params, and the format text
// repeats the aliases in parseParams. A change to one has to be made in the other.
ModuleDoc makeDoc() {
  ModuleDoc d;
  d.summary =
      "Extracts an archive (tar, tar.gz, tar.bz2, or zip) into a target directory. Idempotent: a sentinel recording "
      "the archive's size and mtime (or a `creates` path) lets re-applying an unchanged declaration report no "
      "change.";
  d.category = "Files & VCS";
  d.states = {{"present",
               "The archive's contents are extracted under `target`; extracted again when the archive's size or "
               "modification time changes, or, with `creates`, only when the `creates` path is missing."}};
  d.params = {
      {"target", "string", true, "",
       "Directory to extract into, created with mode 0755 when absent. The declaration name is the archive path."},
      {"format", "string", false, "auto",
       "auto, tar, tar.gz (tgz), tar.bz2 (tbz2, tbz) or zip; `auto` infers the format from the file name."},
      {"creates", "string", false, "",
       "When this path exists (absolute, or relative to `target`) the archive counts as extracted and is never "
       "read."},
      {"strip_components", "int", false, "0",
       "Leading path components stripped from every entry, as tar's strip-components option does."},
  };
  d.examples = {
      {"Extract a tarball into a directory", "",
       "archive:\n  /var/cache/app/app-1.2.0.tar.gz:\n    state: present\n    target: /opt/app\n"},
      {"Fetch then extract, with a creates guard",
       "The `require` orders the extraction after the file fetch; `creates` skips re-extraction once the marker "
       "exists.",
       "archive:\n  /var/cache/app/release.tgz:\n    state: present\n    target: /opt/app\n    format: tar.gz\n"
       "    strip_components: 1\n    creates: bin/app\n    require:\n      - file: /var/cache/app/release.tgz\n"},
      {"Unzip a bundle", "",
       "archive:\n  /var/cache/site/bundle.zip:\n    state: present\n    target: /srv/site\n    format: zip\n"},
  };
  d.notes = {
      "Extraction runs in-process, with no external tar or unzip program.",
      "The module is extract-only: its sole state is `present`, and removing an extracted tree is out of its scope.",
      "Supported formats are tar, tar.gz (tgz), tar.bz2 (tbz2, tbz) and zip; .tar.xz, .tar.zst and .7z are not.",
      "Every entry path must stay within `target` (entries that would climb out of it, by \"..\", by a symbolic "
      "link already under the target or otherwise, are refused); symbolic-link, hard-link and device entries are "
      "skipped, not created.",
      "Re-extraction overwrites archived files in place and leaves other files in `target` untouched (there is no "
      "clean mode); touching the archive without changing its contents triggers a re-extraction, since its identity "
      "is size and time, not a content hash.",
      "Ownership, preserved times and limits on extracted size or entry count (zip bombs) are out of scope for v1.0.",
  };
  return d;
}

// Holds no state between calls: whatever Check or Apply needs is read again from the declaration
// and the disk.
class Module final : public kit::BuiltinModule {
 public:
  std::string Name() const override { return "archive"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Reports and changes nothing. A failed parse or status call gives an error with no check
  // result, so it is not mistaken for drift.
  CheckReply Check(const context::Context&, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto c = checkConverged(*p);
    if (!c.ok()) return {std::nullopt, c.error()};
    ModuleCheckResult r;
    r.matches = c->converged;
    r.diff = c->reason;
    return {r, {}};
  }

  ApplyReply Apply(const context::Context&, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    // The state is determined again instead of relying on an earlier Check, so a repeated Apply of
    // an unchanged archive extracts nothing.
    auto c = checkConverged(*p);
    if (!c.ok()) return {std::nullopt, c.error()};
    if (c->converged) return {kit::Converged(sw), {}};
    // Failures from here on carry a step result with the planned change, unlike the earlier ones,
    // which return an error alone.
    auto fail = [&](Error err) { return ApplyReply{kit::FailedStep(sw, c->reason), std::move(err)}; };
    auto format = detectFormat(p->archive, p->format);
    if (!format.ok()) return fail(format.error());
    // Taken before the extraction. If the archive is replaced while it is being read, the sentinel
    // holds the old size and time, and the next check sees a difference. Taken afterwards, it
    // would vouch for contents that were never extracted.
    auto id = sourceIdentity(p->archive);
    if (!id.ok()) return fail(Errorf("archive %s: %w", p->archive, id.error()));
    // Must come before extract, which opens the target and does not create it.
    if (Error err = fsutil::MkdirAll(p->target, 0755)) return fail(Errorf("mkdir %s: %w", p->target, err));
    if (Error err = extract(p->archive, p->target, *format, p->strip)) return fail(err);
    // With `creates` no sentinel is left in the target. If the archive does not contain that path,
    // the next check still finds it missing.
    if (p->creates.empty()) {
      if (Error err = writeSentinel(SentinelPath(p->target, p->archive), p->archive, *id)) {
        StateResult r = kit::FailedStep(sw, c->reason);
        // The files have been extracted by now, so the host did change although the step failed.
        r.changed = true;
        return {r, Errorf("write extraction marker: %w", err)};
      }
    }
    return {kit::Applied(sw, c->reason, "extracted"), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    // The test is a second Check, so after an Apply it holds when the sentinel or the `creates`
    // path is found on disk.
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override { return makeDoc(); }

  statemgmt::DriftSeverity DriftSeverity(const Declaration*, const ModuleCheckResult*) const override {
    return statemgmt::DriftSeverity::Medium;
  }
};

}  // namespace

// Applies the entry rules to a single name, without an archive. The policy is made anew, so calls
// do not influence one another. An empty list means that stripping left nothing; "a/b" with strip
// 1 gives {"b"}.
Result<std::vector<std::string>> SanitizeEntryPath(std::string_view target, std::string_view name, int64_t strip) {
  auto elements = extractpolicy::Policy(kEntryRules).Name(name);
  if (!elements.ok()) return entryError(name, elements.error());
  return placeEntry(target, name, std::move(*elements), strip);
}

// The name depends on the archive's path, so several archives can share a target without
// overwriting each other's sentinel. The path's text is hashed and not the contents: an archive
// that was moved has no sentinel under its new path and is extracted again.
std::string SentinelPath(std::string_view target, std::string_view archive_path) {
  return pathutil::Join({target, ".zeltrane-archive." + digest::Sha256Hex(archive_path).substr(0, 8)});
}

// Lenient about lines it does not understand, strict about the result: the data is valid only with
// the right header and readable values for both size and mtime. When a key is repeated, the later
// value counts.
SentinelData ParseSentinel(std::string_view text) {
  SentinelData s;
  auto lines = kit::ContentLines(kit::TrimSpace(text));
  if (lines.empty() || kit::TrimSpace(lines[0]) != kSentinelHeader) return s;
  bool has_size = false, has_time = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = kit::TrimSpace(lines[i]);
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = kit::TrimSpace(l.substr(0, eq));
    std::string_view val = kit::TrimSpace(l.substr(eq + 1));
    int64_t v = 0;
    // from_chars does not accept a leading plus sign, so it is removed first.
    std::string_view num = !val.empty() && val.front() == '+' ? val.substr(1) : val;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // The number must fill the whole value: "12x" stops early, and a number too large for 64 bits
    // gives an error code. Either way the line is passed over, which leaves its key unset.
    if (num.empty() || ec != std::errc() || p != num.data() + num.size()) continue;
    if (key == "size") {
      s.size = v;
      has_size = true;
    } else if (key == "mtime") {
      s.mtime_ns = v;
      has_time = true;
    }
  }
  s.valid = has_size && has_time;
  return s;
}

std::unique_ptr<statemgmt::Module> New() { return std::make_unique<Module>(); }

}  // namespace zeltra::statemgmt::stdlib::archive
