#include "internal/registry/storage/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/fsutil/atomic_file.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::registry::storage {

namespace {

constexpr std::string_view kTempPrefix = ".put-";

// ENOTDIR too: a file where a directory of the key should be means the
// object is not there either.
bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

// Owns the descriptor of an open object.
class FileReader final : public byteio::Reader {
 public:
  explicit FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fsutil::NewPathError("read", path_, errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Appends to `keys` the key (relative to the storage root, "/"-separated)
// of every regular file below `dir`, whose key is `rel`, without following
// links. Paths that vanish during the walk are skipped.
Error walk(const std::string& dir, const std::string& rel, std::vector<std::string>& keys) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    int e = errno;
    if (missing(e)) return {};
    return fsutil::NewPathError("open", dir, e);
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      if (e != 0) {
        ::closedir(d);
        return fsutil::NewPathError("readdirent", dir, e);
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), ent->d_type);
  }
  ::closedir(d);
  for (auto& [name, type] : entries) {
    std::string path = dir + "/" + name;
    std::string key = rel.empty() ? name : rel + "/" + name;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        int e = errno;
        if (missing(e)) continue;
        return fsutil::NewPathError("lstat", path, e);
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      ZELTRA_TRY(walk(path, key, keys));
    } else if (type == DT_REG && !name.starts_with(kTempPrefix)) {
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

Result<std::unique_ptr<byteio::Reader>> Filesystem::Get(const context::Context&, std::string_view key) {
  ZELTRA_ASSIGN_OR_RETURN(std::string path, Resolve(key));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (missing(e)) return Errorf("%w: %s", ErrObjectNotFound, key);
    return fsutil::NewPathError("open", path, e);
  }
  return std::unique_ptr<byteio::Reader>(std::make_unique<FileReader>(fd, std::move(path)));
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
    if (!pathutil::Base(rel).starts_with(kTempPrefix)) keys.push_back(rel);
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
