/*
 * Drives AtomicFile against a real temporary directory and checks what a reader sees at the path:
 * the earlier content until Commit succeeds, and unchanged if the writer is destroyed, discarded
 * or fails. Most tests go through Create, one or more Writes and then an ending, and compare both
 * the content and the directory listing, so that a stray temporary sibling fails them too. An
 * Error converts to true when it holds a failure, which is why success is asserted with
 * ASSERT_FALSE. The last tests provoke system errors and check the step, message and error kind
 * reported.
 */
#include "pkg/fsutil/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace zeltra::fsutil {
namespace {

using testsupport::TempDir;

// Permission, set-id and sticky bits of the path itself, not of a link's target. A failed lstat
// gives 07777, which no test expects, so it shows up as a mismatch.
mode_t PermOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, PiecesAppearOnlyAtCommit) {
  TempDir tmp;
  std::string p = tmp.WriteFile("out", "earlier", 0644);
  auto f = AtomicFile::Create(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_FALSE((*f)->Write("one,"));
  ASSERT_FALSE((*f)->Write("two"));
  // Before the commit readers see the earlier file, and the pieces are in
  // a private sibling.
  EXPECT_EQ(tmp.ReadFile("out"), "earlier");
  EXPECT_EQ(PermOf((*f)->temp_path()), 0600u);
  // `rfind(prefix, 0) == 0` is a starts-with test: the sibling lies in the same directory, as a
  // rename needs, and is named after the target with a leading dot.
  EXPECT_EQ((*f)->temp_path().rfind(tmp.Join(".out."), 0), 0u) << (*f)->temp_path();
  ASSERT_FALSE((*f)->Commit());
  EXPECT_FALSE((*f)->Commit());  // once is enough
  EXPECT_EQ(tmp.ReadFile("out"), "one,two");
  // The rename puts a new file at the path, so the mode is the 0600 given to Create and not the
  // 0644 of the file it replaced.
  EXPECT_EQ(PermOf(p), 0600u);
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"out"});
  // After a successful Commit the file accepts no more data, though a repeated Commit still
  // reports success.
  EXPECT_TRUE((*f)->Write("late"));
}

// A long file, whose writing to the disk starts (and whose flushing, past
// a few tens of megabytes, goes on on another thread) while it is being
// written, appears whole at Commit and not before, flushed or not;
// abandoned, it leaves the earlier file.
TEST(AtomicFileTest, LongFilesAppearWholeOnlyAtCommit) {
  std::string piece(size_t{3} << 20, '\0');
  // The pattern shifts by one at each 4096-byte block, so a block that is lost or written in its
  // neighbour's place changes the content.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + (i >> 12));
  for (bool fsync : {true, false}) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(testing::Message() << "fsync " << fsync << ", commit " << commit);
      TempDir tmp;
      std::string p = tmp.WriteFile("out", "earlier", 0644);
      std::string want;
      {
        auto f = AtomicFile::Create(p, 0600, {.fsync = fsync});
        ASSERT_TRUE(f.ok()) << f.error().Message();
        for (int i = 0; i < 16; ++i) {
          // Part i leaves out the first 1000 * i bytes, so the parts have unequal lengths (3145728
          // bytes, then 3144728, and so on) and their ends do not fall on block boundaries. The
          // sixteen add up to 50211648 bytes, well past kWriteBehind.
          const std::string_view part = std::string_view(piece).substr(static_cast<size_t>(i) * 1000);
          ASSERT_FALSE((*f)->Write(part));
          want += part;
          EXPECT_EQ(tmp.ReadFile("out"), "earlier");
        }
        if (commit) {
          ASSERT_FALSE((*f)->Commit());
        }
      }
      // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of some 50 MB.
      EXPECT_TRUE(tmp.ReadFile("out") == (commit ? want : "earlier"));
      EXPECT_EQ(tmp.List(), std::vector<std::string>{"out"});
    }
  }
}

TEST(AtomicFileTest, AbandonedOrDiscardedLeavesTheEarlierFile) {
  TempDir tmp;
  std::string p = tmp.WriteFile("out", "earlier", 0644);
  {
    auto f = AtomicFile::Create(p, 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->Write("half"));
  }  // destroyed without Commit
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"out"});
  EXPECT_EQ(tmp.ReadFile("out"), "earlier");

  // No earlier file exists here, so after Discard the name must still be absent rather than empty.
  auto f = AtomicFile::Create(tmp.Join("new"), 0600);
  ASSERT_TRUE(f.ok());
  (*f)->Discard();
  EXPECT_EQ((*f)->Commit().Message(), "commit " + tmp.Join("new") + ": the file was discarded");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"out"});
}

TEST(AtomicFileTest, WriteFailureDiscardsAndSticks) {
  TempDir tmp;
  std::string p = tmp.WriteFile("big", "old", 0644);
  auto f = AtomicFile::Create(p, 0644);
  ASSERT_TRUE(f.ok());
  // A file-size limit makes the write fail (EFBIG) without a full disk.
  struct sigaction ign {
  }, old_sa{};
  // Going over the limit also raises SIGXFSZ, whose default action ends the process; only with it
  // ignored does write return EFBIG.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old_sa), 0);
  struct rlimit old_lim;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct rlimit lim = old_lim;
  // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
  // privileges.
  lim.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The 4096 bytes cannot fit under the limit of 1024. Limit and signal action are restored before
  // the result is checked, because a failed ASSERT returns from the test at once.
  Error err = (*f)->Write(std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write " + (*f)->temp_path() + ": file too large");
  const AtomicWriteError* aw = err.As<AtomicWriteError>();
  ASSERT_NE(aw, nullptr);
  EXPECT_EQ(aw->step, AtomicStep::Write);
  EXPECT_EQ((*f)->Commit().Message(), err.Message());
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"big"});
  EXPECT_EQ(tmp.ReadFile("big"), "old");
}

TEST(AtomicFileTest, CreateFailures) {
  TempDir tmp;
  auto missing = AtomicFile::Create(tmp.Join("no/such/file"), 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  const AtomicWriteError* aw = missing.error().As<AtomicWriteError>();
  ASSERT_NE(aw, nullptr);
  EXPECT_EQ(aw->step, AtomicStep::Create);

  auto dir = AtomicFile::Create(tmp.path() + "/", 0600);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "open " + tmp.path() + "/: is a directory");

  // A link at a fixed temporary name is never followed.
  std::string victim = tmp.WriteFile("victim", "precious", 0600);
  ASSERT_EQ(::symlink(victim.c_str(), tmp.Join("out.tmp").c_str()), 0);
  // A name without '*' is used as it stands, so it collides with the link. Only a regular file is
  // taken for a leftover and removed; a link gives EEXIST.
  auto linked = AtomicFile::Create(tmp.Join("out"), 0600, AtomicOptions{.temp_name = "out.tmp"});
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(IsExist(linked.error()));
  EXPECT_EQ(tmp.ReadFile("victim"), "precious");
}

}  // namespace
}  // namespace zeltra::fsutil
