// run-limited: runs a program under an address-space limit and reports the
// most memory it held, for tests that show a program works in bounded
// memory whatever the size of its input.
//
//   run-limited --address-space BYTES --peak-rss-file FILE -- PROGRAM [ARG...]
//
// The limit (RLIMIT_AS) is set on this process and so inherited by the
// program, which runs with this process's environment and standard
// streams. Once it has ended, FILE holds its peak resident set size in
// KiB; the exit status is the program's, or 128 + the signal that ended
// it.
#include <sys/resource.h>

#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/process/process.h"

using namespace zeltra;

namespace {

int usage() {
  std::cerr << "usage: run-limited --address-space BYTES --peak-rss-file FILE -- PROGRAM [ARG...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t limit = 0;
  std::string peakFile;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--address-space") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
      if (ec != std::errc() || end != value.data() + value.size() || limit == 0) return usage();
    } else if (flag == "--peak-rss-file") {
      peakFile = value;
    } else {
      return usage();
    }
  }
  if (limit == 0 || peakFile.empty() || i + 1 >= argc) return usage();
  process::Command cmd{.path = argv[i + 1], .args = std::vector<std::string>(argv + i + 2, argv + argc)};
  cmd.output = process::Command::Inherit;
  const rlimit rl{.rlim_cur = limit, .rlim_max = limit};
  if (::setrlimit(RLIMIT_AS, &rl) != 0) {
    std::cerr << "run-limited: setrlimit: " << fsutil::ErrnoText(errno) << "\n";
    return 2;
  }
  auto out = process::Run(context::Context::Background(), cmd);
  if (!out.ok()) {
    std::cerr << "run-limited: " << out.error().Message() << "\n";
    return 2;
  }
  // The program is this process's only child, reaped by now.
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  if (Error err = fsutil::WriteFileAtomic(peakFile, std::to_string(ru.ru_maxrss) + "\n", 0644, {.fsync = false})) {
    std::cerr << "run-limited: " << err.Message() << "\n";
    return 2;
  }
  return out->signal != 0 ? 128 + out->signal : out->exit_code;
}
