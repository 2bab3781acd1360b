// Loopback ports and long-running child processes (servers) for tests.
// Children are stopped by their own PID only, never by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/process/process.h"

namespace zeltra::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0, read
// the port, close). Returns 0 when no socket could be bound.
int FreePort();

// True once something accepts TCP connections on 127.0.0.1:port, false when
// `timeout` passes first.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

struct ChildOptions {
  // The whole environment; this process's own when not set.
  std::optional<std::vector<std::string>> env;
  // Working directory; this process's own when empty.
  std::string dir;
  // Standard output and error go to this file (appended); /dev/null when
  // empty. Standard input is always /dev/null.
  std::string log_path;
  // Run as this user and group (needs root).
  std::optional<std::pair<uid_t, gid_t>> user;
};

// A started program that is stopped and reaped on destruction (a thin
// shell over process::Start for the tests' servers).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (an absolute path) with argv. False, with `error`
  // filled with process::Start's text, when it could not be started.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& opts = {}, std::string* error = nullptr);

  // -1 before the start and once the child has been reaped.
  pid_t pid() const { return child_ ? child_->Pid() : -1; }
  // True while the child has not exited (an exited child is reaped).
  bool Running();
  // Waits for the child to end by itself; its exit status, or 128 + the
  // signal number. -1 when there is no child.
  int Wait();
  // Sends `sig` to the child (by its PID), waits up to `grace` for it to
  // end, then sends SIGKILL; reaps it. Returns the status as Wait() does.
  int Stop(int sig = 15 /* SIGTERM */, std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Freezes the child (SIGSTOP) at a moment when `caught` holds: waits for
  // it to hold, stops the child, and looks again while it cannot move,
  // resuming it and waiting on when the moment has passed. False when the
  // child ended first. The caller sends SIGCONT when it is done.
  bool FreezeWhen(const std::function<bool()>& caught);

 private:
  // Records the status of a finished outcome and drops the handle.
  int Finish(const Result<process::Outcome>& r);
  std::optional<process::Child> child_;
  int status_ = -1;
};

}  // namespace zeltra::testsupport
