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
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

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
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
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

// Signals a child that has not been reaped yet: its PID (and so its
// process group's id) cannot have been handed to another process. The
// pidfd pins the very process even if something else in this program
// reaped it behind our back.
void SignalChild(pid_t pid, int pidfd, bool group, int sig) {
  if (group) {
    ::kill(-pid, sig);
    return;
  }
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 || errno != ENOSYS) return;
  }
#else
  (void)pidfd;
#endif
  ::kill(pid, sig);
}

// True once the child has ended (or was reaped elsewhere); never reaps.
bool HasExited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

// Reaps the child, blocking; false (errno set) when it cannot.
bool Reap(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

Error StageError(StartStage stage, int err, const Error& cause) {
  return Error::WithPayload(cause.Message(), StartError{stage, err}, cause);
}

Error StagePathError(StartStage stage, std::string_view op, std::string_view path, int err) {
  return StageError(stage, err, fsutil::NewPathError(op, path, err));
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

// Everything the child needs, prepared before it exists: after a fork only
// async-signal-safe calls may run, so nothing here allocates later.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int std_fds[3];  // the child's standard streams; -1 inherits ours
  int dir_fd;      // -1 keeps our working directory
  bool new_group;
  const Credential* credential;
};

Result<pid_t> PosixSpawn(const ChildPlan& p) {
  SpawnSetup sp;
  for (int i = 0; i < 3; ++i) {
    if (p.std_fds[i] >= 0) ::posix_spawn_file_actions_adddup2(&sp.fa_, p.std_fds[i], i);
  }
  if (p.dir_fd >= 0) ::posix_spawn_file_actions_addfchdir_np(&sp.fa_, p.dir_fd);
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
  if (p.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&sp.attr_, 0);
  }
  ::posix_spawnattr_setflags(&sp.attr_, flags);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, p.path, &sp.fa_, &sp.attr_, p.argv, p.envp);
  // The working directory was checked beforehand and the descriptors are
  // ours, so what fails here is the program itself.
  if (rc != 0) return StagePathError(StartStage::Exec, "fork/exec", p.path, rc);
  return pid;
}

// What a forked child reports through its close-on-exec pipe when it
// cannot become the program.
struct ChildReport {
  StartStage stage;
  int err;
};

long RawSetgroups(size_t n, const gid_t* groups) {
#ifdef SYS_setgroups32
  return ::syscall(SYS_setgroups32, n, groups);
#else
  return ::syscall(SYS_setgroups, n, groups);
#endif
}
long RawSetgid(gid_t gid) {
#ifdef SYS_setgid32
  return ::syscall(SYS_setgid32, gid);
#else
  return ::syscall(SYS_setgid, gid);
#endif
}
long RawSetuid(uid_t uid) {
#ifdef SYS_setuid32
  return ::syscall(SYS_setuid32, uid);
#else
  return ::syscall(SYS_setuid, uid);
#endif
}

// The forked child: async-signal-safe calls only. The identity switch uses
// the raw system calls, as the C library's wrappers would try to reach the
// parent's other threads.
[[noreturn]] void BecomeProgram(const ChildPlan& p, int report_fd) {
  auto fail = [report_fd](StartStage stage) {
    ChildReport r{stage, errno};
    ssize_t n = ::write(report_fd, &r, sizeof r);
    (void)n;
    ::_exit(127);
  };
  // Our handlers must not run in the child; what we ignore stays ignored,
  // as with posix_spawn, except SIGPIPE.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig == SIGPIPE || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)) {
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  }
  if (p.new_group && ::setpgid(0, 0) != 0) fail(StartStage::Exec);
  for (int i = 0; i < 3; ++i) {
    int from = p.std_fds[i];
    if (from < 0) continue;
    if (from == i ? ::fcntl(i, F_SETFD, 0) != 0 : ::dup2(from, i) < 0) fail(StartStage::FdSetup);
  }
  if (p.credential) {
    const Credential& c = *p.credential;
    if (RawSetgroups(c.groups.size(), c.groups.data()) != 0 || RawSetgid(c.gid) != 0 || RawSetuid(c.uid) != 0) {
      fail(StartStage::Credential);
    }
  }
  // After the switch, so the directory is entered as the new identity.
  if (p.dir_fd >= 0 && ::fchdir(p.dir_fd) != 0) fail(StartStage::Chdir);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  fail(StartStage::Exec);
  ::_exit(127);  // not reached
}

// fork and exec by hand, for what posix_spawn cannot do (a switch of
// identity).
Result<pid_t> ForkExec(const ChildPlan& p, const std::string& dir) {
  int rep[2];
  if (::pipe2(rep, O_CLOEXEC) != 0) {
    int e = errno;
    return StageError(StartStage::FdSetup, e, Error::New("pipe: " + fsutil::ErrnoText(e)));
  }
  Fd rep_r(rep[0]), rep_w(rep[1]);
  // No handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) BecomeProgram(p, rep_w.fd);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return StagePathError(StartStage::Exec, "fork/exec", p.path, fork_err);
  rep_w.Close();
  ChildReport report{};
  ssize_t n;
  do {
    n = ::read(rep_r.fd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof report)) return pid;  // the exec closed the pipe
  int status;
  Reap(pid, &status);
  if (report.stage == StartStage::Chdir) return StagePathError(report.stage, "chdir", dir, report.err);
  return StagePathError(report.stage, "fork/exec", p.path, report.err);
}

// A started child and this process's ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  Fd pidfd;
  Fd in_w, out_r, err_r;
};

Result<Spawned> Spawn(const Command& cmd) {
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found.ok()) return StageError(StartStage::Lookup, fsutil::ErrnoOf(found.error()), found.error());
    path = std::move(found).value();
  }
  // The directory is opened here, so a missing or unusable one is told
  // apart from a program that cannot run.
  Fd dir_fd;
  if (!cmd.dir.empty()) {
    dir_fd.fd = ::open(cmd.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!dir_fd.open()) {
      int e = errno;
      return StagePathError(StartStage::Chdir, "chdir", cmd.dir, e);
    }
    // A child switching identity enters it as that identity and says so.
    if (!cmd.credential && ::faccessat(AT_FDCWD, cmd.dir.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
      return StagePathError(StartStage::Chdir, "chdir", cmd.dir, EACCES);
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

  Spawned sp;
  Fd in_r, out_w, err_w, null_in, out_file, err_file;
  auto make_pipe = [](Fd& r, Fd& w) -> Error {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      int e = errno;
      return StageError(StartStage::FdSetup, e, Error::New("pipe: " + fsutil::ErrnoText(e)));
    }
    r.fd = fds[0];
    w.fd = fds[1];
    return {};
  };
  auto open_file = [](Fd& f, const std::string& file, int flags) -> Error {
    const std::string name = file.empty() ? std::string("/dev/null") : file;
    f.fd = ::open(name.c_str(), flags | O_CLOEXEC, 0644);
    if (f.open()) return {};
    int e = errno;
    return StagePathError(StartStage::FdSetup, "open", name, e);
  };
  ChildPlan plan{path.c_str(), argv.data(), envv, {-1, -1, -1}, dir_fd.fd, cmd.new_process_group,
                 cmd.credential ? &*cmd.credential : nullptr};
  if (cmd.stdin_data) {
    ZELTRA_TRY(make_pipe(in_r, sp.in_w));
    plan.std_fds[0] = in_r.fd;
  } else if (cmd.output != Command::Inherit) {
    ZELTRA_TRY(open_file(null_in, "", O_RDONLY));
    plan.std_fds[0] = null_in.fd;
  }
  switch (cmd.output) {
    case Command::Combined:
      ZELTRA_TRY(make_pipe(sp.out_r, out_w));
      plan.std_fds[1] = plan.std_fds[2] = out_w.fd;
      break;
    case Command::Separate:
      ZELTRA_TRY(make_pipe(sp.out_r, out_w));
      ZELTRA_TRY(make_pipe(sp.err_r, err_w));
      plan.std_fds[1] = out_w.fd;
      plan.std_fds[2] = err_w.fd;
      break;
    case Command::Files: {
      const int flags = O_WRONLY | O_CREAT | O_APPEND;
      ZELTRA_TRY(open_file(out_file, cmd.stdout_file, flags));
      plan.std_fds[1] = out_file.fd;
      if (cmd.stderr_file == cmd.stdout_file) {
        plan.std_fds[2] = out_file.fd;
      } else {
        ZELTRA_TRY(open_file(err_file, cmd.stderr_file, flags));
        plan.std_fds[2] = err_file.fd;
      }
      break;
    }
    case Command::Inherit:
      break;
  }

  ZELTRA_ASSIGN_OR_RETURN(sp.pid, cmd.credential ? ForkExec(plan, cmd.dir) : PosixSpawn(plan));
  sp.pidfd = Fd(PidfdOpen(sp.pid));
  if (sp.in_w.open()) SetNonBlocking(sp.in_w.fd);
  if (sp.out_r.open()) SetNonBlocking(sp.out_r.fd);
  if (sp.err_r.open()) SetNonBlocking(sp.err_r.fd);
  return sp;
}

// Keeps up to `cap` bytes of a stream and counts the rest as dropped.
struct Capture {
  std::optional<size_t> cap;
  std::string data;
  bool truncated = false;

  void Append(const char* p, size_t n) {
    if (cap) {
      size_t room = *cap > data.size() ? *cap - data.size() : 0;
      if (n > room) {
        truncated = true;
        n = room;
      }
    }
    data.append(p, n);
  }
};

// The parent's side of a child's standard streams.
struct Io {
  Fd in_w, out_r, err_r;
  std::string_view in_data;
  size_t in_off = 0;
  Capture out, err;
  bool incomplete = false;  // the grace ran out with a pipe still open
};

// Feeds standard input and drains the output pipes until they are closed
// and the child has ended, or until `wait_delay` after the child ended or
// `cancel_fd` fired (on which `on_cancel` runs once). Never reaps the
// child. Errors: poll failed.
Error Pump(Io& io, pid_t pid, int pidfd, int cancel_fd, const std::function<void()>& on_cancel,
           std::chrono::milliseconds wait_delay) {
  if (io.in_w.open() && io.in_data.empty()) io.in_w.Close();
  bool exited = false;
  bool cancelled = false;
  std::optional<Clock::time_point> grace_end;
  auto start_grace = [&] {
    if (!grace_end) grace_end = Clock::now() + wait_delay;
  };

  char buf[65536];
  auto drain = [&](Fd& fd, Capture& into) {
    for (;;) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        into.Append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.Close();  // end of file, or an error we cannot recover from
      return;
    }
  };

  for (;;) {
    bool io_done = !io.out_r.open() && !io.err_r.open() && !io.in_w.open();
    if (exited && io_done) return {};
    int timeout = -1;
    if (grace_end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*grace_end - Clock::now()).count();
      if (left <= 0) {
        io.incomplete = !io_done;
        return {};
      }
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    if (pidfd < 0 && !exited) timeout = timeout < 0 ? 10 : std::min(timeout, 10);

    pollfd pfds[5];
    int n = 0;
    int i_cancel = -1, i_pid = -1, i_out = -1, i_err = -1, i_in = -1;
    if (cancel_fd >= 0 && !exited && !cancelled) {
      i_cancel = n;
      pfds[n++] = {cancel_fd, POLLIN, 0};
    }
    if (!exited && pidfd >= 0) {
      i_pid = n;
      pfds[n++] = {pidfd, POLLIN, 0};
    }
    if (io.out_r.open()) {
      i_out = n;
      pfds[n++] = {io.out_r.fd, POLLIN, 0};
    }
    if (io.err_r.open()) {
      i_err = n;
      pfds[n++] = {io.err_r.fd, POLLIN, 0};
    }
    if (io.in_w.open()) {
      i_in = n;
      pfds[n++] = {io.in_w.fd, POLLOUT, 0};
    }
    int pr = ::poll(pfds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) {
      int e = errno;
      return Error::New("poll: " + fsutil::ErrnoText(e));
    }
    if (pr <= 0) {
      if (pidfd < 0 && !exited && HasExited(pid)) {
        exited = true;
        start_grace();
      }
      continue;
    }
    if (i_cancel >= 0 && pfds[i_cancel].revents != 0) {
      on_cancel();
      cancelled = true;
      start_grace();
    }
    if (i_out >= 0 && pfds[i_out].revents != 0) drain(io.out_r, io.out);
    if (i_err >= 0 && pfds[i_err].revents != 0) drain(io.err_r, io.err);
    if (i_in >= 0 && pfds[i_in].revents != 0) {
      if (pfds[i_in].revents & (POLLERR | POLLHUP)) {
        io.in_w.Close();  // the reader has gone; what it did not read is moot
      } else {
        while (io.in_off < io.in_data.size()) {
          size_t chunk = std::min<size_t>(io.in_data.size() - io.in_off, 65536);
          ssize_t w = WriteNoSigpipe(io.in_w.fd, io.in_data.data() + io.in_off, chunk);
          if (w > 0) {
            io.in_off += static_cast<size_t>(w);
            continue;
          }
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && errno == EAGAIN) break;
          io.in_w.Close();
          break;
        }
        if (io.in_w.open() && io.in_off >= io.in_data.size()) io.in_w.Close();
      }
    }
    if (!exited && (i_pid >= 0 ? pfds[i_pid].revents != 0 : pidfd < 0) && HasExited(pid)) {
      exited = true;
      start_grace();
    }
  }
}

// The outcome of a reaped child; ErrWaitDelay (carrying it) when it
// succeeded but left its output pipes open past the grace.
Result<Outcome> Conclude(int status, Io& io, bool killed) {
  Outcome outcome;
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
    outcome.signal = 0;
  } else if (WIFSIGNALED(status)) {
    outcome.exit_code = -1;
    outcome.signal = WTERMSIG(status);
    outcome.context_ended = killed;
  }
  outcome.out = std::move(io.out.data);
  outcome.err = std::move(io.err.data);
  outcome.out_truncated = io.out.truncated;
  outcome.err_truncated = io.err.truncated;
  if (io.incomplete && outcome.Success()) {
    return Error::WithPayload(ErrWaitDelay.Message(), outcome, ErrWaitDelay);
  }
  return outcome;
}

// Other live members of process group `pgid` besides its leader.
bool GroupHasOthers(pid_t pgid) {
  auto entries = fsutil::ReadDir("/proc");
  if (!entries.ok()) return false;
  for (const fsutil::DirEntry& e : *entries) {
    char* end = nullptr;
    long pid = std::strtol(e.name.c_str(), &end, 10);
    if (*end != '\0' || pid <= 0 || pid == pgid) continue;
    auto text = fsutil::ReadFile("/proc/" + e.name + "/stat");
    if (!text.ok()) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse
    // from its closing parenthesis.
    size_t close = text->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(text->c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

std::string_view StageName(StartStage stage) {
  switch (stage) {
    case StartStage::Lookup:
      return "lookup";
    case StartStage::Chdir:
      return "chdir";
    case StartStage::FdSetup:
      return "fd setup";
    case StartStage::Credential:
      return "credential";
    case StartStage::Exec:
      return "exec";
  }
  return "exec";
}

std::optional<StartStage> StartStageOf(const Error& err) {
  const StartError* se = err.As<StartError>();
  if (!se) return std::nullopt;
  return se->stage;
}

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
  Fd cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel_fd.open()) {
    int e = errno;
    return StageError(StartStage::FdSetup, e, Error::New("eventfd: " + fsutil::ErrnoText(e)));
  }
  ZELTRA_ASSIGN_OR_RETURN(Spawned sp, Spawn(cmd));
  const pid_t pid = sp.pid;
  const int efd = cancel_fd.fd;
  context::Registration reg = ctx.OnDone([efd] {
    uint64_t one = 1;
    ssize_t n = ::write(efd, &one, sizeof one);
    (void)n;
  });

  Io io;
  io.in_w = std::move(sp.in_w);
  io.out_r = std::move(sp.out_r);
  io.err_r = std::move(sp.err_r);
  if (cmd.stdin_data) io.in_data = *cmd.stdin_data;
  io.out.cap = io.err.cap = cmd.output_cap;
  bool killed = false;
  auto kill_child = [&] {
    SignalChild(pid, sp.pidfd.fd, cmd.new_process_group, SIGKILL);
    killed = true;
  };
  Error pump_err = Pump(io, pid, sp.pidfd.fd, efd, kill_child, cmd.wait_delay);
  if (pump_err) {
    // Cannot watch the child any more: make sure it does not outlive us.
    if (!HasExited(pid)) kill_child();
    int ignored;
    Reap(pid, &ignored);
    return pump_err;
  }
  // Pump only returns early on the grace running out, which needs a kill
  // or an exit; a killed child is reaped promptly.
  int status = 0;
  if (!Reap(pid, &status)) {
    int e = errno;
    return Error::New("wait: " + fsutil::ErrnoText(e));
  }
  reg.Reset();
  return Conclude(status, io, killed);
}

struct Child::State {
  pid_t pid = -1;
  bool group = false;
  Fd pidfd;
  std::chrono::milliseconds wait_delay{0};
  std::string stdin_data;
  Io io;
  Error pump_err;
  std::thread pump;

  mutable std::mutex mu;
  bool reaped = false;  // after this nothing may be sent to pid or -pid
  std::optional<Result<Outcome>> result;

  bool EndedLocked() const { return reaped || HasExited(pid); }

  // Waits, without the lock, until the child has ended or `deadline`
  // passed (never when unset); true when it ended.
  bool WaitEnd(std::optional<Clock::time_point> deadline) const {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
      }
      if (pidfd.open()) {
        pollfd p{pidfd.fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout);
        if (r > 0) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Ended();  // cannot watch: answer for now
      } else {
        if (Ended()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 ? 10 : std::min(timeout, 10)));
      }
      if (deadline && Clock::now() >= *deadline) return Ended();
    }
  }
  bool Ended() const {
    std::lock_guard lock(mu);
    return EndedLocked();
  }

  void SignalLocked(int sig) {
    if (!reaped) SignalChild(pid, pidfd.fd, group, sig);
  }

  Result<Outcome> FinishLocked() {
    if (result) return *result;
    int status = 0;
    bool ok = Reap(pid, &status);
    int e = errno;
    reaped = true;
    if (pump.joinable()) pump.join();
    if (!ok) {
      result = Error::New("wait: " + fsutil::ErrnoText(e));
    } else if (pump_err) {
      result = pump_err;
    } else {
      result = Conclude(status, io, false);
    }
    return *result;
  }
};

Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old;
    old.s_ = std::move(s_);  // stopped as `old` goes
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  if (!s_) return;
  bool finished;
  {
    std::lock_guard lock(s_->mu);
    finished = s_->result.has_value();
  }
  if (!finished) (void)Stop();
}

pid_t Child::Pid() const { return s_ ? s_->pid : -1; }

bool Child::Alive() const {
  if (!s_) return false;
  return !s_->Ended();
}

Result<Outcome> Child::Wait() {
  if (!s_) return Error::New("process: no child");
  s_->WaitEnd(std::nullopt);
  std::lock_guard lock(s_->mu);
  return s_->FinishLocked();
}

Result<Outcome> Child::Stop(std::chrono::milliseconds grace, int sig) {
  if (!s_) return Error::New("process: no child");
  State& s = *s_;
  const auto deadline = Clock::now() + grace;
  {
    std::lock_guard lock(s.mu);
    if (s.result) return *s.result;
    // A leader that has ended but is not reaped keeps its group's id ours,
    // so the rest of the group can still be reached.
    if (s.group || !s.EndedLocked()) s.SignalLocked(sig);
  }
  bool ended = s.WaitEnd(deadline);
  if (s.group && ended) {
    while (GroupHasOthers(s.pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lock(s.mu);
    if (!ended || s.group) s.SignalLocked(SIGKILL);
  }
  s.WaitEnd(std::nullopt);
  std::lock_guard lock(s.mu);
  return s.FinishLocked();
}

Result<Child> Start(const Command& cmd) {
  auto st = std::make_unique<Child::State>();
  st->group = cmd.new_process_group;
  st->wait_delay = cmd.wait_delay;
  if (cmd.stdin_data) st->stdin_data = *cmd.stdin_data;
  ZELTRA_ASSIGN_OR_RETURN(Spawned sp, Spawn(cmd));
  st->pid = sp.pid;
  st->pidfd = std::move(sp.pidfd);
  Io& io = st->io;
  io.in_w = std::move(sp.in_w);
  io.out_r = std::move(sp.out_r);
  io.err_r = std::move(sp.err_r);
  io.in_data = st->stdin_data;
  io.out.cap = io.err.cap = cmd.output_cap;
  if (io.in_w.open() || io.out_r.open() || io.err_r.open()) {
    try {
      st->pump = std::thread([s = st.get()] {
        s->pump_err = Pump(s->io, s->pid, s->pidfd.fd, -1, [] {}, s->wait_delay);
        if (s->pump_err) {
          // Nobody reads any more: let the child see a broken pipe rather
          // than block on a full one.
          s->io.in_w.Close();
          s->io.out_r.Close();
          s->io.err_r.Close();
        }
      });
    } catch (const std::system_error& e) {
      SignalChild(st->pid, st->pidfd.fd, st->group, SIGKILL);
      int ignored;
      Reap(st->pid, &ignored);
      return StageError(StartStage::FdSetup, e.code().value(),
                        Error::New(std::string("start: cannot read the child's output: ") + e.what()));
    }
  }
  Child c;
  c.s_ = std::move(st);
  return c;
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
