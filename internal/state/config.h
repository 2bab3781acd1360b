// Connection settings of the control plane's store: which engine, where,
// and the pool bounds. The server configuration produces one of these.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/errors/errors.h"

namespace zeltra::state {

// "sqlite" or "postgresql" (compared byte for byte).
using Backend = std::string;

struct SQLiteConfig {
  std::string Path;  // the database file
  // Carried but read by nothing: the write-ahead log is always on.
  bool WAL = false;
  std::chrono::nanoseconds BusyTimeout{0};
};

struct PostgreSQLConfig {
  // Complete connection string; when set the fields below are not used for
  // connecting. A secret: kept out of every printed and JSON form.
  std::string DSN;
  std::string Host;
  int64_t Port = 0;  // 0 = 5432
  std::string Database;
  std::string User;
  std::string Password;  // a secret, like DSN
  std::string SSLMode;
};

struct Config {
  ::zeltra::state::Backend Backend;
  SQLiteConfig SQLite;
  PostgreSQLConfig PostgreSQL;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::chrono::nanoseconds ConnMaxLife{0};

  // The first problem found, looking at the values as set (before defaults).
  Error Validate() const;
  // Fills in unset fields for the chosen engine.
  void applyDefaults();
  // JSON form: every field under its own name except DSN and Password.
  std::string ToJSON() const;
};

// The connection string: DSN when set, else a postgres:// URI.
std::string buildPostgresDSN(const PostgreSQLConfig& c);

}  // namespace zeltra::state
