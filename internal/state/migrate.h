// Copies a SQLite store's agents, commands, batch jobs, batch agent results
// and API keys into a PostgreSQL store page by page, and compares the two
// by row counts afterwards.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/state/store.h"

namespace zeltra::state {

// In copy order: parents before the rows that refer to them.
const std::vector<std::string>& MigratedTables();
// The store's other tables, which are neither copied nor compared.
const std::vector<std::string>& NotMigratedTables();

struct ProgressUpdate {
  std::string Table;
  int64_t RowsCompleted = 0;
  int64_t RowsTotal = 0;
  double RowsPerSecond = 0;
  Duration ETA{0};
};

struct MigrationOptions {
  bool DryRun = false;
  int64_t BatchSize = 0;  // 0 or less: 100
  bool ContinueOnError = false;
  bool SkipExisting = false;
  std::function<void(const ProgressUpdate&)> Progress;
  std::string TxLogPath;
};

struct TableStats {
  int64_t Read = 0;
  int64_t Written = 0;
  int64_t Skipped = 0;
  int64_t Errored = 0;
};

struct MigrationError {
  std::string Table;
  std::string ID;
  Error Err;
};

struct MigrationStats {
  Time StartedAt;
  Time CompletedAt;
  Duration Elapsed{0};
  std::map<std::string, TableStats> Tables;
  std::vector<MigrationError> Errors;
  // Lines the transaction log could not take; any makes the run fail.
  int64_t TxLogErrors = 0;
};

struct ValidationTableResult {
  int64_t SourceCount = 0;
  int64_t TargetCount = 0;
  bool Match = false;
};

struct ValidationResult {
  std::map<std::string, ValidationTableResult> Tables;
  bool Match = true;
  // Source row counts of the tables that are not migrated.
  std::vector<std::pair<std::string, int64_t>> NotMigrated;
};

struct TxLogEntry {
  Time At;
  std::string Table;
  std::string Op;
  std::string ID;
  std::string Status;
  std::string Error;
  std::string LastID;
};

// Append-only JSON lines, created with mode 0600, flushed after each line.
class TransactionLog {
 public:
  static Result<std::unique_ptr<TransactionLog>> Open(const std::string& path);
  ~TransactionLog();
  Error Append(TxLogEntry e);
  Error Checkpoint(const std::string& table, const std::string& lastID);
  Error Close();
  static std::string Encode(const TxLogEntry& e);

 private:
  std::FILE* f_ = nullptr;
};

class Migrator {
 public:
  // The migrator owns neither store.
  Migrator(Store* source, Store* target) : source_(source), target_(target) {}
  // Statistics are absent only when the log cannot be opened.
  std::pair<std::optional<MigrationStats>, Error> Migrate(const Ctx& ctx, MigrationOptions opts);
  Result<ValidationResult> ValidateMigration(const Ctx& ctx);
  // Source row counts of the tables that are not migrated.
  Result<std::vector<std::pair<std::string, int64_t>>> NotMigratedCounts(const Ctx& ctx);

 private:
  Store* source_;
  Store* target_;
};

// Rate in rows per second and the time left, both 0 when unknown.
std::pair<double, Duration> computeRateAndETA(Time start, int64_t done, int64_t total, Time now);

}  // namespace zeltra::state
