// zeltra-migrate: copies the control plane's store from SQLite to PostgreSQL.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/zeltra-migrate/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zeltra::migratecli::Main(args, std::cout, std::cerr);
}
