#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pkg/fsutil/fsutil.h"
#include "tests/support/tempdir.h"

namespace zeltra::fsutil {
namespace {

using testsupport::TempDir;

TEST(RealPathTest, ResolvesLinksAndDots) {
  TempDir tmp;
  tmp.WriteFile("d/f", "x");
  ASSERT_EQ(::symlink(tmp.Join("d").c_str(), tmp.Join("l").c_str()), 0);
  auto real_root = RealPath(tmp.path());
  ASSERT_TRUE(real_root.ok());
  auto r = RealPath(tmp.Join("l/../l/./f"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, *real_root + "/d/f");
  auto missing = RealPath(tmp.Join("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "stat " + tmp.Join("none") + ": no such file or directory");
}

TEST(OpenNoFollowTest, LinksAnywhereOnThePathAreRefused) {
  TempDir tmp;
  auto root = RealPath(tmp.path());
  ASSERT_TRUE(root.ok());
  tmp.WriteFile("d/f", "content");
  tmp.MakeDir("d/sub");
  ASSERT_EQ(::symlink((*root + "/d").c_str(), tmp.Join("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((*root + "/d/f").c_str(), tmp.Join("d/filelink").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", tmp.Join("d/dangling").c_str()), 0);
  struct Case {
    std::string path;
    int flags;
    std::string error;  // empty: opens
  } cases[] = {
      {*root + "/d/f", O_RDONLY, ""},
      {*root + "/dirlink/f", O_RDONLY, "too many levels of symbolic links"},
      {*root + "/d/filelink", O_RDONLY, "too many levels of symbolic links"},
      {*root + "/d/dangling", O_WRONLY | O_CREAT | O_TRUNC, "too many levels of symbolic links"},
      {*root + "/d/f/x", O_RDONLY, "not a directory"},
      {*root + "/d/none", O_RDONLY, "no such file or directory"},
      {*root + "/d/new", O_WRONLY | O_CREAT | O_TRUNC, ""},
      {*root + "/d/../d/f", O_RDONLY, "invalid argument"},
      {*root + "/d/./f", O_RDONLY, "invalid argument"},
      {*root + "//d/f", O_RDONLY, "invalid argument"},
      {*root + "/d/sub/", O_RDONLY, "invalid argument"},
      {"d/f", O_RDONLY, "invalid argument"},
  };
  for (const Case& c : cases) {
    auto fd = OpenNoFollow(c.path, c.flags, 0600);
    if (c.error.empty()) {
      ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.error().Message();
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd.ok()) << c.path;
      EXPECT_EQ(fd.error().Message(), "open " + c.path + ": " + c.error);
    }
  }
  EXPECT_TRUE(tmp.Exists("d/new"));
  EXPECT_FALSE(tmp.Exists("nowhere"));
  auto content = OpenNoFollow(*root + "/d/f", O_RDONLY);
  ASSERT_TRUE(content.ok());
  char buf[16];
  EXPECT_EQ(::read(*content, buf, sizeof buf), 7);
  ::close(*content);
}

// Only regular files are opened: a FIFO would block the open or the read,
// a device could be read without end; links are refused as OpenNoFollow
// refuses them. What is opened is left blocking.
TEST(OpenRegularNoFollowTest, RegularFilesOnly) {
  TempDir tmp;
  auto root = RealPath(tmp.path());
  ASSERT_TRUE(root.ok());
  tmp.WriteFile("f", "content");
  ASSERT_EQ(::mkfifo((*root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((*root + "/f").c_str(), (*root + "/link").c_str()), 0);
  struct Case {
    std::string path;
    int flags;
    std::string error;  // empty: opens
  } cases[] = {
      {*root + "/f", O_RDONLY, ""},
      {*root + "/new", O_WRONLY | O_CREAT, ""},
      {*root + "/fifo", O_RDONLY, "not a regular file"},
      {*root + "/fifo", O_WRONLY, "not a regular file"},
      {"/dev/null", O_WRONLY, "not a regular file"},
      {*root + "/link", O_RDONLY, "too many levels of symbolic links"},
      {*root + "/none", O_RDONLY, "no such file or directory"},
  };
  for (const Case& c : cases) {
    auto fd = OpenRegularNoFollow(c.path, c.flags, 0600);
    if (c.error.empty()) {
      ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.error().Message();
      EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd.ok()) << c.path;
      EXPECT_EQ(fd.error().Message(), "open " + c.path + ": " + c.error);
      EXPECT_EQ(fd.error().Is(ErrNotRegular), c.error == "not a regular file") << c.path;
    }
  }
  EXPECT_TRUE(tmp.Exists("new"));
}

}  // namespace
}  // namespace zeltra::fsutil
