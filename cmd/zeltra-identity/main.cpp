// zeltra-identity: join tokens, the certificate authority and its sealed key files.
#include "internal/cli/identity/identity.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::identity::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
