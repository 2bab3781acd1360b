#include "internal/registry/storage/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "pkg/fsutil/atomic_file.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/ids/ids.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::registry::storage {

namespace {

constexpr std::string_view kTempPrefix = ".put-";
// How long a directory must have stayed unchanged for its stamp to be
// trusted (see the header).
constexpr int64_t kSettleNanos = int64_t(2'000'000'000);

// ENOTDIR too: a file where a directory of the key should be means the
// object is not there either.
bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

// Owns the descriptor of an open object. Reads go through pread, so that
// sending the file from its descriptor never disturbs them.
class FileReader final : public Object {
 public:
  FileReader(int fd, std::string path, int64_t size, bool regular)
      : fd_(fd), path_(std::move(path)), size_(size), regular_(regular) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = regular_ ? ::pread(fd_, buf.data(), buf.size(), offset_) : ::read(fd_, buf.data(), buf.size());
      if (n >= 0) {
        offset_ += n;
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return fsutil::NewPathError("read", path_, errno);
    }
  }
  int64_t Size() const override { return regular_ ? size_ : -1; }
  int Fd() const override { return regular_ ? fd_ : -1; }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
  bool regular_;
  off_t offset_ = 0;
};

bool isTemp(std::string_view name) { return name.starts_with(kTempPrefix); }

// The entries of `dir` but the temporary ones, in name order; none when
// `dir` is missing.
Result<std::vector<fsutil::DirEntry>> entriesOf(const std::string& dir) {
  auto entries = fsutil::ReadDir(dir);
  if (!entries.ok()) {
    if (missing(fsutil::ErrnoOf(entries.error()))) return std::vector<fsutil::DirEntry>{};
    return entries.error();
  }
  std::erase_if(*entries, [](const fsutil::DirEntry& e) { return isTemp(e.name); });
  return entries;
}

// The names of the directories in `dir`, but the temporary ones.
Error subdirectories(const std::string& dir, std::vector<std::string>& names) {
  ZELTRA_ASSIGN_OR_RETURN(auto entries, entriesOf(dir));
  for (auto& e : entries) {
    if (e.IsDir()) names.push_back(std::move(e.name));
  }
  return {};
}

// Creates `dir` and its missing parents (mode 0750), adding to `made` each
// directory this call may have made (one made meanwhile by someone else
// too: its entry may not be flushed yet).
Error makeDirs(const std::string& dir, std::vector<std::string>& made) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fsutil::NewPathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = pathutil::Dir(dir);
  if (parent != dir) ZELTRA_TRY(makeDirs(parent, made));
  if (::mkdir(dir.c_str(), 0750) != 0) {
    int e = errno;
    if (e != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fsutil::NewPathError("mkdir", dir, e);
    }
  }
  made.push_back(dir);
  return {};
}

Error syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fsutil::NewPathError("fsync", path, e);
  return {};
}

// Closes descriptors left open when PutAll returns.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Puts the directory `from` where `to` is. A directory `to` that holds
// anything is exchanged with `from`, which then holds what `to` held;
// where the file system cannot exchange them, `to` is first moved to
// `aside`, which then holds it. Returns where the old content went ("" for
// nowhere).
Result<std::string> replaceDir(const std::string& from, const std::string& to, const std::string& aside) {
  if (::rename(from.c_str(), to.c_str()) == 0) return std::string();
  int e = errno;
  struct stat st;
  if ((e != ENOTEMPTY && e != EEXIST) || ::lstat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fsutil::NewLinkError("rename", from, to, e);
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return from;
  e = errno;
  if (e != EINVAL && e != ENOSYS) return fsutil::NewLinkError("rename", from, to, e);
  if (::rename(to.c_str(), aside.c_str()) != 0) return fsutil::NewLinkError("rename", to, aside, errno);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    e = errno;
    (void)::rename(aside.c_str(), to.c_str());
    return fsutil::NewLinkError("rename", from, to, e);
  }
  return aside;
}

// Appends to `keys` the key (relative to the storage root, "/"-separated)
// of every regular file below `dir`, whose key is `rel`, without following
// links. Paths that vanish during the walk are skipped.
Error walk(const std::string& dir, const std::string& rel, std::vector<std::string>& keys) {
  ZELTRA_ASSIGN_OR_RETURN(auto entries, entriesOf(dir));
  for (auto& e : entries) {
    std::string key = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.IsDir()) {
      ZELTRA_TRY(walk(dir + "/" + e.name, key, keys));
    } else if (e.IsRegular()) {
      keys.push_back(std::move(key));
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Filesystem>> NewFilesystem(std::string_view root) {
  if (root.empty()) return Errorf("%w: empty root", ErrInvalidObjectKey);
  auto abs = pathutil::Abs(root);
  if (!abs.ok()) return Errorf("storage: resolve root: %w", abs.error());
  if (Error err = fsutil::MkdirAll(*abs, 0750)) return Errorf("storage: create root: %w", err);
  return std::make_unique<Filesystem>(*abs);
}

Result<std::string> Filesystem::Resolve(std::string_view key) const {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) {
    return Errorf("%w: %q", ErrInvalidObjectKey, key);
  }
  std::string clean = pathutil::Clean(key);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/")) {
    return Errorf("%w: %q escapes root", ErrInvalidObjectKey, key);
  }
  std::string full = root_ + "/" + clean;
  if (!pathutil::IsWithin(root_, full)) return Errorf("%w: %q escapes root", ErrInvalidObjectKey, key);
  return full;
}

Error Filesystem::Delete(const context::Context&, std::string_view key) {
  ZELTRA_ASSIGN_OR_RETURN(std::string path, Resolve(key));
  if (::unlink(path.c_str()) != 0) {
    int e = errno;
    if (missing(e)) return {};
    return Errorf("storage: delete: %w", fsutil::NewPathError("remove", path, e));
  }
  return {};
}

Result<bool> Filesystem::Exists(const context::Context&, std::string_view key) {
  ZELTRA_ASSIGN_OR_RETURN(std::string path, Resolve(key));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (missing(e)) return false;
    return fsutil::NewPathError("stat", path, e);
  }
  return S_ISREG(st.st_mode);
}

Result<std::unique_ptr<Object>> Filesystem::Get(const context::Context&, std::string_view key) {
  ZELTRA_ASSIGN_OR_RETURN(std::string path, Resolve(key));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (missing(e)) return Errorf("%w: %s", ErrObjectNotFound, key);
    return fsutil::NewPathError("open", path, e);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fsutil::NewPathError("fstat", path, e);
  }
  return std::unique_ptr<Object>(
      std::make_unique<FileReader>(fd, std::move(path), static_cast<int64_t>(st.st_size), S_ISREG(st.st_mode)));
}

Result<Info> Filesystem::Stat(const context::Context&, std::string_view key) {
  ZELTRA_ASSIGN_OR_RETURN(std::string path, Resolve(key));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (missing(e)) return Errorf("%w: %s", ErrObjectNotFound, key);
    return fsutil::NewPathError("stat", path, e);
  }
  return Info{static_cast<int64_t>(st.st_size), timeutil::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

Result<std::vector<std::string>> Filesystem::List(const context::Context&, std::string_view prefix) {
  std::string start = root_;
  std::string rel;
  if (!prefix.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(start, Resolve(prefix));
    rel = pathutil::Clean(prefix);
  }
  std::vector<std::string> keys;
  struct stat st;
  if (::lstat(start.c_str(), &st) != 0) {
    int e = errno;
    if (missing(e)) return keys;
    return Errorf("storage: list: %w", fsutil::NewPathError("lstat", start, e));
  }
  if (S_ISREG(st.st_mode)) {
    if (!isTemp(pathutil::Base(rel))) keys.push_back(rel);
    return keys;
  }
  if (!S_ISDIR(st.st_mode)) return keys;
  if (Error err = walk(start, rel, keys)) return Errorf("storage: list: %w", err);
  std::sort(keys.begin(), keys.end());
  return keys;
}

Error Filesystem::Put(const context::Context&, std::string_view key, byteio::Reader& src) {
  ZELTRA_ASSIGN_OR_RETURN(std::string path, Resolve(key));
  if (Error err = fsutil::MkdirAll(pathutil::Dir(path), 0750)) return Errorf("storage: mkdir: %w", err);
  fsutil::AtomicOptions opts;
  opts.temp_name = std::string(kTempPrefix) + "*";
  auto file = fsutil::AtomicFile::Create(path, 0600, opts);
  if (!file.ok()) return Errorf("storage: temp: %w", file.error());
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = src.Read(buf);
    if (!n.ok()) return Errorf("storage: write: %w", n.error());  // the destructor discards the file
    if (*n == 0) break;
    if (Error err = (*file)->Write(std::string_view(buf.data(), *n))) return Errorf("storage: write: %w", err);
  }
  if (Error err = (*file)->Commit()) {
    const auto* step = err.As<fsutil::AtomicWriteError>();
    std::string_view what = "commit";
    if (step && step->step == fsutil::AtomicStep::Sync) what = "sync";
    if (step && step->step == fsutil::AtomicStep::Close) what = "close";
    return Errorf("storage: %s: %w", what, err);
  }
  return {};
}

Error Filesystem::PutAll(const context::Context&, std::string_view prefix, std::span<const NamedObject> objects) {
  std::set<std::string_view> names;
  for (const NamedObject& o : objects) {
    std::string_view n = o.Name;
    if (n.empty() || n == "." || n == ".." || isTemp(n) || n.find_first_of(std::string_view("/\0", 2)) != n.npos ||
        !names.insert(n).second) {
      return Errorf("%w: %q", ErrInvalidObjectKey, n);
    }
  }
  ZELTRA_ASSIGN_OR_RETURN(std::string target, Resolve(prefix));
  auto step = [&](std::string_view done) -> Error { return opts_.AfterStep ? opts_.AfterStep(done) : Error(); };

  const std::string parent = pathutil::Dir(target);
  std::vector<std::string> made;
  if (Error err = makeDirs(parent, made)) return Errorf("storage: mkdir: %w", err);
  const std::string staging = parent + "/" + std::string(kTempPrefix) + ids::RandomHex(8);
  if (::mkdir(staging.c_str(), 0750) != 0) {
    return Errorf("storage: temp: %w", fsutil::NewPathError("mkdir", staging, errno));
  }
  // Until the commit, a failure takes the temporary directory away.
  bool committed = false;
  struct Cleanup {
    const std::string& dir;
    const bool& committed;
    ~Cleanup() {
      if (!committed) (void)fsutil::RemoveTree(dir);
    }
  } cleanup{staging, committed};

  Descriptors open;
  for (const NamedObject& o : objects) {
    std::string path = staging + "/" + o.Name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("storage: temp: %w", fsutil::NewPathError("open", path, errno));
    open.fds.push_back(fd);
    if (::fchmod(fd, 0600) != 0) return Errorf("storage: temp: %w", fsutil::NewPathError("chmod", path, errno));
    if (Error err = fsutil::WriteAll(fd, o.Data, path)) return Errorf("storage: write: %w", err);
  }
  ZELTRA_TRY(step("staged"));
  // The files' data goes out together and is on the disk before the first
  // flush, so that one commit of the file system's journal takes what
  // every file's flush needs, and the later flushes find nothing to wait
  // for. (Only the fsyncs promise anything.)
  for (int fd : open.fds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  for (int fd : open.fds) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  for (size_t i = 0; i < open.fds.size(); ++i) {
    if (::fsync(open.fds[i]) != 0) {
      return Errorf("storage: sync: %w", fsutil::NewPathError("fsync", staging + "/" + objects[i].Name, errno));
    }
  }
  for (size_t i = 0; i < open.fds.size(); ++i) {
    int fd = std::exchange(open.fds[i], -1);
    if (::close(fd) != 0) {
      return Errorf("storage: close: %w", fsutil::NewPathError("close", staging + "/" + objects[i].Name, errno));
    }
  }
  open.fds.clear();
  if (Error err = syncPath(staging)) return Errorf("storage: sync: %w", err);
  ZELTRA_TRY(step("synced"));

  auto old = replaceDir(staging, target, parent + "/" + std::string(kTempPrefix) + ids::RandomHex(8));
  if (!old.ok()) return Errorf("storage: commit: %w", old.error());
  committed = true;
  // What was replaced is hidden and goes; a leftover stays hidden.
  if (!old->empty()) (void)fsutil::RemoveTree(*old);
  ZELTRA_TRY(step("committed"));

  // The new entry, and those of the directories made for it.
  if (Error err = syncPath(parent)) return Errorf("storage: sync: %w", err);
  for (const std::string& dir : made) {
    if (Error err = syncPath(pathutil::Dir(dir))) return Errorf("storage: sync: %w", err);
  }
  return {};
}

Result<std::string> Filesystem::stampOf(const std::string& path) const {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (missing(e)) return std::string();
    return fsutil::NewPathError("lstat", path, e);
  }
  if (!S_ISDIR(st.st_mode)) return std::string();
  timeutil::Time now = opts_.Now ? opts_.Now() : timeutil::Time::NowUTC();
  int64_t modified = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A time in the future is as untrustworthy as a recent one.
  if (now.UnixNano() - modified < kSettleNanos) return std::string();
  auto nanos = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + nanos(st.st_mtim) + ":" +
         nanos(st.st_ctim);
}

Result<Levels> Filesystem::ListLevels(const context::Context&, std::string_view prefix) {
  std::string dir = root_;
  if (!prefix.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(dir, Resolve(prefix));
  }
  Levels out;
  // The stamp is taken before and after the names: one that changed
  // meanwhile may not go with them.
  auto before = stampOf(dir);
  if (!before.ok()) return Errorf("storage: list: %w", before.error());
  if (Error err = subdirectories(dir, out.Names)) return Errorf("storage: list: %w", err);
  auto after = stampOf(dir);
  if (!after.ok()) return Errorf("storage: list: %w", after.error());
  if (*before == *after) out.Stamp = std::move(*after);
  std::sort(out.Names.begin(), out.Names.end());
  return out;
}

Result<std::string> Filesystem::Stamp(const context::Context&, std::string_view prefix) {
  std::string dir = root_;
  if (!prefix.empty()) {
    ZELTRA_ASSIGN_OR_RETURN(dir, Resolve(prefix));
  }
  auto stamp = stampOf(dir);
  if (!stamp.ok()) return Errorf("storage: stamp: %w", stamp.error());
  return stamp;
}

Error Filesystem::Health(const context::Context&) {
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    return Errorf("storage: health: %w", fsutil::NewPathError("stat", root_, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("storage: health: root %s is not a directory", root_);
  std::string probe = root_ + "/.health";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("storage: health: not writable: %w", fsutil::NewPathError("open", probe, errno));
  Error werr = fsutil::WriteAll(fd, "ok", probe);
  ::close(fd);
  ::unlink(probe.c_str());
  if (werr) return Errorf("storage: health: not writable: %w", werr);
  return {};
}

}  // namespace zeltra::registry::storage
