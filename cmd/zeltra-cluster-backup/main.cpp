// zeltra-cluster-backup: cluster snapshots, through the server and on the local disk.
#include "internal/cli/cluster/cluster.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::cluster::NewBackupCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
