/*
 * Starts the suite's built programs for tests and reports how they ended. RunProgram blocks until
 * the program is done and keeps its two output streams apart, while SignalWhileWaitingOnFifo polls
 * /proc until its child waits on a FIFO and then signals it. Both take the path from ProgramPath
 * and the environment from ProgramEnv, so a program meets the same settings either way.
 */
#include "tests/support/program.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "pkg/context/context.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace zeltra::testsupport {

namespace {

// Without a '=' find returns npos and the whole entry is the name.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// True while the process `pid` holds `path` open or is blocked in open(2)
// on it (a FIFO without a writer, opened the blocking way).
bool WaitsOn(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream wchan(proc + "/wchan");
  std::string where;
  // wait_for_partner is the kernel function in which opening a FIFO sleeps until the other end is
  // opened. No descriptor exists yet at that point, so the listing below would not show it.
  if (std::getline(wchan, where) && where == "wait_for_partner") return true;
  auto fds = fsutil::ReadDir(proc + "/fd");
  // A process that has just ended has no listing; the caller's loop then notices that it no longer
  // runs.
  if (!fds.ok()) return false;
  bool found = false;
  for (const auto& e : *fds) {
    char target[PATH_MAX];
    std::string link = proc + "/fd/" + e.name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating null, so the length has to come from n.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
  }
  return found;
}

}  // namespace

std::string ProgramDir() { return std::string(ZELTRA_BINARY_DIR) + "/bin"; }

std::string ProgramPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return ProgramDir() + "/" + std::string(name);
}

std::string ToolPath(std::string_view name) { return std::string(ZELTRA_BINARY_DIR) + "/tools/" + std::string(name); }

std::vector<std::string> ProgramEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::string path;
  bool path_given = false;
  for (const auto& e : env) {
    if (NameOf(e) == "PATH") {
      // Skips the five characters of "PATH=". If PATH is given more than once, the last entry
      // counts.
      path = e.substr(5);
      path_given = true;
    }
  }
  auto overridden = [&env](const std::string& name) {
    for (const auto& e : env)
      if (NameOf(e) == name) return true;
    return false;
  };
  for (const auto& e : process::CurrentEnviron()) {
    std::string name = NameOf(e);
    // Only inherited ZELTRA_ variables are dropped; those the caller passes in env are added
    // further down.
    if (name.rfind("ZELTRA_", 0) == 0 || overridden(name)) continue;
    if (name == "PATH") {
      if (!path_given) path = e.substr(5);
      continue;
    }
    out.push_back(e);
  }
  for (const auto& e : env)
    if (NameOf(e) != "PATH") out.push_back(e);
  // With PATH=/bin this gives "<bin>:/bin". An empty path adds no colon, because a trailing one
  // would make the shell search the current directory as well.
  out.push_back("PATH=" + ProgramDir() + (path.empty() ? "" : ":" + path));
  return out;
}

ProgramResult RunProgram(std::string_view name, std::vector<std::string> args, const ProgramOptions& opts) {
  process::Command cmd;
  cmd.path = ProgramPath(name);
  cmd.args = std::move(args);
  cmd.env = ProgramEnv(opts.env);
  cmd.dir = opts.dir;
  cmd.stdin_data = opts.stdin_data;
  cmd.output = process::Command::Separate;
  context::Context ctx = context::Context::Background();
  context::CancelFunc release;
  if (opts.time_limit.count() > 0) std::tie(ctx, release) = context::WithTimeout(ctx, opts.time_limit);
  auto r = process::Run(ctx, cmd);
  // Without a time limit release was never set, and calling an empty function object would throw.
  if (release) release();
  ProgramResult res;
  if (!r.ok()) {
    res.err = r.error().Message();
    // ADD_FAILURE marks the test as failed but does not leave the function, so the caller gets a
    // result whose code is still -1.
    ADD_FAILURE() << "cannot run " << cmd.path << ": " << res.err;
    return res;
  }
  res.code = r->exit_code;
  res.signal = r->signal;
  res.out = std::move(r->out);
  res.err = std::move(r->err);
  return res;
}

SignalledResult SignalWhileWaitingOnFifo(std::string_view name, std::vector<std::string> args, const std::string& fifo,
                                         int sig, const ProgramOptions& opts) {
  using namespace std::chrono_literals;
  SignalledResult res;
  char real[PATH_MAX];
  // The links in /proc/<pid>/fd show resolved paths, so a FIFO reached through a symbolic link
  // would never match its given name.
  const std::string resolved = ::realpath(fifo.c_str(), real) != nullptr ? std::string(real) : fifo;
  TempDir logs("signalled");
  const std::string log = logs.Join("output");
  std::vector<std::string> argv = {ProgramPath(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child;
  std::string error;
  if (!child.Start(argv, {.env = ProgramEnv(opts.env), .dir = opts.dir, .log_path = log}, &error)) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << error;
    return res;
  }
  const pid_t pid = child.pid();
  // Generous: the wait only ends early.
  for (int i = 0; i < 6000 && child.Running(); ++i) {
    if (WaitsOn(pid, resolved)) {
      res.waited = true;
      break;
    }
    // 6000 rounds of 10 ms make the longest wait at least 60 seconds.
    std::this_thread::sleep_for(10ms);
  }
  // The requested signal is sent only to a child that was seen waiting; one still running without
  // that gets SIGKILL. A child that has already ended just has its status collected.
  res.status = child.Running() ? child.Stop(res.waited ? sig : SIGKILL, 60s) : child.Wait();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  res.output = text.str();
  return res;
}

}  // namespace zeltra::testsupport
