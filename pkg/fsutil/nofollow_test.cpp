#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace zeltra::fsutil
