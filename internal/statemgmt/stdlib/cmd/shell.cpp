#include "internal/statemgmt/stdlib/cmd/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/duration/duration.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/process/process.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::cmd {

size_t CappedBuffer::Write(std::string_view data) {
  if (buf_.size() < cap_) {
    size_t room = cap_ - buf_.size();
    buf_.append(data.substr(0, room));
  }
  return data.size();
}

std::string CappedBuffer::Text() const {
  if (buf_.size() >= cap_) return buf_ + "\n[output truncated]";
  return buf_;
}

namespace {

std::string shortened(std::string_view s) {
  s = strutil::TrimSpace(s);
  if (s.size() > 200) return std::string(s.substr(0, 197)) + "...";
  return std::string(s);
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
};

bool makePipe(Fd* r, Fd* w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r->fd = p[0];
  w->fd = p[1];
  return true;
}

// What the child reports through the close-on-exec pipe when it cannot
// become the shell.
struct ChildFailure {
  int stage;  // 1 chdir, 2 exec, 3 other setup
  int err;
};

std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env = process::CurrentEnviron();
  if (extra.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + extra.size());
  for (auto& e : env) {
    auto eq = e.find('=');
    std::string name = e.substr(0, eq);
    if (extra.count(name) == 0) out.push_back(std::move(e));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::string OutcomeText(const CommandOutcome& o) {
  std::string s = textfmt::Sprintf("exit=%d", o.exit_code);
  if (o.timed_out) s += " (timed out)";
  std::string out = shortened(o.stdout_text);
  if (!out.empty()) s += " stdout=" + textfmt::Quote(out);
  std::string err = shortened(o.stderr_text);
  if (!err.empty()) s += " stderr=" + textfmt::Quote(err);
  return s;
}

std::pair<CommandOutcome, Error> RunShell(const context::Context& parent, const ShellRun& run) {
  CommandOutcome outcome;
  std::chrono::seconds timeout(run.timeout_seconds > 0 ? run.timeout_seconds : 60);
  auto [ctx, cancel] = context::WithTimeout(parent, timeout);
  struct CancelOnExit {
    context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto timedOut = [&]() {
    outcome.exit_code = -1;
    outcome.timed_out = true;
    return Error::New("command timed out after " + duration::Format(timeout));
  };
  if (ctx.Done()) {
    if (ctx.Err().Is(context::DeadlineExceeded)) return {outcome, timedOut()};
    return {outcome, errors::Wrap(ctx.Err(), "exec")};
  }

  // Everything the child needs is prepared before the fork.
  std::vector<std::string> env = buildEnv(run.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string shell = run.shell, dash_c = "-c", script = run.script;
  char* argv[] = {shell.data(), dash_c.data(), script.data(), nullptr};

  Fd out_r, out_w, err_r, err_w, fail_r, fail_w, wake_r, wake_w;
  if (!makePipe(&out_r, &out_w) || !makePipe(&err_r, &err_w) || !makePipe(&fail_r, &fail_w) ||
      !makePipe(&wake_r, &wake_w)) {
    return {outcome, Error::New("exec: pipe: " + fsutil::ErrnoText(errno))};
  }
  ::fcntl(wake_w.fd, F_SETFL, O_NONBLOCK);
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.fd < 0) return {outcome, Error::New("exec: open /dev/null: " + fsutil::ErrnoText(errno))};
  const char* cwd = run.cwd.empty() ? nullptr : run.cwd.c_str();

  pid_t pid = ::fork();
  if (pid < 0) return {outcome, Error::New("exec: fork: " + fsutil::ErrnoText(errno))};
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    ChildFailure f{3, 0};
    if (dup2(devnull.fd, 0) < 0 || dup2(out_w.fd, 1) < 0 || dup2(err_w.fd, 2) < 0) {
      f.err = errno;
    } else if (cwd != nullptr && chdir(cwd) != 0) {
      f = {1, errno};
    } else {
      execve(argv[0], argv, envp.data());
      f = {2, errno};
    }
    ssize_t ignored = write(fail_w.fd, &f, sizeof f);
    (void)ignored;
    _exit(127);
  }

  out_w.Close();
  err_w.Close();
  fail_w.Close();
  devnull.Close();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(fail_r.fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    outcome.exit_code = -1;
    std::string what;
    if (failure.stage == 1) {
      what = "chdir " + run.cwd + ": " + fsutil::ErrnoText(failure.err);
    } else if (failure.stage == 2) {
      what = "fork/exec " + run.shell + ": " + fsutil::ErrnoText(failure.err);
    } else {
      what = "setup: " + fsutil::ErrnoText(failure.err);
    }
    if ((failure.stage == 1 || failure.stage == 2) && failure.err == ENOENT) {
      return {outcome, Error::New("exec setup: " + what)};
    }
    return {outcome, Error::New("exec: " + what)};
  }

  // The pidfd tells when the shell ends without a signal handler.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int wake_fd = wake_w.fd;
  auto reg = ctx.OnDone([wake_fd] {
    char c = 1;
    ssize_t ignored = ::write(wake_fd, &c, 1);
    (void)ignored;
  });

  CappedBuffer out_buf, err_buf;
  bool out_open = true, err_open = true, reaped = false, killed = false;
  int status = 0;
  auto reap = [&](bool block) {
    if (reaped) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) reaped = true;
  };
  auto kill_child = [&] {
    if (!reaped && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };
  context::Clock::time_point drain_until{};
  char buf[16384];
  while (true) {
    if (reaped && !out_open && !err_open) break;
    if (reaped && context::Clock::now() >= drain_until) break;
    std::vector<pollfd> fds;
    std::vector<int> kinds;  // 0 out, 1 err, 2 wake, 3 pid
    if (out_open) fds.push_back({out_r.fd, POLLIN, 0}), kinds.push_back(0);
    if (err_open) fds.push_back({err_r.fd, POLLIN, 0}), kinds.push_back(1);
    if (!killed) fds.push_back({wake_r.fd, POLLIN, 0}), kinds.push_back(2);
    if (!reaped && pidfd.fd >= 0) fds.push_back({pidfd.fd, POLLIN, 0}), kinds.push_back(3);
    int wait_ms = -1;
    if (reaped) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - context::Clock::now());
      wait_ms = static_cast<int>(std::max<long long>(1, left.count()));
    } else if (pidfd.fd < 0) {
      wait_ms = 50;  // no pidfd: poll for the exit
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      switch (kinds[i]) {
        case 0:
        case 1: {
          ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
          if (r > 0) {
            (kinds[i] == 0 ? out_buf : err_buf).Write(std::string_view(buf, r));
          } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            (kinds[i] == 0 ? out_open : err_open) = false;
          }
          break;
        }
        case 2:
          kill_child();
          break;
        case 3:
          break;
      }
    }
    if (!reaped) {
      reap(false);
      if (reaped) {
        drain_until = context::Clock::now() + run.drain_grace;
      }
    }
    // Once the context is over, output of a leftover background job is not
    // waited for beyond the grace either.
  }
  if (!reaped) {
    kill_child();
    reap(true);
  }
  reg.Reset();

  outcome.stdout_text = out_buf.Text();
  outcome.stderr_text = err_buf.Text();
  if (killed && ctx.Err() && ctx.Err().Is(context::DeadlineExceeded)) return {outcome, timedOut()};
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    outcome.exit_code = -1;
  }
  return {outcome, Error()};
}

}  // namespace zeltra::statemgmt::stdlib::cmd
