/*
 * Runs programs as child processes for tests and helps with loopback ports. child_ is set from a
 * successful Start until the process's end has been collected; Running, Wait and Stop all collect
 * it through Finish, which keeps the status for later calls. Nothing here locks, so one
 * ChildProcess belongs to one thread at a time.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/tempdir.h"

namespace zeltra::testsupport {

using Clock = std::chrono::steady_clock;

// Binding to port 0 makes the kernel pick a port, which getsockname then reads back. Returns 0 on
// failure. The socket is closed again, so the port is not reserved for the caller.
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

// Tries at least once, even with a zero timeout, and uses a fresh socket for each attempt.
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
  // A child that has exited still counts as started until Running, Wait or Stop has collected it.
  if (child_) return fail("already started");
  if (argv.empty()) return fail("no program");
  process::Command cmd{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
  cmd.env = opts.env;
  cmd.dir = opts.dir;
  cmd.output = process::Command::Files;
  cmd.stdout_file = cmd.stderr_file = opts.log_path;
  if (opts.user) cmd.credential = process::Credential{.uid = opts.user->first, .gid = opts.user->second};
  auto started = process::Start(cmd);
  if (!started.ok()) return fail(started.error().Message());
  child_.emplace(std::move(started).value());
  // Stays -1 until an outcome is known.
  status_ = -1;
  return true;
}

int ChildProcess::Finish(const Result<process::Outcome>& r) {
  // The outcome may arrive as the value or inside the error; any other error leaves status_ as it
  // was.
  const process::Outcome* o = r.ok() ? &*r : r.error().As<process::Outcome>();
  // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
  if (o) status_ = o->signal != 0 ? 128 + o->signal : o->exit_code;
  child_.reset();
  return status_;
}

// More than a query: on finding the child dead it collects it and records the status.
bool ChildProcess::Running() {
  if (!child_) return false;
  if (child_->Alive()) return true;
  Finish(child_->Wait());
  return false;
}

int ChildProcess::Wait() {
  if (!child_) return status_;
  return Finish(child_->Wait());
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (!child_) return status_;
  return Finish(child_->Stop(grace, sig));
}

namespace {

// The state letter of a process ("R", "S", "T" …) from /proc; "" once it
// is gone.
std::string processState(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ")", so the last one
  // is sought: "12 (a b) S 1" gives "S".
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2, 1);
}

}  // namespace

// On true the child is left stopped, and the caller has to continue or end it. False means it
// ended or could not be signalled.
bool ChildProcess::FreezeWhen(const std::function<bool()>& caught) {
  while (Running()) {
    if (!caught()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (::kill(pid(), SIGSTOP) != 0) return false;
    // kill returns before the stop has taken effect, so the state is polled.
    while (processState(pid()) != "T") {
      if (processState(pid()).empty()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The child may have run on between the first check and the stop, so the condition must still
    // hold now that it stands still; otherwise it is resumed and watched again.
    if (caught()) return true;
    ::kill(pid(), SIGCONT);
  }
  return false;
}

}  // namespace zeltra::testsupport
