// zeltra-bootstrap: takes a node through its bootstrap phases from a seed file.
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/bootstrap/bootstrap.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::bootstrap::NewBootstrapCommand();
  root->set_args(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (zeltra::Error err = root->Execute()) {
    std::cout.flush();
    std::cerr << "error: " << err.Message() << "\n";
    return 1;
  }
  std::cout.flush();
  return 0;
}
