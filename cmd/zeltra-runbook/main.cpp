// zeltra-runbook: validates and runs runbooks on the local host.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/runbook/runbook.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = zeltra::cli::runbook::run(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
