// A throwaway PostgreSQL 15 server for tests: its own data directory in a
// temporary directory, run as the system's `postgres` user on a random
// loopback port with trust authentication, removed on destruction.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace zeltra::testsupport {

class PostgresCluster {
 public:
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Empty when the server can be run here; otherwise why not (no root, no
  // server binaries, no postgres user): tests skip with it.
  static std::string Unavailable();

  // initdb, then start the server and wait until it accepts connections.
  Error Start();
  // "host=127.0.0.1 port=N user=postgres dbname=<db>".
  std::string ConnString(const std::string& dbname = "postgres") const;
  int port() const { return port_; }
  // PID of the running postmaster, -1 when stopped.
  pid_t pid() const { return server_.pid(); }
  Error CreateDatabase(const std::string& name);
  // Immediate shutdown of this server's postmaster (by its PID).
  void Stop();
  // Server log, for failure messages.
  std::string Log() const;

 private:
  Error InitDb();
  std::unique_ptr<TempDir> root_;
  ChildProcess server_;
  std::string bindir_;
  int port_ = 0;
};

}  // namespace zeltra::testsupport
