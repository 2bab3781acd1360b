// zeltra-dorozaraz: blueprint authoring and local apply, the plug-in that
// `zeltractl blueprint ...` reaches.
#include "internal/cli/dorozaraz/dorozaraz.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::dorozaraz::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
