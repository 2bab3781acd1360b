// zeltra-gitops: runs verification workflows and rollbacks with a local
// record.
#include "internal/cli/gitops/gitops.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::gitops::NewCommand(zeltra::cli::gitops::DefaultDeps());
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
