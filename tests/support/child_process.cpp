#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zeltra::testsupport {

using Clock = std::chrono::steady_clock;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& opts, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  if (pid_ > 0) return fail("already started");
  if (argv.empty()) return fail("no program");

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> cenv;
  char** envp = environ;
  if (opts.env) {
    env_copy = *opts.env;
    for (auto& e : env_copy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }
  int out = opts.log_path.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : ::open(opts.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return fail("open " + opts.log_path + ": " + std::strerror(errno));
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int errpipe[2];
  if (in < 0 || ::pipe2(errpipe, O_CLOEXEC) != 0) {
    ::close(out);
    if (in >= 0) ::close(in);
    return fail(std::string("setup: ") + std::strerror(errno));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(out);
    ::close(in);
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return fail(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int step = 0;
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) goto failed;
    step = 1;
    if (opts.user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(opts.user->second) != 0 || ::setuid(opts.user->first) != 0)
        goto failed;
    }
    step = 2;
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) goto failed;
    step = 3;
    ::execve(cargv[0], cargv.data(), envp);
  failed:
    int report[2] = {step, errno};
    ssize_t n = ::write(errpipe[1], report, sizeof report);
    (void)n;
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  ::close(errpipe[1]);
  int report[2];
  ssize_t n;
  do {
    n = ::read(errpipe[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  pid_ = pid;
  status_ = -1;
  if (n == static_cast<ssize_t>(sizeof report)) {
    Reap(true);
    pid_ = -1;
    static const char* steps[] = {"redirect", "switch user", "chdir", "exec"};
    return fail(std::string(steps[report[0]]) + " " + argv[0] + ": " + std::strerror(report[1]));
  }
  return true;
}

bool ChildProcess::Reap(bool block) {
  if (pid_ <= 0) return true;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // not our child any more
      pid_ = -1;
      return true;
    }
    return false;
  }
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

int ChildProcess::Wait() {
  if (pid_ > 0) Reap(true);
  return status_;
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  if (Reap(false)) return status_;
  ::kill(pid_, sig);
  auto end = Clock::now() + grace;
  while (Clock::now() < end) {
    if (Reap(false)) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  Reap(true);
  return status_;
}

}  // namespace zeltra::testsupport
