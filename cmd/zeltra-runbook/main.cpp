// zeltra-runbook: validates and runs runbooks on the local host.
#include <iostream>

#include "internal/cli/program.h"
#include "internal/cli/runbook/runbook.h"

int main(int argc, char** argv) {
  return zeltra::cli::runbook::run(zeltra::cli::Args(argc, argv), std::cout, std::cerr);
}
