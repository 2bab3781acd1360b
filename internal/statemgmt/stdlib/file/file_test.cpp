/*
 * Runs the file module against real files in temporary directories and compares its replies word
 * for word or by prefix. The fixture writes small passwd and group files and hands their paths to
 * NewWithPaths, so owner names resolve the same way on every host. Tests build a declaration with
 * Decl; those that expect success mostly pass it to Converge, which applies, checks and applies
 * again. Refusals call Check and Apply directly, then look at the disk to see that nothing was
 * touched. Tests that change owners are skipped unless run as root.
 */
#include "internal/statemgmt/stdlib/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::file {
namespace {

using testsupport::TempDir;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("file", std::move(name)).State(std::move(state)).Params(params).Build();
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the set-id, sticky and permission bits: 0100640 becomes 0640. A failed lstat is
// recorded and the zeroed struct gives 0.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The account files live in their own directory, so a listing of dir_ shows just what a test and
// the module put there. The app user has uid 4242 and gid 4343, different numbers, so mixing up
// owner and group would show.
class FileModuleTest : public ::testing::Test {
 protected:
  FileModuleTest() {
    hp_.passwd = acct_.WriteFile("passwd", "root:x:0:0:root:/root:/bin/sh\napp:x:4242:4343::/:/bin/false\n");
    hp_.group = acct_.WriteFile("group", "root:x:0:\napp:x:4343:\n");
    m_ = NewWithPaths(hp_);
  }
  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }
  // Applies, then checks that a second run finds nothing to do.
  void Converge(const Declaration& d) {
    // The ASSERT macros return from this helper only; the calling test carries on after a failure
    // here. They also guard the result pointers used on the following lines.
    auto a = Apply(d);
    ASSERT_FALSE(a.error) << a.error.Message();
    ASSERT_TRUE(a.result && a.result->success);
    auto c = Check(d);
    ASSERT_FALSE(c.error) << c.error.Message();
    EXPECT_TRUE(c.result->matches) << c.result->diff;
    auto again = Apply(d);
    ASSERT_FALSE(again.error);
    // A matching Check does not prove that Apply leaves the file alone, so the second Apply must
    // itself report no change.
    EXPECT_FALSE(again.result->changed);
    EXPECT_EQ(again.result->comment, "already converged");
  }

  // Members are destroyed in reverse order, so the module goes before the directories it works in.
  context::Context ctx_ = context::Context::Background();
  TempDir dir_;
  TempDir acct_;
  HostPaths hp_;
  std::unique_ptr<kit::BuiltinModule> m_;
};

TEST(FileParse, ModeTexts) {
  // The mode is signed and wider than the parsed value so that -1 can mark the failing rows. The
  // upper limit is 07777: "10000" is one past it and is out of range, while the long run of nines
  // fails earlier because 9 is not an octal digit.
  struct Case {
    std::string text;
    int64_t mode;
    std::string err;
  } cases[] = {
      {"644", 0644, ""},      {"0644", 0644, ""},          {"0", 0, ""},
      {"7777", 07777, ""},    {"", -1, "empty"},          {"0x1ff", -1, "not octal: \"0x1ff\""},
      {"0648", -1, "not octal: \"0648\""}, {"-644", -1, "not octal: \"-644\""},
      {"10000", -1, "out of range: \"10000\""}, {"99999999999999999", -1, "not octal: \"99999999999999999\""},
  };
  for (const auto& c : cases) {
    auto r = ParseMode(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.mode) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(FileParse, ValidationMessages) {
  auto m = New();
  // New returns the base type, and Validate belongs to ValidatableModule, so the cast has to
  // succeed before the table can run.
  auto* v = dynamic_cast<ValidatableModule*>(m.get());
  ASSERT_NE(v, nullptr);
  // An empty content counts as given, both beside source and under absent. A target under present
  // is accepted, while directory refuses it. The absent message lists the offending names with
  // owner before group, so the order is part of the expected text.
  struct Case {
    std::string state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"present", {{"content", ""}, {"source", "/x"}}, "content and source are mutually exclusive"},
      {"present", {{"target", "/ignored"}}, ""},
      {"present", {{"mode", 644}}, "mode: expected octal string (e.g. \"0644\"), got int"},
      {"present", {{"mode", "0x1"}}, "mode: not octal: \"0x1\""},
      {"present", {{"mode", "10000"}}, "mode: out of range: \"10000\""},
      {"present", {{"owner", true}}, "owner: expected string, got bool"},
      {"present", {{"content", 3}}, "content: expected string, got int"},
      {"present", {{"bogus", 1}},
       "unknown param \"bogus\" (allowed: content, source, mode, owner, group, target, severity)"},
      {"present", {{"severity", "high"}}, ""},
      {"symlink", {}, "symlink state requires target"},
      {"symlink", {{"target", "/t"}, {"content", "x"}}, "symlink state does not accept content/source"},
      {"symlink", {{"target", "/t"}, {"mode", "0644"}},
       "symlink state does not accept mode (symlink perms are filesystem-ignored)"},
      {"directory", {{"source", "/s"}}, "directory state does not accept content/source"},
      {"directory", {{"target", "/t"}}, "directory state does not accept target"},
      {"absent", {{"content", ""}, {"mode", "0644"}}, "state=absent cannot carry attribute params: [content mode]"},
      {"absent", {{"owner", "a"}, {"group", "b"}, {"target", "c"}},
       "state=absent cannot carry attribute params: [owner group target]"},
      {"running", {}, "invalid state \"running\""},
      {"symlink", {{"target", std::string("a\0b", 3)}}, "target must not contain NUL bytes"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl("/tmp/x", c.state, c.params);
    Error err = v->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.state;
  }
  // The explicit length of 8 keeps the byte after the NUL. Built from the bare literal, the string
  // would end at "/tmp/a" and the path would be valid.
  Declaration nul = Decl(std::string("/tmp/a\0b", 8), "present");
  EXPECT_EQ(v->Validate(&nul).Message(), "path must not contain NUL bytes");
  EXPECT_EQ(v->Validate(nullptr).Message(), "nil declaration");
}

TEST_F(FileModuleTest, PresentWritesContentAndConverges) {
  std::string p = dir_.Join("app.conf");
  Declaration d = Decl(p, "present", {{"content", "a=1\n"}, {"mode", "0640"}});
  // Check has to run before Converge, while the path does not exist yet.
  auto c = Check(d);
  ASSERT_FALSE(c.error);
  EXPECT_EQ(c.result->diff, "missing; want present");
  Converge(d);
  EXPECT_EQ(dir_.ReadFile("app.conf"), "a=1\n");
  EXPECT_EQ(ModeOf(p), 0640u);
  // No temporary file is left next to it.
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"app.conf"});
}

TEST_F(FileModuleTest, ReasonsInOrderModeOwnerGroupContent) {
  std::string p = dir_.WriteFile("f", "old\n", 0600);
  Declaration d = Decl(p, "present", {{"content", "new\n"}, {"mode", "0644"}, {"owner", "app"}, {"group", "app"}});
  auto c = Check(d);
  ASSERT_FALSE(c.error);
  // The skip comes after Check, so a run without root still proves that Check gives no error. Uid
  // 0 prints as root through the fixture's passwd file.
  if (::geteuid() != 0) GTEST_SKIP() << "the expected owner names assume files created by root";
  EXPECT_EQ(c.result->diff, "mode 0600 → 0644; owner root → app; group root → app; content sha " +
                                HashBytes("old\n").substr(0, 8) + " → " + HashBytes("new\n").substr(0, 8));
}

// Writing new content without a mode sets 0644 and does not carry over the old 0600. A declaration
// for a private file has to state its mode.
TEST_F(FileModuleTest, NewContentWithoutModeGives0644) {
  std::string p = dir_.WriteFile("secret", "x", 0600);
  Converge(Decl(p, "present", {{"content", "y"}}));
  EXPECT_EQ(ModeOf(p), 0644u);
  EXPECT_EQ(dir_.ReadFile("secret"), "y");
}

// Without content or source the bytes of an existing file are kept and only the mode moves from
// 0600 to 0640. A path that does not exist becomes an empty file with mode 0644.
TEST_F(FileModuleTest, PresentWithoutContentKeepsBytes) {
  std::string p = dir_.WriteFile("keep", "data", 0600);
  Converge(Decl(p, "present", {{"mode", "0640"}}));
  EXPECT_EQ(dir_.ReadFile("keep"), "data");
  EXPECT_EQ(ModeOf(p), 0640u);
  std::string fresh = dir_.Join("fresh");
  Converge(Decl(fresh, "present"));
  EXPECT_EQ(dir_.ReadFile("fresh"), "");
  EXPECT_EQ(ModeOf(fresh), 0644u);
}

// Empty content is different from no content: it truncates the file.
TEST_F(FileModuleTest, EmptyContentEmptiesFile) {
  std::string p = dir_.WriteFile("e", "something", 0644);
  Converge(Decl(p, "present", {{"content", ""}}));
  EXPECT_EQ(dir_.ReadFile("e"), "");
}

TEST_F(FileModuleTest, SourceCopiesAndUnreadableSourceIsAReason) {
  std::string src = dir_.WriteFile("src", "from source\n");
  std::string p = dir_.Join("dst");
  Converge(Decl(p, "present", {{"source", src}}));
  EXPECT_EQ(dir_.ReadFile("dst"), "from source\n");

  // The same unreadable source is a mismatch for Check but an error for Apply, and the copy made
  // earlier must survive it. The rfind calls at position 0 test for a prefix, because the rest of
  // the message is the system's own text.
  Declaration bad = Decl(p, "present", {{"source", dir_.Join("nope")}});
  auto c = Check(bad);
  ASSERT_FALSE(c.error);
  EXPECT_FALSE(c.result->matches);
  EXPECT_EQ(c.result->diff.rfind("source error: ", 0), 0u) << c.result->diff;
  auto a = Apply(bad);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message().rfind("read source " + dir_.Join("nope") + ": ", 0), 0u);
  EXPECT_EQ(dir_.ReadFile("dst"), "from source\n");
}

TEST_F(FileModuleTest, MissingParentFailsWithoutCreatingIt) {
  std::string p = dir_.Join("no/such/f");
  // The failure comes from opening the temporary file, which shows that content is not written
  // straight to the final path. The reply carries an error and a result together, and the diff
  // still describes the state before the attempt.
  auto a = Apply(Decl(p, "present", {{"content", "x"}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message().rfind("open tmp: ", 0), 0u) << a.error.Message();
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(a.result->diff, "missing; want present");
  EXPECT_FALSE(dir_.Exists("no"));
}

TEST_F(FileModuleTest, DirectoryWithParents) {
  std::string p = dir_.Join("a/b/c");
  Converge(Decl(p, "directory", {{"mode", "0700"}}));
  EXPECT_EQ(ModeOf(p), 0700u);
  // The directory exists by now, so this run covers changing the mode of one already there.
  Converge(Decl(p, "directory", {{"mode", "0750"}}));
  EXPECT_EQ(ModeOf(p), 0750u);
  std::string f = dir_.WriteFile("plain", "x");
  auto a = Apply(Decl(f, "directory"));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "cannot create directory at " + f + ": exists as regular");
}

TEST_F(FileModuleTest, SymlinkCreateReplaceAndRefuse) {
  std::string l = dir_.Join("link");
  // The target is stored as text and need not exist; the next declaration uses a relative one.
  Converge(Decl(l, "symlink", {{"target", "/does/not/exist"}}));
  Declaration d = Decl(l, "symlink", {{"target", "other"}});
  auto c = Check(d);
  EXPECT_EQ(c.result->diff, "symlink target \"/does/not/exist\" → \"other\"");
  Converge(d);
  // readlink adds no terminating NUL, so the buffer is zeroed and one byte is held back.
  char buf[64] = {};
  ASSERT_GT(::readlink(l.c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "other");
  std::string f = dir_.WriteFile("file", "x");
  auto a = Apply(Decl(f, "symlink", {{"target", "y"}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "cannot create symlink at " + f + ": exists as regular");
}

TEST_F(FileModuleTest, PresentOnSymlinkIsRefused) {
  std::string target = dir_.WriteFile("real", "r");
  std::string l = dir_.Join("l");
  ASSERT_EQ(::symlink(target.c_str(), l.c_str()), 0);
  // The link is judged as a link and not followed. Writing through it would change the file named
  // real, which must still hold "r".
  Declaration d = Decl(l, "present", {{"content", "evil"}});
  EXPECT_EQ(Check(d).result->diff, "type symlink; want regular file");
  auto a = Apply(d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "cannot create regular file at " + l + ": exists as symlink");
  EXPECT_EQ(dir_.ReadFile("real"), "r");
}

TEST_F(FileModuleTest, AbsentRemovesFilesLinksAndNodesButNotDirectories) {
  std::string target = dir_.WriteFile("kept", "k");
  std::string l = dir_.Join("l");
  ASSERT_EQ(::symlink(target.c_str(), l.c_str()), 0);
  Converge(Decl(l, "absent"));
  // Removing the link must leave its target, which is then removed by a declaration of its own
  // further down.
  EXPECT_TRUE(dir_.Exists("kept"));
  std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Check(Decl(fifo, "absent")).result->diff, "exists as other; want absent");
  Converge(Decl(fifo, "absent"));
  Converge(Decl(target, "absent"));
  std::string d = dir_.MakeDir("d");
  auto a = Apply(Decl(d, "absent"));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "cannot remove " + d + ": is a directory (recursive remove is v1.x)");
  EXPECT_TRUE(dir_.Exists("d"));
}

TEST_F(FileModuleTest, OwnershipByNumberAndName) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::string p = dir_.Join("owned");
  Converge(Decl(p, "present", {{"content", "x"}, {"owner", "app"}, {"group", "4343"}}));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  // A number not in the account file is applied as it is.
  Converge(Decl(p, "present", {{"owner", "5151"}}));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 5151u);

  // An unknown name is only a difference for Check, while Apply has to turn it into a uid and
  // fails.
  Declaration unknown = Decl(p, "present", {{"owner", "nobody-here"}});
  // uid 5151 has no name, so the current owner prints empty.
  EXPECT_EQ(Check(unknown).result->diff, "owner  → nobody-here");
  auto a = Apply(unknown);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "user \"nobody-here\": unknown user nobody-here");
}

// On Linux a change of owner can clear the set-id bits of a regular file. If the mode were set
// before the owner, 04755 could end as 0755 and the Check inside Converge would not match.
TEST_F(FileModuleTest, SetIdModesConvergeAfterOwnerChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::string p = dir_.Join("tool");
  Converge(Decl(p, "present", {{"content", "#!/bin/sh\n"}, {"mode", "04755"}, {"owner", "app"}}));
  EXPECT_EQ(ModeOf(p), 04755u);
  std::string d = dir_.Join("shared");
  Converge(Decl(d, "directory", {{"mode", "02775"}, {"group", "app"}}));
  EXPECT_EQ(ModeOf(d), 02775u);
}

TEST_F(FileModuleTest, SymlinkOwnerSetOnLinkItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::string target = dir_.WriteFile("t", "x");
  std::string l = dir_.Join("l");
  Converge(Decl(l, "symlink", {{"target", target}, {"owner", "4242"}}));
  struct stat st {};
  // lstat reads the link's own owner and stat reads the target's, which stays 0 because root
  // created it.
  ASSERT_EQ(::lstat(l.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(FileModule, DriftSeverityAndNames) {
  auto m = NewWithPaths({});
  Declaration absent = Decl("/x", "absent");
  Declaration present = Decl("/x", "present");
  // Only the absent declaration rates High here; present and a null declaration both give Medium.
  EXPECT_EQ(m->DriftSeverity(&absent, nullptr), DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&present, nullptr), DriftSeverity::Medium);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), DriftSeverity::Medium);
  EXPECT_EQ(m->Name(), "file");
  EXPECT_EQ(m->Doc().category, "System & core");
  EXPECT_EQ(m->Doc().params.size(), 6u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::file
