/*
 * Exercises OutputFile through real file system objects: each case creates one by path, writes to
 * it and, where creation succeeds, usually commits, then inspects the directory. Two paths are
 * told apart by in_place(): regular files and new names change only at Commit, while devices and
 * pipes are written directly. Write and Commit return an error value that tests true on failure,
 * so success is asserted with the FALSE macros. Directory listings are compared whole, so a
 * leftover temporary file fails the test.
 */
#include "pkg/fsutil/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace zeltra::fsutil {
namespace {

using testsupport::TempDir;

// Uses lstat rather than stat so that a symbolic link reports itself and not its target; the link
// checks below depend on this. The struct starts zeroed, so after a failed call the mode is 0 and
// matches no file type.
struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

TEST(OutputFileTest, ARegularFileIsReplacedOnlyAtCommit) {
  TempDir tmp;
  std::string p = tmp.WriteFile("out", "earlier", 0644);
  auto f = OutputFile::Create(p, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_FALSE((*f)->in_place());
  ASSERT_FALSE((*f)->Write("one,"));
  ASSERT_FALSE((*f)->Write("two"));
  EXPECT_EQ(tmp.ReadFile("out"), "earlier");
  ASSERT_FALSE((*f)->Commit());
  EXPECT_EQ(tmp.ReadFile("out"), "one,two");
  // The replaced file had 0644, so 0600 here shows that the mode comes from the Create argument
  // and not from the old file. The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(LstatOf(p).st_mode & 07777, 0600u);
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"out"});

  // Abandoned before Commit: the file keeps what it had, no sibling stays.
  {
    // The inner scope destroys the object before the checks below, so they see the directory after
    // its cleanup.
    auto g = OutputFile::Create(p, 0600);
    ASSERT_TRUE(g.ok()) << g.error().Message();
    ASSERT_FALSE((*g)->Write("half"));
  }
  EXPECT_EQ(tmp.ReadFile("out"), "one,two");
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"out"});

  // A name not taken yet appears only at Commit.
  auto n = OutputFile::Create(tmp.Join("new"), 0600);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  ASSERT_FALSE((*n)->Write("x"));
  EXPECT_FALSE(tmp.Exists("new"));
  ASSERT_FALSE((*n)->Commit());
  EXPECT_EQ(tmp.ReadFile("new"), "x");
}

TEST(OutputFileTest, ALinkToARegularFileStaysAndItsTargetIsReplaced) {
  TempDir tmp;
  std::string target = tmp.WriteFile("data/real", "earlier", 0644);
  std::string link = tmp.Join("link");
  // A relative link target is resolved from the directory holding the link, so this reaches
  // data/real under the temporary directory whatever the working directory is.
  ASSERT_EQ(::symlink("data/real", link.c_str()), 0);
  auto f = OutputFile::Create(link, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_FALSE((*f)->in_place());
  ASSERT_FALSE((*f)->Write("new"));
  ASSERT_FALSE((*f)->Commit());
  EXPECT_TRUE(S_ISLNK(LstatOf(link).st_mode));
  EXPECT_EQ(tmp.ReadFile("data/real"), "new");
  EXPECT_EQ(tmp.List("data"), std::vector<std::string>{"real"});
}

// A device node (a null device made in the test's own directory), and a
// link to one, as /dev/null and /dev/stdout are: written into, never
// replaced by a plain file.
TEST(OutputFileTest, ADeviceIsWrittenInPlace) {
  TempDir tmp;
  std::string dev = tmp.Join("null");
  // Making a character device needs privilege (CAP_MKNOD on Linux).
  ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  std::string link = tmp.Join("stdout");
  ASSERT_EQ(::symlink(dev.c_str(), link.c_str()), 0);
  for (const std::string& p : {dev, link}) {
    SCOPED_TRACE(p);
    auto f = OutputFile::Create(p, 0600);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_TRUE((*f)->in_place());
    ASSERT_FALSE((*f)->Write("discarded"));
    ASSERT_FALSE((*f)->Commit());
    EXPECT_TRUE((*f)->in_place());
    // Commit ends writing for in-place outputs too, and the message names the path given to
    // Create: for the link, the link's own path rather than the device's.
    EXPECT_EQ((*f)->Write("late").Message(), "write " + p + ": the file was closed");
  }
  EXPECT_TRUE(S_ISCHR(LstatOf(dev).st_mode));
  // The type check alone would accept a different character device, so the device number is
  // compared as well.
  EXPECT_EQ(LstatOf(dev).st_rdev, makedev(1, 3));
  EXPECT_TRUE(S_ISLNK(LstatOf(link).st_mode));
  EXPECT_EQ(tmp.List(), (std::vector<std::string>{"null", "stdout"}));
}

TEST(OutputFileTest, APipeGetsTheOutputAndStaysAPipe) {
  TempDir tmp;
  std::string fifo = tmp.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is open first, so opening the writing end does not
  // wait for a reader.
  int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  {
    auto f = OutputFile::Create(fifo, 0600);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_TRUE((*f)->in_place());
    // The four bytes written in total fit in the pipe's buffer, so both writes finish although
    // nothing reads until the block has ended.
    EXPECT_FALSE((*f)->Write("a,"));
    EXPECT_FALSE((*f)->Write("b\n"));
    EXPECT_FALSE((*f)->Commit());
  }
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(rfd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(rfd);
  EXPECT_EQ(got, "a,b\n");
  EXPECT_TRUE(S_ISFIFO(LstatOf(fifo).st_mode));
  EXPECT_EQ(tmp.List(), std::vector<std::string>{"pipe"});
}

TEST(OutputFileTest, Refusals) {
  TempDir tmp;
  tmp.MakeDir("dir");
  std::string dangling = tmp.Join("dangling");
  ASSERT_EQ(::symlink("missing/file", dangling.c_str()), 0);
  struct Case {
    std::string path, start, reason;
  };
  const std::vector<Case> cases = {
      {tmp.Join("dir"), "open " + tmp.Join("dir"), "is a directory"},
      // Nothing is created behind a link that names nothing.
      {dangling, "stat " + dangling, "no such file or directory"},
      // The temporary sibling is named, so only the start of its name.
      {tmp.Join("absent/out"), "open " + tmp.Join("absent/.out."), "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = OutputFile::Create(c.path, 0600);
    ASSERT_FALSE(f.ok());
    const std::string msg = f.error().Message();
    // Searching backwards from position 0 can only match at the very start, so the result is 0 for
    // a prefix and npos otherwise.
    EXPECT_EQ(msg.rfind(c.start, 0), 0u) << msg;
    EXPECT_EQ(msg.substr(msg.size() - c.reason.size()), c.reason) << msg;
  }
  // The exact listing also shows that neither "missing" nor "absent" was created as a parent
  // directory along the way.
  EXPECT_EQ(tmp.List(), (std::vector<std::string>{"dangling", "dir"}));
  EXPECT_EQ(tmp.List("dir"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zeltra::fsutil
