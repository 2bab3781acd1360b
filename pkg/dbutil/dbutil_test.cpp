#include "pkg/dbutil/dbutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "tests/support/tempdir.h"

namespace zeltra::dbutil {
namespace {

using namespace std::chrono_literals;

// A failed read is recorded here and gives -1, which no caller expects, so the caller's comparison
// fails too instead of reading a missing row.
int64_t PragmaInt(SQLiteDB& db, const std::string& pragma) {
  auto row = QueryRow(db, context::Context(), "PRAGMA " + pragma);
  EXPECT_TRUE(row.ok()) << row.error().Message();
  return row.ok() ? (*row)->Int(0) : -1;
}

TEST(OpenSQLite, AppliesConnectionSettings) {
  testsupport::TempDir dir;
  auto db = OpenSQLite(dir.Join("a.db"));
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto mode = QueryRow(**db, context::Context(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ((*mode)->Text(0), "wal");
  // SQLite keeps the busy time-out and foreign key switch per connection, not in the file, so they
  // must be read through the handle under test. The default of 5 seconds reads back as 5000 ms.
  EXPECT_EQ(PragmaInt(**db, "busy_timeout"), 5000);
  EXPECT_EQ(PragmaInt(**db, "foreign_keys"), 1);
  EXPECT_TRUE(dir.Exists("a.db"));
}

TEST(OpenSQLite, BusyTimeoutInWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds in;
    int64_t ms;
  };
  // Fractions are cut, not rounded: 1500us is 1.5 ms and reads back as 1. Zero must stay zero and
  // not fall back to the default 5000.
  for (auto c : {Case{5s, 5000}, Case{1500us, 1}, Case{0ns, 0}}) {
    testsupport::TempDir dir;
    auto db = OpenSQLite(dir.Join("a.db"), {WithBusyTimeout(c.in)});
    ASSERT_TRUE(db.ok()) << db.error().Message();
    EXPECT_EQ(PragmaInt(**db, "busy_timeout"), c.ms);
  }
}

TEST(OpenSQLite, MissingDirectoryFailsAtFirstPragma) {
  testsupport::TempDir dir;
  std::string path = dir.Join("no/such/dir/a.db");
  auto db = OpenSQLite(path);
  ASSERT_FALSE(db.ok());
  // Either the open itself or the journal switch reports it, always naming the path or statement.
  const std::string& msg = db.error().Message();
  // Searching backwards from position 0 can match only at the start, so each test is for a prefix;
  // the reason after it is left open.
  EXPECT_TRUE(msg.rfind("apply \"PRAGMA journal_mode=WAL\": ", 0) == 0 ||
              msg.rfind("open sqlite at \"" + path + "\": ", 0) == 0)
      << msg;
  // Looking for the topmost missing directory is enough, because nothing below it could exist
  // without it.
  EXPECT_FALSE(dir.Exists("no"));
}

TEST(OpenSQLite, MustExistRefusesAMissingFile) {
  testsupport::TempDir dir;
  auto db = OpenSQLite(dir.Join("a.db"), {WithMustExist()});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message().rfind("open sqlite at ", 0), 0u) << db.error().Message();
  // SQLite normally creates a missing file on open, so the refusal must also leave no file behind.
  EXPECT_FALSE(dir.Exists("a.db"));
}

// Paths that hold something other than a SQLite database are refused
// before SQLite sees them: nothing appears beside them, nothing in them
// changes, and a named pipe is never opened (opening one for reading
// would wait for a writer).
TEST(OpenSQLite, RefusesWhatIsNotADatabaseFile) {
  struct Case {
    std::string name;
    std::function<bool(const std::string& path)> make;  // false: cannot be made here
    bool emptyFile;  // a new database unless the file must exist
  };
  // The maker runs later, and once for each value of mustExist, so it holds its own copy of the
  // content. Buffered bytes may reach the file only at fclose, whose result therefore counts.
  auto file = [](std::string content) {
    return [content](const std::string& p) {
      FILE* f = std::fopen(p.c_str(), "w");
      if (!f) return false;
      std::fwrite(content.data(), 1, content.size(), f);
      return std::fclose(f) == 0;
    };
  };
  // "SQLite format" is 13 bytes, a true prefix of SQLite's 16-byte header, so a short file must
  // not pass on the part it has.
  const std::vector<Case> cases = {
      {"character device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       false},
      {"empty file", file(""), true},
      {"named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, false},
      {"link to a named pipe",
       [](const std::string& p) {
         // The path itself is only a link here, so the opener has to judge what the link leads to.
         const std::string pipe = p + ".fifo";
         return ::mkfifo(pipe.c_str(), 0600) == 0 && ::symlink(pipe.c_str(), p.c_str()) == 0;
       },
       false},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }, false},
      {"text file", file("name,value\nalpha,1\n"), false},
      {"shorter than the header", file("SQLite format"), false},
  };
  for (bool mustExist : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (mustExist ? ", must exist" : ""));
      testsupport::TempDir dir;
      const std::string path = dir.Join("store.db");
      if (!c.make(path)) {
        // A path that cannot be made, such as a device node without the needed privilege, counts
        // as a failure, and the remaining cases still run.
        ADD_FAILURE() << "cannot make a " << c.name << ": " << std::strerror(errno);
        continue;
      }
      // Taken after the path is made, so the pipe behind the link is in the list and only files
      // added by the opener make a difference.
      const auto before = dir.List();
      struct stat st0;
      ASSERT_EQ(::lstat(path.c_str(), &st0), 0);
      std::vector<Option> opts;
      if (mustExist) opts.push_back(WithMustExist());
      auto db = OpenSQLite(path, opts);
      // SQLite takes a zero-length file as a new database, so this open succeeds and may write;
      // the checks for an untouched path do not apply.
      if (c.emptyFile && !mustExist) {
        EXPECT_TRUE(db.ok()) << db.error().Message();
        continue;
      }
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.error().Message().rfind("open sqlite at \"" + path + "\": not a database file: ", 0), 0u)
          << db.error().Message();
      EXPECT_EQ(dir.List(), before);
      // An equal size alone would miss a rewrite of the same length, so the modification time is
      // compared to the nanosecond. For the link, lstat describes the link and not the pipe.
      struct stat st1;
      ASSERT_EQ(::lstat(path.c_str(), &st1), 0);
      EXPECT_EQ(st1.st_size, st0.st_size);
      EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
      EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    }
  }
}

TEST(OpenSQLite, MustExistOpensAnExistingDatabase) {
  testsupport::TempDir dir;
  {
    // The inner block closes this handle before the second open, and the table marks the file so
    // that a fresh database could not be mistaken for it.
    auto made = OpenSQLite(dir.Join("a.db"));
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE((*made)->Exec(context::Context(), "CREATE TABLE t (x)").ok());
  }
  auto db = OpenSQLite(dir.Join("a.db"), {WithMustExist()});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // COUNT gives one row even for an empty table, so this fails only if the table is not there.
  EXPECT_TRUE(QueryRow(**db, context::Context(), "SELECT COUNT(*) FROM t").ok());
}

// The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit also
// fails a comparison.
mode_t PermOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OpenSQLite, FileModeCreatesExactlyAndNarrowsWiderFiles) {
  mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  testsupport::TempDir dir;
  {
    auto db = OpenSQLite(dir.Join("new.db"), {WithFileMode(0600)});
    ASSERT_TRUE(db.ok()) << db.error().Message();
    ASSERT_TRUE((*db)->Exec(context::Context(), "CREATE TABLE t(x)").ok());
    EXPECT_EQ(PermOf(dir.Join("new.db")), 0600u);
    // A file that is missing stays missing with WithMustExist.
    EXPECT_FALSE(OpenSQLite(dir.Join("none.db"), {WithFileMode(0600), WithMustExist()}).ok());
    EXPECT_FALSE(dir.Exists("none.db"));
    // Checked while the database is open, because SQLite normally deletes the log when the last
    // connection closes.
    EXPECT_EQ(PermOf(dir.Join("new.db-wal")), 0600u);
  }
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The result is the old mode with the bits outside 0600 removed: 0644 & 0600 is 0600, while 0400
  // & 0600 stays 0400, as missing bits are never added.
  for (Case c : {Case{0644, 0600}, Case{0666, 0600}, Case{0400, 0400}, Case{0600, 0600}}) {
    // The last round left files already narrowed under this name, so they are removed first.
    std::string path = dir.Join("old.db");
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    { ASSERT_TRUE(OpenSQLite(path).ok()); }
    // The close just above takes the log away, so an empty one is put there to show that its mode
    // is narrowed too.
    dir.WriteFile("old.db-wal", "", c.before);
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    // The open's own result is not asserted: with 0400, whether SQLite can write depends on the
    // user running the test.
    auto db = OpenSQLite(path, {WithFileMode(0600), WithMustExist()});
    EXPECT_EQ(PermOf(path), c.after) << std::oct << c.before;
    EXPECT_EQ(PermOf(path + "-wal"), c.after) << std::oct << c.before;
  }
  ::umask(old_umask);
}

// A database that holds secrets is its owner's alone, whatever the umask
// and whatever mode an earlier run left on it or its write-ahead log.
TEST(OpenSQLite, PrivateModeHoldsForTheFileAndItsLog) {
  struct Case {
    std::string name;
    mode_t dbMode;   // 0: no file yet
    mode_t walMode;  // 0: no log file
    bool mustExist;
    mode_t want;
  };
  // In "owner execute dropped", 0744 & 0600 gives 0600, so the owner's own extra bit goes as well
  // as those of others.
  const Case cases[] = {
      {"new file", 0, 0, false, 0600},
      {"world readable with a wider log", 0644, 0666, false, 0600},
      {"group readable", 0640, 0, false, 0600},
      {"already private", 0600, 0, false, 0600},
      {"owner execute dropped", 0744, 0, false, 0600},
      {"existing only", 0664, 0, true, 0600},
  };
  const mode_t oldMask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.Join("a.db");
    if (c.dbMode != 0) {
      {
        auto made = OpenSQLite(path);
        ASSERT_TRUE(made.ok());
        ASSERT_TRUE((*made)->Exec(context::Context(), "CREATE TABLE t (x)").ok());
      }
      ASSERT_EQ(::chmod(path.c_str(), c.dbMode), 0);
    }
    if (c.walMode != 0) dir.WriteFile("a.db-wal", "", c.walMode);
    std::vector<Option> opts = {WithFileMode(0600)};
    if (c.mustExist) opts.push_back(WithMustExist());
    auto db = OpenSQLite(path, opts);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // Looked at before the write below, so the mode is shown to come from the open itself.
    EXPECT_EQ(PermOf(path), c.want);
    // A write makes the log and its index, which take the file's mode.
    ASSERT_TRUE((*db)->Exec(context::Context(), "CREATE TABLE u (y)").ok());
    EXPECT_EQ(PermOf(path + "-wal"), c.want);
    EXPECT_EQ(PermOf(path + "-shm"), c.want);
  }
  ::umask(oldMask);

  auto mem = OpenSQLite(":memory:", {WithFileMode(0600)});
  ASSERT_TRUE(mem.ok()) << mem.error().Message();
  EXPECT_TRUE((*mem)->Exec(context::Context(), "CREATE TABLE t (x)").ok());
}

TEST(OpenSQLite, FileNamesAreNeverURIs) {
  testsupport::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // A name must begin with "file:" to look like a URI, so it cannot be an absolute path; the
  // directory is changed to keep the file in the temporary one.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // As a URI this would open an in-memory database and create no file.
  auto db = OpenSQLite("file:x.db?mode=memory");
  // Restored before the assertion, so a failed open does not leave later tests in a directory that
  // is about to go.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_TRUE(dir.Exists("file:x.db?mode=memory"));
}

TEST(SQLiteDB, ExecQueryAndTransactions) {
  testsupport::TempDir dir;
  auto opened = OpenSQLite(dir.Join("a.db"));
  ASSERT_TRUE(opened.ok());
  SQLiteDB& db = **opened;
  context::Context ctx;
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB, f REAL)").ok());
  // The blob is given its length of 2 because a plain literal would end at the leading zero byte.
  auto n = db.Exec(ctx, "INSERT INTO t (id, s, b, f) VALUES (?, ?, ?, ?)",
                   {int64_t{1}, std::string("x"), Blob{std::string("\0y", 2)}, 1.5});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto row = QueryRow(db, ctx, "SELECT s, b, f, NULL FROM t WHERE id = ?", {int64_t{1}});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ((*row)->Text(0), "x");
  EXPECT_EQ((*row)->Text(1), std::string("\0y", 2));
  EXPECT_EQ((*row)->Float(2), 1.5);
  EXPECT_TRUE((*row)->IsNull(3));
  (*row).reset();
  EXPECT_TRUE(QueryRow(db, ctx, "SELECT s FROM t WHERE id = 9").error().Is(ErrNoRows));

  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO t (id) VALUES (2)").ok());
    ASSERT_TRUE((*tx)->Rollback().ok());
  }
  auto count = QueryRow(db, ctx, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok());
  // Only row 1 is left, since the rollback took row 2 back. After the commit below the count is 2,
  // for rows 1 and 3.
  EXPECT_EQ((*count)->Int(0), 1);
  (*count).reset();
  {
    auto tx = db.Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO t (id) VALUES (3)").ok());
    ASSERT_TRUE((*tx)->Commit().ok());
  }
  count = QueryRow(db, ctx, "SELECT COUNT(*) FROM t");
  EXPECT_EQ((*count)->Int(0), 2);
  (*count).reset();

  auto [cctx, cancel] = context::WithCancel(ctx);
  // Cancelled before Exec is called, so the statement meets a context that is already done.
  cancel();
  EXPECT_TRUE(db.Exec(cctx, "DELETE FROM t").error().Is(context::Canceled));
  ASSERT_TRUE(db.Close().ok());
  EXPECT_TRUE(db.Exec(ctx, "SELECT 1").error().Is(ErrClosed));
  // A second Close must succeed, while statements after the first one report ErrClosed.
  EXPECT_TRUE(db.Close().ok());
}

}  // namespace
}  // namespace zeltra::dbutil
