#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/backup/dest/dest.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::backup::dest {
namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The artifact goes to a temporary sibling ("." + name + random suffix),
// which replaces the path only when it is complete.
class LocalWriter final : public ArtifactWriter {
 public:
  LocalWriter(std::string path, std::string temp, int fd) : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  ~LocalWriter() override {
    if (fd_ >= 0 || !done_) Abort({});
  }

  Error Write(std::string_view data) override {
    if (done_) return Errorf("dest: write %q: already closed", path_);
    return fsutil::WriteAll(fd_, data, temp_);
  }

  Error Close() override {
    if (done_) return {};
    done_ = true;
    Error err;
    if (::fsync(fd_) != 0) err = fsutil::NewPathError("sync", temp_, errno);
    if (::close(fd_) != 0 && !err) err = fsutil::NewPathError("close", temp_, errno);
    fd_ = -1;
    if (!err && ::rename(temp_.c_str(), path_.c_str()) != 0) err = fsutil::NewLinkError("rename", temp_, path_, errno);
    if (err) {
      ::unlink(temp_.c_str());
      return Errorf("dest: close %q: %w", path_, err);
    }
    // The new name is made durable too; a failure here loses nothing.
    int dfd = ::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

  void Abort(const Error&) override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!done_) ::unlink(temp_.c_str());
    done_ = true;
  }

 private:
  std::string path_, temp_;
  int fd_;
  bool done_ = false;
};

// An existing device, FIFO or /dev/stdout takes the artifact as it is
// written: there is no earlier artifact to keep, and a rename would replace
// the device instead of writing to it.
class InPlaceWriter final : public ArtifactWriter {
 public:
  InPlaceWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~InPlaceWriter() override { Abort({}); }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return Errorf("dest: write %q: already closed", path_);
    return fsutil::WriteAll(fd_, data, path_);
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
      return Errorf("dest: close %q: %w", path_, fsutil::NewPathError("close", path_, errno));
    return {};
  }

  void Abort(const Error&) override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_;
};

class FileReader final : public ArtifactReader {
 public:
  FileReader(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileReader() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Errorf("read %s: file already closed", path_);
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fsutil::NewPathError("read", path_, errno);
    }
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<ArtifactWriter>> LocalDestination::Open(const context::Context&) {
  if (Path.empty()) return Error::New("dest: LocalDestination.Path must not be empty");
  struct stat st;
  if (::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Errorf("dest: open %q: %w", Path, fsutil::NewPathError("open", Path, EISDIR));
  }
  // A link is followed to the file it names, which the new artifact
  // replaces; the link stays.
  fsutil::OutputTarget target = fsutil::ResolveOutputTarget(Path);
  if (target.in_place) {
    int fd = ::open(Path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return Errorf("dest: open %q: %w", Path, fsutil::NewPathError("open", Path, errno));
    return std::unique_ptr<ArtifactWriter>(std::make_unique<InPlaceWriter>(Path, fd));
  }
  std::string temp = DirOf(target.path) + "/." + BaseOf(target.path) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The reason, told of the path the caller named.
    return Errorf("dest: open %q: %w", Path, fsutil::NewPathError("open", Path, err));
  }
  ::fchmod(fd, 0600);
  return std::unique_ptr<ArtifactWriter>(std::make_unique<LocalWriter>(target.path, temp, fd));
}

Result<std::unique_ptr<ArtifactReader>> LocalSource::Open(const context::Context&) {
  if (Path.empty()) return Error::New("dest: LocalSource.Path must not be empty");
  int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("dest: open %q: %w", Path, fsutil::NewPathError("open", Path, errno));
  return std::unique_ptr<ArtifactReader>(std::make_unique<FileReader>(Path, fd));
}

Result<std::vector<Entry>> LocalLister::List(const context::Context&) {
  if (Dir.empty()) return Error::New("dest: LocalLister.Dir must not be empty");
  DIR* d = ::opendir(Dir.c_str());
  if (!d) {
    int err = errno;
    if (err == ENOENT) return Errorf("dest: directory %q does not exist", Dir);
    return Errorf("dest: read dir %q: %w", Dir, fsutil::NewPathError("open", Dir, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Errorf("dest: read dir %q: %w", Dir, fsutil::NewPathError("readdirent", Dir, err));
  std::vector<Entry> out;
  for (const std::string& name : names) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".tar") continue;
    auto info = fsutil::Lstat(Dir + "/" + name);
    if (!info.ok()) return Errorf("dest: stat %q: %w", name, info.error());
    if (info->IsDir()) continue;
    out.push_back(
        {name, static_cast<int64_t>(info->size), timeutil::Time::FromUnix(info->mtime.tv_sec, info->mtime.tv_nsec)});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace zeltra::backup::dest
