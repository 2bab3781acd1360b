// Connection settings of the control plane's store. The store itself lives
// with the store component; this record is what configuration produces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zeltra::state {

// "sqlite" or "postgresql".
using Backend = std::string;

struct SQLiteConfig {
  std::string Path;  // the database file
  bool WAL = false;
  std::chrono::nanoseconds BusyTimeout{0};
};

struct PostgreSQLConfig {
  std::string DSN;  // connection string; a secret, kept out of every printed form
  std::string Host;
  int64_t Port = 0;
  std::string Database;
  std::string User;
  std::string Password;
  std::string SSLMode;
};

struct Config {
  ::zeltra::state::Backend Backend;
  SQLiteConfig SQLite;
  PostgreSQLConfig PostgreSQL;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::chrono::nanoseconds ConnMaxLife{0};
};

}  // namespace zeltra::state
