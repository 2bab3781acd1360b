// zeltra-module: authoring, signing, publishing, installing, testing and
// running extension modules; `zeltractl module ...` reaches it.
#include "internal/cli/module/module.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::module::NewCommand({.TestRunner = zeltra::cli::module::NewTestRunner()});
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
