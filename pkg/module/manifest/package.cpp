#include "pkg/module/manifest/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/zip.h"

namespace zeltra::module::manifest {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Signatures and lock files travel beside a package, never inside it.
bool LeftOut(std::string_view base) {
  std::string ext = pathutil::Ext(base);
  return ext == ".sig" || ext == ".lock";
}

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fsutil::NewPathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return fsutil::NewPathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

struct Packer {
  zip::Writer& zw;
  std::string abs_root;
  std::string skip;

  Error AddFile(const std::string& path, const std::string& rel) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fsutil::NewPathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Errorf("%s: not a regular file", path);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fsutil::NewPathError("open", path, errno);
    byteio::FdReader r(fd.get());
    return zw.Add(rel, r);
  }

  Error Walk(const std::string& path, const std::string& rel) {
    ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(path));
    for (const std::string& name : names) {
      std::string child = path + "/" + name;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) return fsutil::NewPathError("lstat", child, errno);
      if (S_ISDIR(st.st_mode)) {
        ZELTRA_TRY(Walk(child, child_rel));
        continue;
      }
      if (LeftOut(name)) continue;
      if (!skip.empty() && pathutil::Join({abs_root, child_rel}) == skip) continue;
      ZELTRA_TRY(AddFile(child, child_rel));
    }
    return {};
  }
};

}  // namespace

Error PackDirTo(const std::string& dir, byteio::Writer& out, const std::string& skip) {
  ZELTRA_ASSIGN_OR_RETURN(std::string abs_root, pathutil::Abs(dir));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fsutil::NewPathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return fsutil::NewPathError("open", dir, ENOTDIR);
  zip::Writer zw(out);
  Packer p{zw, abs_root, skip};
  ZELTRA_TRY(p.Walk(dir, ""));
  return zw.Close();
}

Error PackDir(const std::string& dir, const std::string& output) {
  ZELTRA_ASSIGN_OR_RETURN(std::string abs_out, pathutil::Abs(output));
  Fd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fsutil::NewPathError("open", output, errno);
  byteio::FdWriter w(fd.get());
  Error err = PackDirTo(dir, w, abs_out);
  int raw = fd.release();
  if (::close(raw) != 0 && !err) err = fsutil::NewPathError("close", output, errno);
  return err;
}

}  // namespace zeltra::module::manifest
