/*
 * Exercises the boot-file helpers on real files in temporary directories, with ScanLines also run
 * on strings in memory. The cases concentrate on which step a failure is blamed on and on the
 * exact size limits, since callers see these through message prefixes and errno values.
 */
#include "internal/statemgmt/stdlib/common/bootfile/bootfile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::common::bootfile {
namespace {

// Gives the names in a directory without "." and "..", or an empty list if it cannot be opened.
// The order is whatever readdir returns, so comparing it with a fixed list suits only a single
// entry.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

TEST(BootFile, WriteReplacesWholeFileAndLeavesNoTemporary) {
  testsupport::TempDir tmp;
  // The old text is longer than the new one, so a write that did not replace the whole file would
  // leave a visible tail.
  std::string path = tmp.WriteFile("entry.conf", "old contents that are longer\n");
  ASSERT_FALSE(Write(path, "new\n"));
  EXPECT_EQ(tmp.ReadFile("entry.conf"), "new\n");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"entry.conf"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(BootFile, WriteIntoMissingDirectoryFailsAsTemporaryWrite) {
  testsupport::TempDir tmp;
  // With the parent missing, the temporary file cannot be created, so the failure comes before any
  // rename.
  Error err = Write(tmp.Join("missing/entry.conf"), "x\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("write tmp: ", 0), 0u) << err.Message();
}

TEST(BootFile, ReadAllSeparatesOpenFromRead) {
  testsupport::TempDir tmp;
  auto missing = ReadAll(tmp.Join("none"));
  EXPECT_EQ(missing.open_err, ENOENT);
  EXPECT_EQ(missing.err(), ENOENT);
  // Opening a directory for reading succeeds and only the read fails, which gives a pure read
  // error.
  auto dir = ReadAll(tmp.path());
  EXPECT_EQ(dir.open_err, 0);
  EXPECT_EQ(dir.read_err, EISDIR);
  EXPECT_EQ(dir.err(), EISDIR);
  // More than two of ReadAll's 8192-byte buffers, so the pieces must be joined in order.
  std::string big(20000, 'a');
  auto ok = ReadAll(tmp.WriteFile("f", big));
  EXPECT_EQ(ok.err(), 0);
  EXPECT_EQ(ok.data, big);
}

TEST(BootFile, ReadAllStopsPastTheBound) {
  testsupport::TempDir tmp;
  std::string big(200000, 'a');
  // A distinct first byte lets the prefix comparison below notice data that does not begin at the
  // start of the file.
  big[0] = 'b';
  std::string path = tmp.WriteFile("f", big);
  auto capped = ReadAll(path, 10);
  EXPECT_EQ(capped.err(), 0);
  EXPECT_GT(capped.data.size(), 10u);
  EXPECT_LT(capped.data.size(), big.size());
  EXPECT_EQ(big.compare(0, capped.data.size(), capped.data), 0);
  // A bound equal to the file size still returns everything, because reading stops only once the
  // data is larger than max.
  auto whole = ReadAll(path, big.size());
  EXPECT_EQ(whole.data, big);
}

TEST(BootFile, ScanFileNamesTheFailedStep) {
  testsupport::TempDir tmp;
  std::string missing = tmp.Join("none");
  auto never = [](std::string_view) { return false; };
  Error err = ScanFile(missing, never);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(ScanFile(missing, never, /*missing_ok=*/true));
  // missing_ok forgives only ENOENT from the open; a directory opens and then fails in the read,
  // so it is still an error.
  err = ScanFile(tmp.path(), never, /*missing_ok=*/true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("scan " + tmp.path() + ": ", 0), 0u) << err.Message();

  std::vector<std::string> seen;
  std::string path = tmp.WriteFile("f", "  one \n\ntwo\nthree\n");
  // The blank line arrives as an empty string, and returning true on "two" keeps "three" from
  // being seen.
  EXPECT_FALSE(ScanFile(path, [&](std::string_view line) {
    seen.emplace_back(line);
    return line == "two";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "", "two"}));
}

TEST(BootFile, MakeDirsCreatesChainAndRejectsNonDirectory) {
  testsupport::TempDir tmp;
  std::string deep = tmp.Join("a/b/c");
  EXPECT_FALSE(MakeDirs(deep));
  EXPECT_FALSE(MakeDirs(deep));  // existing chain is fine
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Here mkdir reports EEXIST, which is tolerated, so the ENOTDIR comes from the final stat check.
  std::string file = tmp.WriteFile("plain", "");
  auto f = MakeDirs(file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, file);
  EXPECT_EQ(f->err, ENOTDIR);

  // Here mkdir itself fails with ENOTDIR, and the blame falls on the element below the file, not
  // on the file.
  auto under = MakeDirs(file + "/sub");
  ASSERT_TRUE(under);
  EXPECT_EQ(under->path, file + "/sub");
  EXPECT_EQ(under->err, ENOTDIR);
}

TEST(BootFile, ScanLinesTrimsStopsAndBoundsLineLength) {
  struct Case {
    std::string data;
    std::string stop_at;  // empty: never stop
    std::vector<std::string> seen;
    bool fails;
  };
  // One byte over the limit; the last case below has exactly kMaxLine bytes and passes.
  std::string longLine(kMaxLine + 1, 'x');
  std::vector<Case> cases = {
      {"", "", {}, false},
      {"  a \n\tb\r\n\nc", "", {"a", "b", "", "c"}, false},
      {"a\nb\nc\n", "b", {"a", "b"}, false},
      {"a\n" + longLine + "\nc\n", "", {"a"}, true},
      // Lines after the one that ended the scan are not looked at.
      {"a\n" + longLine + "\n", "a", {"a"}, false},
      {std::string(kMaxLine, 'y'), "", {std::string(kMaxLine, 'y')}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    // The path is used only in the error text; nothing is opened.
    Error err = ScanLines(c.data, "/etc/x.conf", [&](std::string_view line) {
      seen.emplace_back(line);
      return !c.stop_at.empty() && line == c.stop_at;
    });
    EXPECT_EQ(seen, c.seen);
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "scan /etc/x.conf: token too long");
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::bootfile
