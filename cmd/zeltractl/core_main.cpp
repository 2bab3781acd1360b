// zeltractl-core: the command tree of zeltractl, started by the launcher in
// its own place (same process, argv[0] "zeltractl").
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zeltractl/core.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = zeltra::zeltractl::runCLI(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return code & 0xff;
}
