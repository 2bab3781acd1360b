// zeltra-dorozaraz: blueprint authoring and local apply, the plug-in that
// `zeltractl blueprint ...` reaches.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/dorozaraz/dorozaraz.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zeltra::cli::dorozaraz::run(args, std::cout, std::cerr);
}
