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

Error notRegular(const std::string& path) {
  return Error::WithCauses("open " + path + ": " + fsutil::ErrNotRegular.Message(), {fsutil::ErrNotRegular});
}

// A FIFO would block the script (and its time-out with it) in open or read,
// a device could feed it without end: only regular files are read or
// written. Devices are refused before they are opened; links are left to
// the opening, which refuses them.
Error refuseSpecial(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return notRegular(path);
  return {};
}

// What was opened, in case the name was swapped after the look.
Error checkRegular(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notRegular(path);
  // Reads and writes of a regular file never wait; the flag only kept the
  // open itself from waiting.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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
    ZELTRA_TRY(refuseSpecial(path));
    ZELTRA_ASSIGN_OR_RETURN(int fd, fsutil::OpenNoFollow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    Fd closer{fd};
    ZELTRA_TRY(checkRegular(fd, path));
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
    ZELTRA_TRY(refuseSpecial(path));
    // Permission bits only: a module never makes a set-user-ID,
    // set-group-ID or sticky file.
    ZELTRA_ASSIGN_OR_RETURN(
        int fd, fsutil::OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, perm & 0777));
    if (Error err = checkRegular(fd, path)) {
      ::close(fd);
      return err;
    }
    Error err = fsutil::WriteAll(fd, data, path);
    if (::close(fd) != 0 && !err) err = fsutil::NewPathError("close", path, errno);
    return err;
  }
};

}  // namespace

std::shared_ptr<FSHost> NewOSFSHost() { return std::make_shared<OSFSHost>(); }

}  // namespace zeltra::module::capability
