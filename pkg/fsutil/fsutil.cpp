/*
 * Wraps the POSIX file calls in functions that return an Error or Result carrying the operation,
 * the path and the errno. Failures are built by NewPathError or NewLinkError, and ErrnoOf and the
 * Is... predicates read the number back out of the payload. WriteFileAtomic prepares a temporary
 * sibling completely before renaming it over the target, and wraps its failures once more with the
 * step reached. The readers share ReadAll and its size limit, while the tree functions work on
 * directories, with RemoveTree descending through descriptors. Descriptors are closed on leaving a
 * function unless they are its result.
 */
#include "pkg/fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/ids/ids.h"

namespace zeltra::fsutil {

// Makes the system's text fit after a colon: "No such file or directory" becomes "no such file or
// directory", while a capital in second place, as in "RFS", leaves the text alone. An empty text
// falls back to the number.
std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form may return a pointer to a constant string and leave `buf` untouched, so only the
  // returned pointer is used.
  const char* msg = ::strerror_r(err, buf, sizeof buf);  // GNU form
  std::string s = msg ? msg : "";
  if (s.empty()) return "errno " + std::to_string(err);
  // Lower the first letter unless it starts an acronym ("RFS specific error").
  if (s.size() == 1 || !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// Gives messages such as "open /a/b: permission denied". The number goes into the payload as well,
// so callers can test the kind of failure without parsing text.
Error NewPathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::WithPayload(std::move(msg), PathError{std::string(op), std::string(path), "", err});
}

Error NewLinkError(std::string_view op, std::string_view old_path, std::string_view new_path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(old_path).append(" ").append(new_path).append(": ").append(ErrnoText(err));
  return Error::WithPayload(std::move(msg),
                            PathError{std::string(op), std::string(old_path), std::string(new_path), err});
}

// 0 stands for "no PathError found". None of the predicates below matches 0, so they answer false
// for errors from elsewhere.
int ErrnoOf(const Error& err) {
  const PathError* pe = err.As<PathError>();
  return pe ? pe->err : 0;
}

bool IsNotExist(const Error& err) {
  int e = ErrnoOf(err);
  return e == ENOENT;
}

// ENOTEMPTY counts too: it is what removing or renaming over a directory gives when something is
// still in it.
bool IsExist(const Error& err) {
  int e = ErrnoOf(err);
  return e == EEXIST || e == ENOTEMPTY;
}

bool IsPermission(const Error& err) {
  int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

namespace detail {

// Lets callers skip an fchown that would change nothing. Both ids must match: a file of 1000:100
// still needs the change when 1000:1000 is wanted.
bool NeedsChown(int fd, const Owner& owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;  // let fchown report the problem
  return st.st_uid != owner.uid || st.st_gid != owner.gid;
}

}  // namespace detail

using detail::NeedsChown;

namespace {

// Closes its descriptor at the end of the scope. Setting `fd` to -1 takes the descriptor away from
// it, as WriteFileAtomic does before closing by hand.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string JoinDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Keeps the message of `cause` and passes it on as the cause, so a caller can ask for the
// AtomicWriteError with its step and still use IsExist or IsNotExist on the same error.
Error StepError(AtomicStep step, const std::string& temp_path, Error cause) {
  std::string msg = cause.Message();
  return Error::WithPayload(std::move(msg), AtomicWriteError{step, temp_path, cause}, cause);
}

FileInfo ToInfo(const struct stat& st) {
  FileInfo fi;
  fi.mode = st.st_mode;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.size = st.st_size;
  fi.nlink = st.st_nlink;
  fi.mtime = st.st_mtim;
  return fi;
}

}  // namespace

// A write may take only part of the data: of 10 bytes it may take 4, and the next round then
// offers the 6 from offset 4. An interrupted call moved nothing and is repeated from the same
// offset. Empty data makes no system call.
Error WriteAll(int fd, std::string_view data, std::string_view name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", name, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// The order of the steps carries the guarantee: create, owner, mode, content, fsync, close,
// rename, then fsync of the directory. Up to the rename, a failure removes the temporary file and
// leaves the target as it was.
Error WriteFileAtomic(std::string_view path_view, std::string_view data, mode_t mode, const AtomicOptions& opts) {
  const std::string path(path_view);
  size_t slash = path.rfind('/');
  // The directory keeps its trailing slash ("/" for files in the root).
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // "/etc/x" splits into "/etc/" and "x"; a bare "x" has an empty directory part, opened below as
  // ".".
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Such a path, "a/" for example, can only mean a directory. It is refused before anything is
  // created.
  if (base.empty() || base == "." || base == "..") {
    return StepError(AtomicStep::Create, "", NewPathError("open", path, EISDIR));
  }

  mode &= 07777;
  std::optional<Owner> owner = opts.owner;
  // Follows links, so the values are those of the file behind the path. If there is none, the
  // arguments stand, and an owner given explicitly wins over the existing one.
  if (opts.keep_existing_mode || opts.keep_existing_owner) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      // The mask is narrower than the one for the caller's mode: set-id and sticky bits are not
      // carried over, so an existing 04755 gives 0755.
      if (opts.keep_existing_mode) mode = st.st_mode & 0777;
      if (opts.keep_existing_owner && !owner) owner = Owner{st.st_uid, st.st_gid};
    }
  }

  const bool fixed = !opts.temp_name.empty() && opts.temp_name.find('*') == std::string::npos;
  // For "out" with no temp_name this gives ".out.<hex>" plus the suffix. In a pattern only the
  // last '*' is replaced, so "a*b*" becomes "a*b<hex>", and temp_suffix is not used.
  auto make_name = [&]() -> std::string {
    std::string hex = ids::RandomHex(8);
    if (opts.temp_name.empty()) return "." + base + "." + hex + opts.temp_suffix;
    std::string n = opts.temp_name;
    size_t star = n.rfind('*');
    if (star != std::string::npos) n.replace(star, 1, hex);
    return n;
  };

  std::string tmp_name = make_name();
  std::string tmp_path = JoinDir(dir, tmp_name);
  // Every step works relative to the directory, so a directory renamed
  // meanwhile cannot send the rename elsewhere.
  int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    int e = errno;
    return StepError(AtomicStep::Create, tmp_path, NewPathError("open", tmp_path, e));
  }
  FdCloser dir_closer{dirfd};
  int fd = -1;
  bool removed_leftover = false;
  // A random name that is taken is replaced by a new one, up to 16 tries in all. With a fixed name
  // make_name returns the same name again, so a retry makes sense only after the leftover was
  // removed.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (attempt > 0) {
      tmp_name = make_name();
      tmp_path = JoinDir(dir, tmp_name);
    }
    // O_EXCL never follows a link at the name, dangling or not.
    fd = ::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    int e = errno;
    if (e != EEXIST) return StepError(AtomicStep::Create, tmp_path, NewPathError("open", tmp_path, e));
    if (!fixed) continue;  // another random name
    struct stat st;
    // Only a regular file is removed, and only once. If the name is taken again after that,
    // another writer may be using it, so the call fails instead of deleting that file too.
    if (!removed_leftover && ::fstatat(dirfd, tmp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      // A leftover of an interrupted write.
      removed_leftover = true;
      // ENOENT means that someone else removed it first; the name is free either way.
      if (::unlinkat(dirfd, tmp_name.c_str(), 0) == 0 || errno == ENOENT) continue;
    }
    return StepError(AtomicStep::Create, tmp_path, NewPathError("open", tmp_path, EEXIST));
  }
  if (fd < 0) return StepError(AtomicStep::Create, tmp_path, NewPathError("open", tmp_path, EEXIST));

  FdCloser file{fd};
  // Callers build `cause` from a saved errno first, since the close and unlink here may overwrite
  // errno. The unlink goes through `dirfd`, so it finds the file even if the directory was
  // renamed.
  auto fail = [&](AtomicStep step, Error cause) {
    if (file.fd >= 0) {
      ::close(file.fd);
      file.fd = -1;
    }
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    return StepError(step, tmp_path, std::move(cause));
  };

  // Owner first: a change of owner may clear set-id bits that chmod sets.
  if (owner && NeedsChown(fd, *owner) && ::fchown(fd, owner->uid, owner->gid) != 0) {
    int e = errno;
    return fail(AtomicStep::Chown, NewPathError("chown", tmp_path, e));
  }
  // The file was created with 0600, so nobody else could open it until now. Unlike the mode given
  // to open, fchmod is not cut down by the umask.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    return fail(AtomicStep::Chmod, NewPathError("chmod", tmp_path, e));
  }
  if (Error e = WriteAll(fd, data, tmp_path)) return fail(AtomicStep::Write, e);
  // Must come before the rename. Otherwise a crash could leave the path naming a file whose
  // content never reached the disk.
  if (opts.fsync && ::fsync(fd) != 0) {
    int e = errno;
    return fail(AtomicStep::Sync, NewPathError("sync", tmp_path, e));
  }
  // Given up before the close: Linux releases the descriptor even when close reports an error, and
  // a second close could hit a number already reused by another thread.
  file.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    int e = errno;
    return fail(AtomicStep::Close, NewPathError("close", tmp_path, e));
  }
  if (::renameat(dirfd, tmp_name.c_str(), dirfd, base.c_str()) != 0) {
    int e = errno;
    return fail(AtomicStep::Rename, NewLinkError("rename", tmp_path, path, e));
  }
  // The rename is a change to the directory, so making it durable needs a sync of its own. `fail`
  // is not used here because the temporary name no longer exists; a caller that gets SyncDir must
  // take the target as replaced.
  if (opts.fsync_dir && ::fsync(dirfd) != 0) {
    int e = errno;
    // The new content is in place; only its durability is in doubt.
    return StepError(AtomicStep::SyncDir, tmp_path, NewPathError("sync", dir.empty() ? "." : dir, e));
  }
  return {};
}

namespace {

// Repeats `io` (a pread or pwrite of up to `left` bytes at an offset, given
// how far it has come) through short transfers and interruptions, until
// `n` bytes have moved or one transfers nothing (a read at the end of the
// file). The bytes moved, or the system error number negated.
template <class Io>
ssize_t allAt(size_t n, Io io) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = io(done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A count is never negative, so the sign alone tells an error from a result.
      return -errno;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  // With n = 10, transfers of 6 and 4 give 10; a transfer of 6 followed by 0 gives 6. The caller
  // decides whether falling short is an error.
  return static_cast<ssize_t>(done);
}

off_t at(int64_t offset, size_t done) { return static_cast<off_t>(offset + static_cast<int64_t>(done)); }

}  // namespace

// Uses pwrite, which leaves the descriptor's own position alone, so calls for separate ranges do
// not disturb each other through it. Falling short without an error number is reported as EIO.
Error WriteAllAt(int fd, std::string_view data, int64_t offset, std::string_view name) {
  ssize_t r = allAt(data.size(),
                    [&](size_t done, size_t left) { return ::pwrite(fd, data.data() + done, left, at(offset, done)); });
  if (r < 0) return NewPathError("write", name, static_cast<int>(-r));
  if (static_cast<size_t>(r) < data.size()) return NewPathError("write", name, EIO);  // wrote nothing, said nothing
  return {};
}

// Fewer bytes than `buf` holds means the end of the file and is no error: 100 bytes asked for at
// offset 950 of a 1000-byte file give 50. Callers must check the count.
Result<size_t> ReadFullAt(int fd, std::span<char> buf, int64_t offset, std::string_view name) {
  ssize_t r = allAt(buf.size(),
                    [&](size_t done, size_t left) { return ::pread(fd, buf.data() + done, left, at(offset, done)); });
  if (r < 0) return NewPathError("read", name, static_cast<int>(-r));
  return static_cast<size_t>(r);
}

// Opens whatever the path names, so a FIFO without a writer blocks here; ReadRegularFile refuses
// it instead.
Result<std::string> ReadFile(std::string_view path_view, size_t max_bytes) {
  const std::string path(path_view);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return NewPathError("open", path, e);
  }
  FdCloser closer{fd};
  return ReadAll(fd, path, max_bytes);
}

// Attached as a cause to the errors of OpenRegular, which also repeat its text in their message.
const Error ErrNotRegular = Error::New("not a regular file");

// The caller owns the descriptor returned. The first check avoids opening a device or FIFO at all,
// as opening alone can have effects. Should one take the name between check and open, O_NONBLOCK
// keeps the open from waiting on a FIFO and O_NOCTTY keeps a terminal from becoming the
// controlling one.
Result<int> OpenRegular(std::string_view path_view) {
  const std::string path(path_view);
  auto refuse = [&] { return Error::WithCauses("open " + path + ": " + ErrNotRegular.Message(), {ErrNotRegular}); };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    return NewPathError("open", path, e);
  }
  if (!S_ISREG(st.st_mode)) return refuse();
  // Checked again on what was opened: the name may have been swapped.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return NewPathError("open", path, e);
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse();
  }
  return fd;
}

// Reads from the current position to the end and leaves `fd` open. The size from fstat serves only
// for an early refusal and to reserve memory: a file may grow meanwhile, and files under /proc
// report 0, so the loop runs until read returns 0.
Result<std::string> ReadAll(int fd, std::string_view name, size_t max_bytes) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return NewPathError("read", name, EFBIG);
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return NewPathError("read", name, e);
    }
    if (n == 0) break;
    // The limit itself is allowed: with max_bytes 10 and 8 bytes held, 2 more pass and 3 give
    // EFBIG. Nothing is returned truncated.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return NewPathError("read", name, EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadRegularFile(std::string_view path, size_t max_bytes) {
  ZELTRA_ASSIGN_OR_RETURN(int fd, OpenRegular(path));
  FdCloser closer{fd};
  return ReadAll(fd, path, max_bytes);
}

// The caller owns the descriptor. The file has no name, so its space is freed when the last
// descriptor closes, even if the process dies.
Result<int> CreateUnnamedFile(std::string_view dir_view) {
  std::string dir(dir_view);
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  int e = errno;
  // Not every file system makes unnamed files (EOPNOTSUPP), and kernels
  // without O_TMPFILE take it for O_DIRECTORY (EISDIR).
  if (e != EOPNOTSUPP && e != EISDIR) return NewPathError("open", dir, e);
  // Fallback: a named file, unlinked as soon as it is open. It is visible for a moment, hence the
  // random name, O_EXCL and mode 0600.
  std::string name = JoinDir(dir, ".unnamed-" + ids::RandomHex(8));
  fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    e = errno;
    return NewPathError("open", dir, e);
  }
  ::unlink(name.c_str());
  return fd;
}

Result<std::string> RealPath(std::string_view path_view) {
  const std::string path(path_view);
  // With a null buffer realpath allocates the result, which is why it is freed below. Every
  // element of the path must exist.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) {
    int e = errno;
    return NewPathError("stat", path, e);
  }
  std::string out(r);
  std::free(r);
  return out;
}

// A rename over a link replaces the link itself, so this follows links to the name that should be
// replaced. If /w/out links to "data/real", the result is "/w/data/real" with false. The flag is
// true for targets under /proc and for existing ones that are neither regular file, directory nor
// link, such as a device or FIFO. Where the walk cannot go on, the path comes back as given, with
// false.
OutputTarget ResolveOutputTarget(std::string_view path_view) {
  const std::string named(path_view);
  auto underProc = [](const std::string& dir) { return dir == "/proc" || dir.starts_with("/proc/"); };
  std::string p = named;
  // The kernel gives up after 40 links; so does this walk.
  for (int hop = 0; hop < 40; ++hop) {
    size_t slash = p.rfind('/');
    // "out" gives ".", "/out" gives "/" and "/a/out" gives "/a".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    auto realDir = RealPath(dir);
    if (!realDir.ok() || base.empty() || base == "." || base == "..") return {named, false};
    // Tested at each hop before the link is read, because links in /proc/self/fd can hold text
    // that is no path, such as "pipe:[123]". /dev/stdout usually arrives here on its second hop.
    if (underProc(*realDir)) return {named, true};
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      // A regular file, a directory (which the write refuses) or a new
      // name: at the end of the links, or the path itself when it is none.
      return {hop == 0 ? named : p, false};
    }
    if (!S_ISLNK(st.st_mode)) return {named, true};
    char link[4096];
    ssize_t n = ::readlink(p.c_str(), link, sizeof(link));
    // readlink adds no terminator and cuts a long target without saying so; a full buffer may
    // therefore be incomplete and is not used.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(link)) return {named, false};
    std::string target(link, static_cast<size_t>(n));
    // A relative target counts from the directory that holds the link, so it is joined to that
    // directory's real path. Any ".." in it is left for RealPath in the next round. `front` is
    // valid because n is above 0.
    p = target.front() == '/' ? target : *realDir + (*realDir == "/" ? "" : "/") + target;
  }
  return {named, false};
}

Result<FileInfo> Stat(std::string_view path_view) {
  const std::string path(path_view);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    return NewPathError("stat", path, e);
  }
  return ToInfo(st);
}

Result<FileInfo> Lstat(std::string_view path_view) {
  const std::string path(path_view);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    return NewPathError("lstat", path, e);
  }
  return ToInfo(st);
}

// Creates missing parents first by calling itself: for "/a/b/c" with only "/a" present it makes
// "/a/b", then "/a/b/c". Each new directory gets `mode` less the umask, so a mode without write
// and search for the owner stops an unprivileged caller at the next level. Existing directories
// keep their mode.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // In "a//b/" the trailing slash is skipped, the slash before "b" is found, and the parent "a/"
  // is trimmed to "a". A slash at index 0 means that the parent is the root, which needs no
  // making.
  size_t slash = end == 0 ? std::string::npos : path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made by someone else meanwhile.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, e);
  }
  return {};
}

// Returns the names sorted by bytes, as readdir gives them in no set order. Each mode holds only
// the file type, no permission bits.
Result<std::vector<DirEntry>> ReadDir(const std::string& path, std::string_view name_prefix) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, errno);
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return NewPathError("open", path, e);
  }
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because the fstatat below may have set it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view raw = e->d_name;
    if (raw == "." || raw == ".." || !raw.starts_with(name_prefix)) continue;
    DirEntry entry{std::string(raw), 0};
    switch (e->d_type) {
      case DT_DIR: entry.mode = S_IFDIR; break;
      case DT_REG: entry.mode = S_IFREG; break;
      case DT_LNK: entry.mode = S_IFLNK; break;
      case DT_FIFO: entry.mode = S_IFIFO; break;
      case DT_SOCK: entry.mode = S_IFSOCK; break;
      case DT_CHR: entry.mode = S_IFCHR; break;
      case DT_BLK: entry.mode = S_IFBLK; break;
      // If the lookup fails, the entry is still listed, with mode 0.
      default: {
        // File systems that do not fill in the type.
        struct stat st {};
        if (::fstatat(::dirfd(d), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entry.mode = st.st_mode & S_IFMT;
      }
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  // A listing cut short by an error is dropped rather than returned as if complete.
  if (err != 0) return NewPathError("readdir", path, err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

// Removes the tree below an open directory without following any link;
// takes over dirfd. Returns the first errno met, 0 on success.
int RemoveBelow(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return errno;
  }
  int err = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished meanwhile is no failure. One that is still there makes the later
    // removal of its directory fail.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // If the directory was swapped for a link since the fstatat, O_NOFOLLOW makes this open fail
      // instead of emptying a tree elsewhere.
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        err = errno;
        break;
      }
      // The contents go first, since only an empty directory can be removed. The call closes `sub`
      // itself; one descriptor stays open per level of depth.
      if ((err = RemoveBelow(sub)) != 0) break;
      if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0) {
        err = errno;
        break;
      }
    } else if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0) {
      err = errno;
      break;
    }
  }
  ::closedir(d);
  return err;
}

Error RemoveErr(const std::string& path, std::string_view op, int err) {
  return errors::Wrap(NewPathError(op, path, err), "remove " + path);
}

}  // namespace

// A path that does not exist counts as removed. A link is removed itself and its target left
// alone. On failure, what was already deleted stays deleted, and a later call can go on from
// there.
Error RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return RemoveErr(path, "lstat", errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return RemoveErr(path, "unlink", errno);
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return RemoveErr(path, "open", errno);
  // The error names the root of the tree and "unlinkat" whichever entry or call below failed; only
  // the errno comes from the actual failure.
  if (int e = RemoveBelow(fd)) return RemoveErr(path, "unlinkat", e);
  if (::rmdir(path.c_str()) != 0) return RemoveErr(path, "rmdir", errno);
  return {};
}

}  // namespace zeltra::fsutil
