// zeltra-cluster: membership, leadership and rebalancing of the control plane's cluster.
#include "internal/cli/cluster/cluster.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::cluster::NewClusterCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
