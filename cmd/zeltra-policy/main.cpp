// zeltra-policy: evaluates policy files in-process and queries policies on the control plane.
#include "internal/cli/policy/policy.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::policy::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
