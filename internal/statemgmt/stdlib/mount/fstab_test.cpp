/*
 * Checks the fstab text functions on literal strings, so that results can be compared byte for
 * byte, and the two file functions on a temporary directory. Parsing and option comparison come
 * first, since finding and editing a line work on parsed entries.
 */
#include "internal/statemgmt/stdlib/mount/fstab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::mount {
namespace {

TEST(Fstab, ParseLines) {
  EXPECT_FALSE(ParseFstabLine("   # /dev/sda1 /x ext4 defaults 0 0"));
  EXPECT_FALSE(ParseFstabLine("/dev/sda1 /x ext4"));
  EXPECT_FALSE(ParseFstabLine("   "));
  // Parsing is lenient: tabs and runs of blanks separate fields, a dump of "x" reads as 0, "-2"
  // stays negative and a seventh field is ignored.
  auto e = ParseFstabLine("  /dev/sdb1\t/data  ext4 rw,noatime x -2 extra");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->device, "/dev/sdb1");
  EXPECT_EQ(e->mount_point, "/data");
  EXPECT_EQ(e->options, "rw,noatime");
  EXPECT_EQ(e->dump, 0);
  EXPECT_EQ(e->pass, -2);
}

TEST(Fstab, OptionSets) {
  // Order, blanks and empty items do not count, but case and repetition do.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"rw,noatime", "noatime,rw", true}, {"rw, noatime", "noatime,rw", true}, {"rw,rw", "rw", false},
      {"defaults", "Defaults", false},    {"defaults", "", false},             {",rw,,", "rw", true},
  };
  for (const auto& c : cases) EXPECT_EQ(OptsSetEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Fstab, RenderMatchUpsertRemove) {
  fstabEntry want{"/dev/sdb1", "/data", "ext4", " ", 0, 2};
  EXPECT_EQ(Render(want), "/dev/sdb1 /data ext4 defaults 0 2");
  // The two missing fields read as 0, so this entry equals one that spells them out.
  auto four = ParseFstabLine("/dev/sdb1 /data ext4 defaults");
  fstabEntry zero{"/dev/sdb1", "/data", "ext4", "defaults", 0, 0};
  EXPECT_TRUE(MatchesDesired(*four, zero));

  // Two lines share /data: upsert replaces the first and keeps the second, while removal drops
  // both.
  const std::string text = "# table\n/dev/a / ext4 defaults 0 1\n\n/dev/x /data xfs rw 0 0 # old\n/dev/y /data xfs rw\n\n\n";
  EXPECT_EQ(UpsertEntry(text, fstabEntry{"/dev/z", "/data", "ext4", "rw", 0, 0}),
            "# table\n/dev/a / ext4 defaults 0 1\n\n/dev/z /data ext4 rw 0 0\n/dev/y /data xfs rw\n");
  EXPECT_EQ(UpsertEntry("/dev/a / ext4 defaults 0 1", fstabEntry{"/dev/z", "/data/", "ext4", "rw", 0, 0}),
            "/dev/a / ext4 defaults 0 1\n/dev/z /data/ ext4 rw 0 0\n");
  EXPECT_EQ(RemoveEntry(text, "/data"), "# table\n/dev/a / ext4 defaults 0 1\n\n");
  EXPECT_EQ(RemoveEntry("/dev/x /data xfs rw 0 0\n", "/data"), "");
  EXPECT_FALSE(FindEntry(text, "/data/"));
  EXPECT_EQ(FindEntry(text, "/data")->device, "/dev/x");
}

TEST(Fstab, ReadAndWriteKeepMode) {
  testsupport::TempDir dir;
  std::string p = dir.Join("fstab");
  EXPECT_EQ(*ReadFstab(p), "");
  ASSERT_FALSE(WriteFstab(p, "a\n"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  mode_t old = ::umask(077);
  ASSERT_FALSE(WriteFstab(p, "b\n"));
  ::umask(old);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.ReadFile("fstab"), "b\n");
  // A temporary sibling left behind by the write would show up in this listing.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"fstab"});
  std::string d = dir.MakeDir("adir");
  // Only a missing file reads as empty text; a directory must give an error.
  auto r = ReadFstab(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("read " + d + ": ", 0), 0u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::mount
