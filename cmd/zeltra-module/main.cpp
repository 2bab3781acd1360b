// zeltra-module: authoring, signing, publishing and installing extension
// modules; `zeltractl module ...` reaches it.
#include "internal/cli/module/module.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::module::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
