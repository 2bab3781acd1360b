// zeltra-backup: creates, lists, verifies and restores backup artifacts.
#include "internal/cli/backup/backup.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::backup::NewBackupCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
