// Files a user names as inputs: regular files, pipes, and the terminal of
// standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pkg/fsutil/fsutil.h"

namespace zeltra::fsutil {

const Error ErrNotFileOrPipe = Error::New("not a regular file or pipe");

namespace {

Error Refuse(const std::string& path) {
  return Error::WithCauses("open " + path + ": " + ErrNotFileOrPipe.Message(), {ErrNotFileOrPipe});
}

// The terminal that is this process's standard input: someone at it may
// type the input. Any other terminal is a device like the rest.
bool IsStdinTerminal(const struct stat& st) {
  if (!S_ISCHR(st.st_mode) || ::isatty(STDIN_FILENO) != 1) return false;
  struct stat in;
  return ::fstat(STDIN_FILENO, &in) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == st.st_rdev;
}

bool Accepted(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || IsStdinTerminal(st); }

// What `path` names, looked at before it is opened, so that a device is
// not even opened: opening some has effects.
Error Look(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return NewPathError("open", path, errno);
  if (!Accepted(*st)) return Refuse(path);
  return {};
}

// Opened without blocking and checked again: the name may have been
// swapped since Look. `st` becomes what was opened.
Result<int> OpenLooked(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, errno);
  if (::fstat(fd, st) != 0 || !Accepted(*st)) {
    ::close(fd);
    return Refuse(path);
  }
  return fd;
}

// While alive, SIGINT and SIGTERM take the system's default action (the
// process ends) where the program catches them: a handler that only
// cancels a context would leave a thread blocked on a pipe waiting. What
// is ignored stays ignored. Meant for one thread's wait while the
// program's handlers are not being changed elsewhere.
class DefaultInterrupts {
 public:
  DefaultInterrupts() {
    for (int i = 0; i < kCount; ++i) {
      struct sigaction current {};
      if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
      // sa_handler shares its storage with sa_sigaction: SIG_DFL and
      // SIG_IGN read the same either way.
      if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      if (::sigaction(kSignals[i], &dfl, nullptr) == 0) {
        saved_[i] = current;
        changed_[i] = true;
      }
    }
  }
  ~DefaultInterrupts() {
    for (int i = 0; i < kCount; ++i) {
      if (changed_[i]) ::sigaction(kSignals[i], &saved_[i], nullptr);
    }
  }
  DefaultInterrupts(const DefaultInterrupts&) = delete;
  DefaultInterrupts& operator=(const DefaultInterrupts&) = delete;

 private:
  static constexpr int kCount = 2;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM};
  struct sigaction saved_[kCount] {};
  bool changed_[kCount] = {false, false};
};

// Until a pipe's writer has come (and written, or gone without a word), or
// a terminal has input; then the descriptor is made blocking. Reading
// before that would see the end of a pipe nobody has opened yet.
Error AwaitInput(int fd, const std::string& path) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return NewPathError("read", path, errno);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return NewPathError("read", path, errno);
  return {};
}

// Opens what Look accepted; for a pipe or a terminal, waits for its input
// with `interrupts` in force. They are set before the open, so that once
// the pipe is open (and seen open from outside) a signal ends the process.
Result<int> OpenAndAwait(const std::string& path, std::optional<DefaultInterrupts>& interrupts) {
  struct stat st;
  ZELTRA_TRY(Look(path, &st));
  if (!S_ISREG(st.st_mode)) interrupts.emplace();
  ZELTRA_ASSIGN_OR_RETURN(int fd, OpenLooked(path, &st));
  if (S_ISREG(st.st_mode)) return fd;
  if (!interrupts) interrupts.emplace();
  if (Error e = AwaitInput(fd, path)) {
    ::close(fd);
    return e;
  }
  return fd;
}

}  // namespace

Result<int> OpenNamedInput(std::string_view path) {
  std::optional<DefaultInterrupts> interrupts;
  return OpenAndAwait(std::string(path), interrupts);
}

Result<std::string> ReadNamedInput(std::string_view path_view, size_t max_bytes) {
  const std::string path(path_view);
  // Kept over the whole read: a writer may pause between writes as long as
  // it likes.
  std::optional<DefaultInterrupts> interrupts;
  ZELTRA_ASSIGN_OR_RETURN(int fd, OpenAndAwait(path, interrupts));
  Result<std::string> out = ReadAll(fd, path, max_bytes);
  ::close(fd);
  return out;
}

}  // namespace zeltra::fsutil
