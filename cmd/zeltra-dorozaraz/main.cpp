// zeltra-dorozaraz: blueprint authoring and local apply, the plug-in that
// `zeltractl blueprint ...` reaches.
#include <iostream>

#include "internal/cli/dorozaraz/dorozaraz.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  return zeltra::cli::dorozaraz::run(zeltra::cli::Args(argc, argv), std::cout, std::cerr);
}
