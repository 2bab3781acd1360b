#include "pkg/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/fsutil/fsutil.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

extern char** environ;

namespace zeltra::process {

const Error ErrWaitDelay = Error::New("exec: WaitDelay expired before I/O complete");
const Error ErrNotFound = Error::New("executable file not found in $PATH");
const Error ErrDot = Error::New("cannot run executable found relative to current directory");

namespace {

using Clock = std::chrono::steady_clock;

Error ExecErr(std::string_view name, const Error& cause) {
  return Error::WithCauses("exec: " + textfmt::Quote(name) + ": " + cause.Message(), {cause});
}

// Whether `file` is an executable regular file for this process.
Error FindExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    int e = errno;
    return fsutil::NewPathError("stat", file, e);
  }
  if (S_ISDIR(st.st_mode)) return Error::New(fsutil::ErrnoText(EISDIR));
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  int e = errno;
  if ((e == ENOSYS || e == EPERM) && (st.st_mode & 0111) != 0) return {};
  return Error::New(fsutil::ErrnoText(e == ENOSYS ? EACCES : e));
}

std::string SignalName(int sig) {
  const char* s = ::sigdescr_np(sig);
  if (!s) return "signal " + std::to_string(sig);
  std::string out = s;
  if (!out.empty() && (out.size() == 1 || !std::isupper(static_cast<unsigned char>(out[1])))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
};

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// write() on a pipe whose reader has gone raises SIGPIPE, which would end
// this process; keep it blocked on this thread for the write and swallow
// the one the write raised.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&fa_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&fa_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

}  // namespace

Error ExitErrorOf(const Outcome& o) {
  if (o.Success()) return {};
  std::string msg;
  if (o.signal != 0) {
    msg = "signal: " + SignalName(o.signal);
  } else {
    msg = "exit status " + std::to_string(o.exit_code);
  }
  return Error::WithPayload(std::move(msg), ExitError{o.exit_code, o.signal});
}

Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    Error err = FindExecutable(file);
    if (err) return ExecErr(name, err);
    return file;
  }
  // An empty PATH names no directory at all (not even the current one).
  size_t i = path_env.empty() ? 1 : 0;
  while (i <= path_env.size()) {
    size_t j = path_env.find(':', i);
    if (j == std::string_view::npos) j = path_env.size();
    std::string_view dir = path_env.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) dir = ".";  // shell rule: an empty piece is the current directory
    std::string candidate = pathutil::Join({dir, file});
    if (!FindExecutable(candidate)) {
      if (candidate[0] != '/') return ExecErr(name, ErrDot);
      return candidate;
    }
    if (j == path_env.size()) break;
  }
  return ExecErr(name, ErrNotFound);
}

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<std::string> LookPath(std::string_view name) {
  const char* p = std::getenv("PATH");
  return LookPath(name, p ? p : "");
}

Result<Outcome> Run(const context::Context& ctx, const Command& cmd) {
  if (ctx.Done()) return ctx.Err();

  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found.ok()) return found.error();
    path = std::move(found).value();
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      int e = errno;
      return fsutil::NewPathError("chdir", cmd.dir, e);
    }
  }

  // Argument and environment vectors are built before the child exists.
  std::vector<char*> argv;
  std::string argv0 = cmd.argv0.value_or(cmd.path);
  argv.push_back(argv0.data());
  std::vector<std::string> args = cmd.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** envv = environ;
  if (cmd.env) {
    env_copy = *cmd.env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    envv = envp.data();
  }

  const bool capture = cmd.output != Command::Inherit;
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  auto make_pipe = [](Fd& r, Fd& w) -> Error {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      int e = errno;
      return Error::New("pipe: " + fsutil::ErrnoText(e));
    }
    r.fd = fds[0];
    w.fd = fds[1];
    return {};
  };
  if (cmd.stdin_data) ZELTRA_TRY(make_pipe(in_r, in_w));
  if (capture) ZELTRA_TRY(make_pipe(out_r, out_w));
  if (cmd.output == Command::Separate) ZELTRA_TRY(make_pipe(err_r, err_w));
  Fd cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel_fd.open()) {
    int e = errno;
    return Error::New("eventfd: " + fsutil::ErrnoText(e));
  }

  SpawnSetup sp;
  if (cmd.stdin_data) {
    ::posix_spawn_file_actions_adddup2(&sp.fa_, in_r.fd, 0);
  } else if (capture) {
    ::posix_spawn_file_actions_addopen(&sp.fa_, 0, "/dev/null", O_RDONLY, 0);
  }
  if (capture) {
    ::posix_spawn_file_actions_adddup2(&sp.fa_, out_w.fd, 1);
    ::posix_spawn_file_actions_adddup2(&sp.fa_, cmd.output == Command::Separate ? err_w.fd : out_w.fd, 2);
  }
  if (!cmd.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&sp.fa_, cmd.dir.c_str());
  // Whatever descriptor some library left inheritable stays with us.
  ::posix_spawn_file_actions_addclosefrom_np(&sp.fa_, 3);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigmask(&sp.attr_, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&sp.attr_, &defaults);
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&sp.attr_, 0);
  }
  ::posix_spawnattr_setflags(&sp.attr_, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &sp.fa_, &sp.attr_, argv.data(), envv);
  if (rc != 0) return fsutil::NewPathError("fork/exec", path, rc);

  in_r.Close();
  out_w.Close();
  err_w.Close();
  if (in_w.open()) SetNonBlocking(in_w.fd);
  if (out_r.open()) SetNonBlocking(out_r.fd);
  if (err_r.open()) SetNonBlocking(err_r.fd);

  Fd pidfd(PidfdOpen(pid));
  const int efd = cancel_fd.fd;
  context::Registration reg = ctx.OnDone([efd] {
    uint64_t one = 1;
    ssize_t n = ::write(efd, &one, sizeof one);
    (void)n;
  });

  Outcome outcome;
  const std::string& in_data = cmd.stdin_data ? *cmd.stdin_data : std::string();
  size_t in_off = 0;
  if (in_w.open() && in_data.empty()) in_w.Close();

  bool exited = false;
  bool killed = false;
  int status = 0;
  std::optional<Clock::time_point> grace_end;
  auto start_grace = [&] {
    if (!grace_end) grace_end = Clock::now() + cmd.wait_delay;
  };
  auto reap = [&](int options) -> bool {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, options);
      if (r == pid) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  };

  char buf[65536];
  auto drain = [&](Fd& fd, std::string& into) {
    for (;;) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.Close();  // end of file, or an error we cannot recover from
      return;
    }
  };

  bool io_incomplete = false;
  for (;;) {
    bool io_done = !out_r.open() && !err_r.open() && !in_w.open();
    if (exited && io_done) break;
    int timeout = -1;
    if (grace_end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*grace_end - Clock::now()).count();
      if (left <= 0) {
        io_incomplete = !io_done;
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    if (!pidfd.open() && !exited) timeout = timeout < 0 ? 10 : std::min(timeout, 10);

    pollfd pfds[5];
    int n = 0;
    int i_cancel = -1, i_pid = -1, i_out = -1, i_err = -1, i_in = -1;
    if (!exited && !killed) {
      i_cancel = n;
      pfds[n++] = {efd, POLLIN, 0};
    }
    if (!exited && pidfd.open()) {
      i_pid = n;
      pfds[n++] = {pidfd.fd, POLLIN, 0};
    }
    if (out_r.open()) {
      i_out = n;
      pfds[n++] = {out_r.fd, POLLIN, 0};
    }
    if (err_r.open()) {
      i_err = n;
      pfds[n++] = {err_r.fd, POLLIN, 0};
    }
    if (in_w.open()) {
      i_in = n;
      pfds[n++] = {in_w.fd, POLLOUT, 0};
    }
    int pr = ::poll(pfds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) {
      int e = errno;
      // Cannot watch the child any more: make sure it does not outlive us.
      if (!exited) {
        ::kill(cmd.new_process_group ? -pid : pid, SIGKILL);
        reap(0);
      }
      return Error::New("poll: " + fsutil::ErrnoText(e));
    }
    if (pr <= 0) {
      if (!pidfd.open() && !exited && reap(WNOHANG)) {
        exited = true;
        start_grace();
      }
      continue;
    }
    if (i_cancel >= 0 && pfds[i_cancel].revents != 0) {
      ::kill(cmd.new_process_group ? -pid : pid, SIGKILL);
      killed = true;
      start_grace();
    }
    if (i_out >= 0 && pfds[i_out].revents != 0) drain(out_r, outcome.out);
    if (i_err >= 0 && pfds[i_err].revents != 0) drain(err_r, outcome.err);
    if (i_in >= 0 && pfds[i_in].revents != 0) {
      if (pfds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.Close();  // the reader has gone; what it did not read is moot
      } else {
        while (in_off < in_data.size()) {
          size_t chunk = std::min<size_t>(in_data.size() - in_off, 65536);
          ssize_t w = WriteNoSigpipe(in_w.fd, in_data.data() + in_off, chunk);
          if (w > 0) {
            in_off += static_cast<size_t>(w);
            continue;
          }
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && errno == EAGAIN) break;
          in_w.Close();
          break;
        }
        if (in_w.open() && in_off >= in_data.size()) in_w.Close();
      }
    }
    if (!exited && (i_pid >= 0 ? pfds[i_pid].revents != 0 : true) && reap(WNOHANG)) {
      exited = true;
      start_grace();
    }
  }
  // The loop only leaves early on the grace running out, which needs a
  // kill or an exit; a killed child is reaped promptly.
  if (!exited) {
    if (!reap(0)) {
      int e = errno;
      return Error::New("wait: " + fsutil::ErrnoText(e));
    }
    exited = true;
  }
  reg.Reset();

  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
    outcome.signal = 0;
  } else if (WIFSIGNALED(status)) {
    outcome.exit_code = -1;
    outcome.signal = WTERMSIG(status);
    outcome.context_ended = killed;
  }
  if (io_incomplete && outcome.Success()) {
    return Error::WithPayload(ErrWaitDelay.Message(), outcome, ErrWaitDelay);
  }
  return outcome;
}

Result<Outcome> ExecRunner::Run(const context::Context& ctx, const Command& cmd) { return process::Run(ctx, cmd); }

Runner& DefaultRunner() {
  static ExecRunner runner;
  return runner;
}

Result<Outcome> FakeRunner::Run(const context::Context& ctx, const Command& cmd) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
    if (ctx.Done()) return ctx.Err();
    if (next_ < queue_.size()) return queue_[next_++];
    handler = handler_;
  }
  if (handler) return handler(cmd);
  Outcome ok;
  ok.exit_code = 0;
  return ok;
}

void FakeRunner::Push(Result<Outcome> r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void FakeRunner::PushOutput(std::string out, int exit_code) {
  Outcome o;
  o.exit_code = exit_code;
  o.out = std::move(out);
  Push(std::move(o));
}

void FakeRunner::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<Command> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::CallLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& c : calls_) {
    std::string line = c.path;
    for (const auto& a : c.args) line += " " + a;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace zeltra::process
