/*
 * Exercises the dump file's life in temporary directories: comparing, writing, error wording and
 * mending. A small normalizer that drops comment lines stands in for the real ones, so dumps
 * differing only in such a line must count as equal. The Mend test reuses one path across its
 * steps, so their order matters.
 */
#include "internal/statemgmt/stdlib/common/rulesetdump/rulesetdump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::common::rulesetdump {
namespace {

// Drops comment lines, as a real normalizer drops its dump's timestamp.
std::string withoutComments(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a line break runs to the end of the text. For "#a\nb" the first pass
    // drops "#a" and moves to 3; the second keeps "b" and moves to 5, past the size of 4, which
    // ends the loop.
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.empty() || line[0] != '#') {
      out += line;
      // Adds the line break even if the last line had none, so texts differing only in that
      // compare equal.
      out += '\n';
    }
    pos = end + 1;
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // Zero matches none of the modes expected below, so a missing file fails the test.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(RulesetDump, CompareThroughNormalizer) {
  testsupport::TempDir tmp;
  std::string path = tmp.WriteFile("rules", "# taken at 10:00\n-A INPUT -j ACCEPT\n");
  struct Case {
    std::string live;
    DumpState want;
  };
  // The cases are a changed comment, no comment at all and a changed rule; only the last may count
  // as stale.
  for (const Case& c : {Case{"# taken at 11:00\n-A INPUT -j ACCEPT\n", DumpState::Current},
                        Case{"-A INPUT -j ACCEPT\n", DumpState::Current},
                        Case{"-A INPUT -j DROP\n", DumpState::Stale}}) {
    auto st = Compare(path, c.live, withoutComments);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(*st, c.want) << c.live;
  }
  // A missing file is a state, not an error.
  auto missing = Compare(tmp.Join("none"), "x\n", withoutComments);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, DumpState::Missing);
}

TEST(RulesetDump, WriteKeepsPermissionsOfExistingFileAndMakesNewOnesPrivate) {
  testsupport::TempDir tmp;
  std::string fresh = tmp.Join("fresh");
  // Write returns an Error, so false means success.
  ASSERT_FALSE(Write(fresh, "a\n"));
  EXPECT_EQ(tmp.ReadFile("fresh"), "a\n");
  EXPECT_EQ(modeOf(fresh), 0600u);

  std::string shared = tmp.WriteFile("shared", "old\n", 0644);
  // Sets the bits outright, since chmod is not subject to the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_FALSE(Write(shared, "new\n"));
  EXPECT_EQ(tmp.ReadFile("shared"), "new\n");
  EXPECT_EQ(modeOf(shared), 0644u);

  // The parent directories do not exist, so the write must fail with the path in its message.
  Error err = Write(tmp.Join("no/such/dir"), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("write " + tmp.Join("no/such/dir") + ": ", 0), 0u) << err.Message();
}

TEST(RulesetDump, FailedDumpIsReportedAgainstTheSavePath) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("rules");
  // The same failed dump goes to StateOf and Save, which must word it alike.
  Result<std::string> failed = Error::New("tool exploded");
  auto st = StateOf(path, failed, withoutComments);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "save ruleset to " + path + ": tool exploded");
  Error e = Save(path, failed);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "save ruleset to " + path + ": tool exploded");

  // Saving and then comparing the same text must end as current.
  ASSERT_FALSE(Save(path, Result<std::string>(std::string("r\n"))));
  auto now = StateOf(path, Result<std::string>(std::string("r\n")), withoutComments);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, DumpState::Current);
}

TEST(RulesetDump, CheckPath) {
  EXPECT_FALSE(CheckPath(""));
  EXPECT_FALSE(CheckPath("/etc/iptables/rules.v4"));
  // Starts with a slash, so only the line break can be the cause of refusal.
  Error multi = CheckPath("/etc/r\n/etc/s");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi.Message(), "save must be a single line");
  Error rel = CheckPath("rules.v4");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel.Message(), "save \"rules.v4\" must be an absolute path");
}

TEST(RulesetDump, Reasons) {
  EXPECT_EQ(Reason(DumpState::Current, "/etc/r"), "");
  EXPECT_EQ(Reason(DumpState::Missing, "/etc/r"), "ruleset dump /etc/r missing");
  EXPECT_EQ(Reason(DumpState::Stale, "/etc/r"), "ruleset dump /etc/r out of date");
}

TEST(RulesetDump, MendRewritesOnlyAMissingOrStaleDump) {
  testsupport::TempDir tmp;
  kit::Stopwatch sw;
  // Counts the looks at the live ruleset.
  int takes = 0;
  std::string live = "# now\nrule a\n";
  auto take = [&]() -> Result<std::string> {
    ++takes;
    return live;
  };

  auto none = Mend(sw, "", take, withoutComments);
  ASSERT_TRUE(none.result);
  EXPECT_TRUE(none.result->success);
  EXPECT_FALSE(none.result->changed);
  // An empty path must succeed without taking a dump.
  EXPECT_EQ(takes, 0);

  std::string path = tmp.Join("rules");
  // The file does not exist yet, so this is the missing case, and take runs twice: once to
  // compare, once to write.
  auto written = Mend(sw, path, take, withoutComments);
  ASSERT_TRUE(written.result);
  EXPECT_FALSE(written.error) << written.error.Message();
  EXPECT_TRUE(written.result->changed);
  EXPECT_EQ(written.result->diff, "wrote ruleset dump to " + path);
  EXPECT_EQ(tmp.ReadFile("rules"), live);

  // Only the comment changes, so the dump still counts as current.
  live = "# later\nrule a\n";
  auto current = Mend(sw, path, take, withoutComments);
  ASSERT_TRUE(current.result);
  EXPECT_TRUE(current.result->success);
  EXPECT_FALSE(current.result->changed);
  // The old comment is still there, which proves the file was not rewritten.
  EXPECT_EQ(tmp.ReadFile("rules"), "# now\nrule a\n");

  // The file is in place, but without a live dump there is nothing to compare it with, so Mend
  // must fail.
  auto failing = Mend(
      sw, path, []() -> Result<std::string> { return Error::New("no tool"); }, withoutComments);
  ASSERT_TRUE(failing.result);
  EXPECT_FALSE(failing.result->success);
  ASSERT_TRUE(failing.error);
  EXPECT_EQ(failing.error.Message(), "save ruleset to " + path + ": no tool");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::rulesetdump
