// zeltra-bootstrap: takes a node through its bootstrap phases from a seed file.
#include "internal/cli/bootstrap/bootstrap.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::bootstrap::NewBootstrapCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
