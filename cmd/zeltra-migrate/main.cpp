// zeltra-migrate: copies the control plane's store from SQLite to PostgreSQL.
#include "internal/cli/migrate/migrate.h"
#include "internal/cli/program.h"

int main(int argc, char** argv) {
  auto root = zeltra::cli::migrate::NewCommand();
  return zeltra::cli::Execute(*root, zeltra::cli::Args(argc, argv));
}
