/*
 * Drives the module through its public calls against a throwaway tree that stands in for /etc and
 * the zone database. The fixture points HostPaths into a temporary directory and the tool search
 * path at a directory of fake tools, so a test picks the branch of Set by adding a fake
 * timedatectl or leaving it out. Results are then read back from the link text, the files and the
 * recorded tool calls. One test uses the real zone database, but still writes its link and name
 * file to a temporary directory.
 */
#include "internal/statemgmt/stdlib/timezone/timezone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::timezone {
namespace {

using testsupport::FakeTools;
using testsupport::TempDir;
using value::Value;

Declaration Decl(std::string name, value::Map params = {}) {
  return testing::Decl("timezone", std::move(name)).State("present").Params(params).Build();
}

// Returns the stored target without resolving it, and an empty string when the path is missing or
// is no symlink, so a comparison also proves that a link is there.
std::string LinkText(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Besides two ordinary zones, the tree holds two near misses: the same zone under `posix/`, which
// must count as a different name, and a `zoneinfo-extra` sibling, which must not count as the
// database at all. The zone files need only exist, since the module never reads their content.
class TimezoneTest : public ::testing::Test {
 protected:
  TimezoneTest() {
    root_.WriteFile("usr/share/zoneinfo/UTC", "TZif");
    root_.WriteFile("usr/share/zoneinfo/Europe/Berlin", "TZif");
    root_.WriteFile("usr/share/zoneinfo/posix/Europe/Berlin", "TZif");
    root_.WriteFile("usr/share/zoneinfo-extra/Europe/Berlin", "TZif");
    root_.MakeDir("etc");
    opts_.paths.localtime = root_.Join("etc/localtime");
    opts_.paths.zoneinfo = root_.Join("usr/share/zoneinfo");
    opts_.paths.timezone = root_.Join("etc/timezone");
    // Keeps a timedatectl installed on the test machine out of the search. Until a test adds a
    // fake one, Apply takes the file branch.
    opts_.path_env = tools_.PathEnv();
  }
  // The old entry is removed first because symlink does not replace an existing name. A failed
  // ASSERT here returns from this helper only, not from the calling test.
  void Link(const std::string& target) {
    ::unlink(opts_.paths.localtime.c_str());
    ASSERT_EQ(::symlink(target.c_str(), opts_.paths.localtime.c_str()), 0);
  }
  context::Context ctx_;
  TempDir root_;
  FakeTools tools_;
  Options opts_;
};

TEST_F(TimezoneTest, Validation) {
  const std::string pat = "^[A-Za-z0-9_/+-]+$";
  struct Case {
    std::string zone;
    std::string error;
  };
  // An empty error text stands for a valid name. `../etc/passwd` and the empty name fail on the
  // character rule, which comes before the slash rule; `/UTC` and `UTC/` pass the first and fail
  // the second.
  const Case cases[] = {
      {"UTC", ""},
      {"America/New_York", ""},
      {"Etc/GMT+5", ""},
      {"America/Port-au-Prince", ""},
      {"/UTC", "invalid timezone \"/UTC\": leading/trailing slash not allowed"},
      {"UTC/", "invalid timezone \"UTC/\": leading/trailing slash not allowed"},
      {"../etc/passwd", "invalid timezone \"../etc/passwd\" (must match " + pat + ")"},
      {"Europe/Ber lin", "invalid timezone \"Europe/Ber lin\" (must match " + pat + ")"},
      {"", "invalid timezone \"\" (must match " + pat + ")"},
  };
  auto m = NewWithOptions(opts_);
  for (const auto& c : cases) {
    auto d = Decl(c.zone);
    EXPECT_EQ(m->Validate(&d).Message(), c.error) << c.zone;
  }
  // The zone comes from the declaration's name alone, so even a parameter called `zone` is
  // refused.
  auto extra = Decl("UTC", {{"zone", Value("UTC")}});
  EXPECT_EQ(m->Validate(&extra).Message(), "unknown param \"zone\" (allowed: severity)");
  EXPECT_EQ(m->Validate(nullptr).Message(), "nil declaration");
}

TEST_F(TimezoneTest, ReadingTheLink) {
  struct Case {
    std::string target;  // "" → a regular file; "-" → nothing there
    std::string diff;
  };
  // The first three targets spell the same zone as an absolute path, a relative path and an
  // uncleaned path, and must all match. The next two are other zones inside the database, so the
  // diff names them; the last three yield no zone.
  const Case cases[] = {
      {opts_.paths.zoneinfo + "/Europe/Berlin", ""},
      {"../usr/share/zoneinfo/Europe/Berlin", ""},
      {opts_.paths.zoneinfo + "//Europe/./Berlin", ""},
      {opts_.paths.zoneinfo + "/UTC", "timezone \"UTC\" → \"Europe/Berlin\""},
      {opts_.paths.zoneinfo + "/posix/Europe/Berlin", "timezone \"posix/Europe/Berlin\" → \"Europe/Berlin\""},
      {root_.Join("usr/share/zoneinfo-extra/Europe/Berlin"),
       "/etc/localtime not a zoneinfo symlink; want \"Europe/Berlin\""},
      {"", "/etc/localtime not a zoneinfo symlink; want \"Europe/Berlin\""},
      {"-", "/etc/localtime not a zoneinfo symlink; want \"Europe/Berlin\""},
  };
  auto m = NewWithOptions(opts_);
  auto d = Decl("Europe/Berlin");
  for (const auto& c : cases) {
    ::unlink(opts_.paths.localtime.c_str());
    // Each case starts with no entry at the link's path, so the `-` case needs no step of its own.
    if (c.target.empty()) {
      root_.WriteFile("etc/localtime", "TZif copy");
    } else if (c.target != "-") {
      Link(c.target);
    }
    auto r = m->Check(ctx_, &d);
    ASSERT_TRUE(r.result) << r.error.Message();
    EXPECT_EQ(r.result->diff, c.diff) << c.target;
    EXPECT_EQ(r.result->matches, c.diff.empty());
  }
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::Medium);
}

TEST_F(TimezoneTest, FileBranchRelinksAndWritesZoneName) {
  // Each starting file sets a trap: a regular file where the link belongs, a stale temporary name
  // that would block symlink, and a zone name longer than the new one. The old text has 22 bytes
  // and the new one 14, so overwriting without truncation would leave 8 bytes behind.
  root_.WriteFile("etc/localtime", "TZif copy");
  root_.WriteFile("etc/localtime.zeltrane.tmp", "leftover");
  root_.WriteFile("etc/timezone", "Etc/UTC and more text\n");
  auto m = NewWithOptions(opts_);
  auto d = Decl("Europe/Berlin");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->diff, "/etc/localtime not a zoneinfo symlink; want \"Europe/Berlin\"");
  EXPECT_EQ(LinkText(opts_.paths.localtime), opts_.paths.zoneinfo + "/Europe/Berlin");
  EXPECT_EQ(root_.ReadFile("etc/timezone"), "Europe/Berlin\n");
  EXPECT_FALSE(root_.Exists("etc/localtime.zeltrane.tmp"));
  // The zone name is replaced through a temporary sibling that is gone
  // afterwards: nothing but the two managed names is left in etc/.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_.Join("etc"))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"localtime", "timezone"}));
  // The second run finds the link made by the first and has nothing to do.
  auto again = m->Apply(ctx_, &d);
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->comment, "already converged");
}

TEST_F(TimezoneTest, TimedatectlIsUsedWhenPresent) {
  tools_.AddRecordingTool("timedatectl");
  Link(opts_.paths.zoneinfo + "/UTC");
  auto m = NewWithOptions(opts_);
  auto d = Decl("Europe/Berlin");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result) << a.error.Message();
  EXPECT_EQ(a.result->diff, "timezone \"UTC\" → \"Europe/Berlin\"");
  EXPECT_EQ(tools_.CallLines("timedatectl"), std::vector<std::string>{"set-timezone Europe/Berlin"});
  // The fake tool only records its call, so an unchanged link and a missing zone-name file show
  // that the module writes neither itself on this branch.
  EXPECT_EQ(LinkText(opts_.paths.localtime), opts_.paths.zoneinfo + "/UTC");
  EXPECT_FALSE(root_.Exists("etc/timezone"));

  // The link still points at UTC, so this Apply sees the same difference and reaches the tool
  // again, which now exits with 1.
  tools_.AddRecordingTool("timedatectl", "", 1, "Failed to set time zone: Access denied");
  a = NewWithOptions(opts_)->Apply(ctx_, &d);
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.error.Message(),
            tools_.Path("timedatectl") + " set-timezone Europe/Berlin: exit 1: Failed to set time zone: Access denied");
}

TEST_F(TimezoneTest, UnknownZonesAndDirectories) {
  Link(opts_.paths.zoneinfo + "/UTC");
  auto m = NewWithOptions(opts_);
  auto d = Decl("Mars/Olympus");
  // Check does not look the wanted zone up, so an unknown one is reported as a difference; only
  // Apply fails.
  auto c = m->Check(ctx_, &d);
  ASSERT_TRUE(c.result);
  EXPECT_EQ(c.result->diff, "timezone \"UTC\" → \"Mars/Olympus\"");
  auto a = m->Apply(ctx_, &d);
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.error.Message(), "timezone: zone not found in /usr/share/zoneinfo: Mars/Olympus");
  // A directory of the database is no zone: the link is left alone.
  auto dir = Decl("Europe");
  a = m->Apply(ctx_, &dir);
  EXPECT_EQ(a.error.Message(), "timezone: zone not found in /usr/share/zoneinfo: Europe");
  EXPECT_EQ(LinkText(opts_.paths.localtime), opts_.paths.zoneinfo + "/UTC");
  // A zone file below a regular file.
  auto under = Decl("UTC/x");
  // stat gives ENOTDIR here rather than ENOENT, and both must lead to the same message.
  a = m->Apply(ctx_, &under);
  EXPECT_EQ(a.error.Message(), "timezone: zone not found in /usr/share/zoneinfo: UTC/x");
  // The zone-name file cannot be written: the link is already replaced.
  root_.MakeDir("etc/timezone");
  auto berlin = Decl("Europe/Berlin");
  a = m->Apply(ctx_, &berlin);
  // Only the start of the message is compared, since the rest carries the underlying cause.
  EXPECT_EQ(a.error.Message().rfind("write " + opts_.paths.timezone + ": ", 0), 0u) << a.error.Message();
  // Check judges by the link alone, so it matches although Apply returned an error.
  EXPECT_TRUE(m->Check(ctx_, &berlin).result->matches);
}

// The real zone database, read only; the link lives in the test's directory.
TEST(TimezoneRealZoneinfo, LinksIntoTheHostDatabase) {
  struct stat st {};
  if (::stat("/usr/share/zoneinfo/Europe/Berlin", &st) != 0) GTEST_SKIP() << "no tzdata on this host";
  TempDir root;
  FakeTools tools;
  // The zoneinfo path keeps its default, while both written paths are redirected. The empty fake
  // tool directory makes Apply create the link itself instead of calling the host's timedatectl.
  Options opts;
  opts.paths.localtime = root.Join("localtime");
  opts.paths.timezone = root.Join("timezone");
  opts.path_env = tools.PathEnv();
  auto m = NewWithOptions(opts);
  context::Context ctx;
  auto d = Decl("Europe/Berlin");
  ASSERT_TRUE(m->Apply(ctx, &d).result->changed);
  EXPECT_EQ(LinkText(opts.paths.localtime), "/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_TRUE(m->Test(ctx, &d).value());
}

TEST(TimezoneDoc, Complete) {
  // Default options name the real host paths, but Doc and Name touch no file.
  auto m = NewWithOptions(Options{});
  auto doc = m->Doc();
  EXPECT_EQ(doc.category, "System config");
  EXPECT_EQ(doc.states.size(), 1u);
  EXPECT_TRUE(doc.params.empty());
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(doc.notes.size(), 5u);
  EXPECT_EQ(m->Name(), "timezone");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::timezone
