// Opening a checked path without following links again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "pkg/fsutil/fsutil.h"

namespace zeltra::fsutil {

namespace {

// The components of an absolute, clean path; false for any other path.
bool SplitClean(std::string_view path, std::vector<std::string>& out) {
  if (path.empty() || path[0] != '/') return false;
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == "." || comp == "..") return false;
    out.emplace_back(comp);
    i = j + 1;
    if (j + 1 == path.size()) return false;  // a trailing "/"
  }
  return true;
}

}  // namespace

Result<int> OpenNoFollow(std::string_view path_view, int flags, mode_t mode) {
  const std::string path(path_view);
  std::vector<std::string> comps;
  if (!SplitClean(path, comps)) return NewPathError("open", path, EINVAL);
  if (comps.empty()) {
    int fd = ::open("/", flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return NewPathError("open", path, errno);
    return fd;
  }
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return NewPathError("open", path, errno);
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    // O_PATH enters directories that may be searched but not listed; the
    // descriptor of a link itself is refused below.
    int next = ::openat(dir, comps[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dir);
    if (next < 0) return NewPathError("open", path, e);
    struct stat st;
    if (::fstat(next, &st) != 0) {
      e = errno;
      ::close(next);
      return NewPathError("open", path, e);
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(next);
      return NewPathError("open", path, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
    }
    dir = next;
  }
  int fd = ::openat(dir, comps.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  ::close(dir);
  if (fd < 0) return NewPathError("open", path, e);
  return fd;
}

Result<int> OpenRegularNoFollow(std::string_view path_view, int flags, mode_t mode) {
  const std::string path(path_view);
  auto refuse = [&] { return Error::WithCauses("open " + path + ": " + ErrNotRegular.Message(), {ErrNotRegular}); };
  // A link is left to the opening, which refuses it.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return refuse();
  // Without O_NONBLOCK a FIFO swapped in since would block the open itself.
  ZELTRA_ASSIGN_OR_RETURN(int fd, OpenNoFollow(path, flags | O_NONBLOCK | O_NOCTTY, mode));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse();
  }
  // Reads and writes of a regular file never wait; the flag only kept the
  // open from waiting.
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace zeltra::fsutil
