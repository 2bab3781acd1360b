// zeltra-runbook: validates and runs runbooks on the local host.
#include "internal/cli/program.h"
#include "internal/cli/runbook/runbook.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::runbook::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
