// zeltractl: the operator's entry program. Any first word that is not one
// of its own commands names a plug-in program "zeltra-<word>" on PATH, which
// runs as a child in its place. Everything else (its own groups, flags,
// help, completion, the bare run) belongs to the full command tree, the
// program zeltractl-core installed beside this one, which this process
// becomes by exec.
//
// Kept apart so that a plug-in run loads none of the RPC libraries the
// groups need: starting a plug-in costs one small program start and no
// more. The built-in words come from the same table the tree is built from.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "internal/cli/builtins.h"
#include "internal/cli/zeltractl/core.h"
#include "pkg/context/context.h"
#include "pkg/plugin/plugin.h"

namespace {

// Replaces this process with the core program beside the running
// executable; returns only on failure, with the reason.
std::string ExecCore(char** argv) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n < 0) return std::string("cannot locate zeltractl: ") + std::strerror(errno);
  self[n] = '\0';
  std::string path(self);
  path = path.substr(0, path.rfind('/') + 1) + zeltra::cli::zeltractl::kCoreProgram;
  std::vector<char*> av;
  std::string name = "zeltractl";
  av.push_back(name.data());
  for (char** a = argv + 1; *a; ++a) av.push_back(*a);
  av.push_back(nullptr);
  ::execv(path.c_str(), av.data());
  return "cannot run " + path + ": " + std::strerror(errno);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = zeltra::cli::BuiltinSkeleton("zeltractl");
  auto discovery = zeltra::plugin::New("zeltra-");
  std::optional<zeltra::plugin::Plugin> plugin = zeltra::plugin::Select(*root, args, *discovery);
  if (!plugin) {
    if (argc == 0) {
      static char* empty[] = {nullptr, nullptr};
      argv = empty;
    }
    std::string reason = ExecCore(argv);  // returns only when the exec failed
    std::cerr << "error: " << reason << "\n";
    return 1;
  }
  int code;
  {
    // Released (default signal handling restored) before the process ends.
    zeltra::context::SignalContext signals;
    zeltra::plugin::Executor executor;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    zeltra::Result<int> status = executor.Execute(signals.context(), *plugin, rest, std::cin, std::cout, std::cerr);
    if (!status.ok()) {
      std::cerr << "error: " << status.error().Message() << "\n";
      code = 1;
    } else {
      code = *status;
    }
  }
  std::cout.flush();
  // -1 (a plug-in ended by a signal) becomes 255.
  return code & 0xff;
}
