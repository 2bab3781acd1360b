// zeltra-audit: queries, summarises and exports the control plane's audit log.
#include "internal/cli/audit/audit.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::audit::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
