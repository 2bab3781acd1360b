// zeltra-registry: the HTTP registry of extension modules.
#include "internal/cli/program.h"
#include "internal/cli/registry/registry.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::registry::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
