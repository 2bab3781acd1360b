/*
 * Builds the zeltra-migrate program, which copies state from a SQLite file to PostgreSQL and
 * compares the two afterwards. The run and validate commands both open their pair of stores
 * through openStores, hand them to a state::Migrator and print its result as tables. The copying
 * and counting happen in the Migrator; the code here handles flags, the life of the stores, the
 * reports and the exit status. The stores must outlive the Migrator, which works on raw pointers
 * to them.
 */
#include "internal/cli/migrate/migrate.h"

#include <sys/stat.h>

#include <cmath>
#include <iostream>

#include "internal/cli/program.h"
#include "internal/cli/root.h"
#include "internal/state/migrate.h"
#include "pkg/command/command.h"
#include "pkg/duration/duration.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/version/version.h"

namespace zeltra::cli::migrate {

namespace {

using textfmt::Errorf;
using textfmt::Sprintf;

// Filled by the flag parser. The defaults appear here and again where newRun registers the flags,
// so a change has to be made in both places.
struct runFlags {
  std::string sqlite;
  std::string postgres;
  bool dryRun = false;
  int batchSize = 100;
  bool continueOnError = false;
  bool skipExisting = false;
  std::string txlog;
  bool quiet = false;
};

struct validateFlags {
  std::string sqlite;
  std::string postgres;
};

// Owns both stores and closes them on every way out of a command. The source is closed and freed
// before the target is closed, and errors from closing are dropped. It cannot be copied or moved,
// which is why openStores fills it through a pointer.
struct Stores {
  std::unique_ptr<state::Store> source;
  std::unique_ptr<state::Store> target;
  ~Stores() {
    if (source) (void)source->Close();
    source.reset();
    if (target) (void)target->Close();
  }
};

// Opens the source first and the target second, so a wrong source path is reported without
// contacting PostgreSQL. After a failure a fresh `out` holds neither store.
Error openStores(const context::Context& ctx, const std::string& path, const std::string& dsn, Stores* out) {
  state::Config src{.Backend = "sqlite", .SQLite = {.Path = path}};
  // Never create a source: a mistyped path must not turn into an empty
  // store that copies nothing and passes.
  std::string effective = path.empty() ? "./data/zeltrane.db" : path;
  struct stat st;
  // The outer message quotes the path as it was given and the inner one the file that was looked
  // for, which differ when the path is empty.
  if (::stat(effective.c_str(), &st) != 0) {
    return Errorf("open sqlite source %q: %w", path,
                  Errorf("state: open sqlite: %w", Error::New("no such database file " + textfmt::Quote(effective))));
  }
  // ExistingOnly is asked for here and not for the target.
  auto s = state::NewStore(&src, ctx, {.ExistingOnly = true});
  if (!s.ok()) return Errorf("open sqlite source %q: %w", path, s.error());
  out->source = std::move(*s);
  state::Config dst{.Backend = "postgresql", .PostgreSQL = {.DSN = dsn}};
  auto t = state::NewStore(&dst, ctx);
  if (!t.ok()) {
    (void)out->source->Close();
    out->source.reset();
    return Errorf("open postgres target: %w", t.error());
  }
  out->target = std::move(*t);
  return {};
}

// Renders one progress line. With 50 of 200 rows done the percentage is 25.0; a total of zero
// gives 0.0 and avoids a division by zero.
std::string formatProgress(const state::ProgressUpdate& u) {
  double pct = u.RowsTotal > 0 ? static_cast<double>(u.RowsCompleted) / static_cast<double>(u.RowsTotal) * 100 : 0;
  std::string eta = "?";
  // Stays "?" while the estimate is zero or negative. Otherwise it is rounded to whole seconds, so
  // 89.6 s is shown as 90 s.
  if (u.ETA.count() > 0) {
    auto secs = std::chrono::seconds(static_cast<int64_t>(std::llround(std::chrono::duration<double>(u.ETA).count())));
    eta = duration::Format(secs);
  }
  return Sprintf("[%s] %d/%d (%.1f%%) \u2014 %.1f rows/s \u2014 ETA %s", u.Table, u.RowsCompleted, u.RowsTotal, pct,
                 u.RowsPerSecond, eta);
}

void printNotMigrated(std::ostream& out, const std::vector<std::pair<std::string, int64_t>>& counts) {
  out << "\nNot migrated (these tables stay in the SQLite file):\n";
  table::Table t;
  // The tabs separate the cells, which the table lines up when it is rendered.
  for (const auto& [name, n] : counts) t.Write(Sprintf("  %s\tsource=%d\tnot migrated\n", name, n));
  out << t.Render();
}

void printStats(std::ostream& out, const state::MigrationStats& s, bool dry,
                const std::vector<std::pair<std::string, int64_t>>& notMigrated) {
  // Adding half a millisecond before the cut rounds to the nearest one: 1234567 microseconds
  // become 1235067 and print as 1235 ms, where a plain cast would give 1234.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.Elapsed + std::chrono::microseconds(500));
  out << Sprintf("\n%s completed in %s\n\n", dry ? "Migration plan (dry-run)" : "Migration", duration::Format(ms));
  table::Table t;
  t.Write("TABLE\tREAD\tWRITTEN\tSKIPPED\tERRORED\n");
  // Walks the fixed table list and not the result map, so the rows keep their order and a table
  // without an entry still appears, with zeros.
  for (const auto& name : state::MigratedTables()) {
    state::TableStats ts;
    if (auto it = s.Tables.find(name); it != s.Tables.end()) ts = it->second;
    t.Write(Sprintf("%s\t%d\t%d\t%d\t%d\n", name, ts.Read, ts.Written, ts.Skipped, ts.Errored));
  }
  out << t.Render();
  if (!s.Errors.empty()) {
    out << Sprintf("\n%d error(s):\n", s.Errors.size());
    for (const auto& e : s.Errors) out << Sprintf("  %s/%s: %s\n", e.Table, e.ID, e.Err.Message());
  }
  if (!notMigrated.empty()) printNotMigrated(out, notMigrated);
  if (s.TxLogErrors > 0) out << Sprintf("\n%d transaction log line(s) could not be written\n", s.TxLogErrors);
}

std::unique_ptr<command::Command> newRun() {
  auto run = std::make_unique<command::Command>("run", "Copy rows from SQLite source to PostgreSQL target");
  // Shared with the run closure, because the flags write into it after this function has returned.
  auto rf = std::make_shared<runFlags>();
  auto& f = run->Flags();
  f.StringVar(&rf->sqlite, "sqlite", "", "", "path to SQLite source database (required)");
  f.StringVar(&rf->postgres, "postgres", "", "", "PostgreSQL target DSN (required)");
  f.BoolVar(&rf->dryRun, "dry-run", "", false, "read source and emit plan; no writes to target");
  f.IntVar(&rf->batchSize, "batch-size", "", 100, "rows read per page");
  f.BoolVar(&rf->continueOnError, "continue-on-error", "", false, "record per-row errors and continue");
  f.BoolVar(&rf->skipExisting, "skip-existing", "", false, "INSERT ... ON CONFLICT DO NOTHING");
  f.StringVar(&rf->txlog, "txlog", "", "", "append-only JSONL audit trail path (optional)");
  f.BoolVar(&rf->quiet, "quiet", "", false, "suppress per-batch progress output");
  (void)run->MarkFlagRequired("sqlite");
  (void)run->MarkFlagRequired("postgres");
  run->run = [rf](command::Command& cmd, const command::Args&) -> Error {
    // Ties the copy to process signals through its own context; declared first, it outlives the
    // stores and the Migrator below.
    context::SignalContext sig(cmd.context());
    const auto& ctx = sig.context();
    Stores stores;
    ZELTRA_TRY(openStores(ctx, rf->sqlite, rf->postgres, &stores));
    state::Migrator m(stores.source.get(), stores.target.get());
    state::MigrationOptions opts{.DryRun = rf->dryRun,
                                 .BatchSize = rf->batchSize,
                                 .ContinueOnError = rf->continueOnError,
                                 .SkipExisting = rf->skipExisting,
                                 .TxLogPath = rf->txlog};
    std::ostream& out = cmd.out();
    // The callback holds a reference to the output stream and is used while Migrate runs. The
    // flush makes a line visible at once even when the output is a pipe.
    if (!rf->quiet) opts.Progress = [&out](const state::ProgressUpdate& u) { out << formatProgress(u) << "\n" << std::flush; };
    auto [stats, err] = m.Migrate(ctx, opts);
    // Statistics can arrive together with an error, so what was copied before a failure is
    // reported before the error is returned.
    if (stats) {
      // A fresh context is used because the command's own may already be cancelled by a signal,
      // and the counts should still be read. If counting fails, the section is left out and the
      // result of the migration stands.
      auto counts = m.NotMigratedCounts(context::Context());
      printStats(out, *stats, rf->dryRun, counts.ok() ? *counts : std::vector<std::pair<std::string, int64_t>>{});
    }
    out.flush();
    if (err) return Errorf("migration failed: %w", err);
    // Reached when the migration ended without a fatal error but recorded failed rows. The
    // explicit status 2 lets a script see an incomplete copy; a fatal error has been returned
    // above without one.
    if (stats && !stats->Errors.empty()) {
      return WithExitStatus(Errorf("migration finished with %d failed row(s)", stats->Errors.size()), 2);
    }
    return {};
  };
  return run;
}

// Compares row counts, not row contents, so PASS means that the numbers agree. Tables that are not
// migrated are listed with their source counts after the comparison.
std::unique_ptr<command::Command> newValidate() {
  auto val =
      std::make_unique<command::Command>("validate", "Compare row counts between SQLite source and PostgreSQL target");
  auto vf = std::make_shared<validateFlags>();
  val->Flags().StringVar(&vf->sqlite, "sqlite", "", "", "path to SQLite source database (required)");
  val->Flags().StringVar(&vf->postgres, "postgres", "", "", "PostgreSQL target DSN (required)");
  (void)val->MarkFlagRequired("sqlite");
  (void)val->MarkFlagRequired("postgres");
  val->run = [vf](command::Command& cmd, const command::Args&) -> Error {
    Stores stores;
    ZELTRA_TRY(openStores(cmd.context(), vf->sqlite, vf->postgres, &stores));
    state::Migrator m(stores.source.get(), stores.target.get());
    auto res = m.ValidateMigration(cmd.context());
    if (!res.ok()) return Errorf("validate: %w", res.error());
    std::ostream& out = cmd.out();
    out << "Validation:\n";
    table::Table t;
    std::vector<std::string> bad;
    for (const auto& name : state::MigratedTables()) {
      // The result must have an entry for each migrated table, since at() throws on a missing
      // name.
      const auto& r = res->Tables.at(name);
      t.Write(Sprintf("  %s\tsource=%d\ttarget=%d\t%s\n", name, r.SourceCount, r.TargetCount, r.Match ? "OK" : "MISMATCH"));
      if (!r.Match) bad.push_back(name);
    }
    out << t.Render();
    printNotMigrated(out, res->NotMigrated);
    // The verdict is the Migrator's own flag; `bad` serves to name the tables in the error.
    if (res->Match) {
      out << "\nPASS\n";
      return {};
    }
    std::string names;
    // The separator goes before all names but the first, giving "a, b" for two tables.
    for (size_t i = 0; i < bad.size(); ++i) names += (i ? ", " : "") + bad[i];
    return Errorf("FAIL: %d table(s) mismatched: %s", bad.size(), names);
  };
  return val;
}

std::unique_ptr<command::Command> newVersion() {
  auto ver = std::make_unique<command::Command>("version", "Print version metadata");
  ver->run = [](command::Command& cmd, const command::Args&) -> Error {
    cmd.out() << versionTemplate("zeltra-migrate", version::Get());
    return {};
  };
  return ver;
}

}  // namespace

// Assembles the root command. Silence::ErrorsAndUsage is set here, while the run functions hand
// their failures back as Error values.
std::unique_ptr<command::Command> NewCommand() {
  auto root = NewPluginRoot({.Name = "zeltra-migrate",
                             .Short = "Migrate Zeltrane Core state from SQLite to PostgreSQL",
                             .Silence = Silence::ErrorsAndUsage});
  root->AddCommand(newRun());
  root->AddCommand(newValidate());
  root->AddCommand(newVersion());
  return root;
}

}  // namespace zeltra::cli::migrate
