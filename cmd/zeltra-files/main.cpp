// zeltra-files: moves files to and from the file service over NATS, the
// plug-in that `zeltractl files ...` reaches.
#include "internal/cli/files/files.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::files::NewFilesCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
