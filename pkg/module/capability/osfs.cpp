#include "pkg/module/capability/osfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"

namespace zeltra::module::capability {

namespace {

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// Empties an opened file once it is known to be the module's to write. A
// file with other names may be reached by one of them from outside the
// folder the module was granted: writing it through the name inside would
// change the file outside.
Error truncateOwn(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fsutil::NewPathError("stat", path, errno);
  if (st.st_nlink > 1)
    return Error::WithCauses("open " + path + ": " + ErrMultiplyLinked.Message(), {ErrMultiplyLinked});
  if (::ftruncate(fd, 0) != 0) return fsutil::NewPathError("truncate", path, errno);
  return {};
}

class OSFSHost final : public FSHost {
 public:
  Result<std::string> Resolve(const std::string& path, bool create) override {
    auto real = fsutil::RealPath(path);
    if (real.ok()) return real;
    int err = fsutil::ErrnoOf(real.error());
    if (!create || err != ENOENT) return fsutil::NewPathError("open", path, err);
    // A file to be created: where its directory really is.
    std::string clean = pathutil::Clean(path);
    std::string base = pathutil::Base(clean);
    if (base == "." || base == ".." || base == "/") return fsutil::NewPathError("open", path, EINVAL);
    auto dir = fsutil::RealPath(pathutil::Dir(clean));
    if (!dir.ok()) return fsutil::NewPathError("open", path, fsutil::ErrnoOf(dir.error()));
    return *dir == "/" ? "/" + base : *dir + "/" + base;
  }

  Result<std::string> ReadFile(const std::string& path) override {
    ZELTRA_ASSIGN_OR_RETURN(int fd, fsutil::OpenRegularNoFollow(path, O_RDONLY));
    Fd closer{fd};
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fsutil::NewPathError("read", path, errno);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Result<int64_t> Stat(const std::string& path) override {
    ZELTRA_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Stat(path));
    return static_cast<int64_t>(info.size);
  }

  Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override {
    // Permission bits only: a module never makes a set-user-ID,
    // set-group-ID or sticky file.
    ZELTRA_ASSIGN_OR_RETURN(int fd, fsutil::OpenRegularNoFollow(path, O_WRONLY | O_CREAT, perm & 0777));
    Error err = truncateOwn(fd, path);
    if (!err) err = fsutil::WriteAll(fd, data, path);
    if (::close(fd) != 0 && !err) err = fsutil::NewPathError("close", path, errno);
    return err;
  }
};

}  // namespace

std::shared_ptr<FSHost> NewOSFSHost() { return std::make_shared<OSFSHost>(); }

}  // namespace zeltra::module::capability
