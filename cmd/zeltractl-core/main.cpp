// zeltractl-core: the command tree of zeltractl, started by the launcher in
// its own place (same process, argv[0] "zeltractl").
#include "internal/cli/program.h"
#include "internal/cli/zeltractl/core.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::zeltractl::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv), {}, {.SignalContext = true});
}
