// zeltra-secrets: secrets, leases and transit operations on the control plane.
#include "internal/cli/program.h"
#include "internal/cli/secrets/secrets.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::secrets::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
