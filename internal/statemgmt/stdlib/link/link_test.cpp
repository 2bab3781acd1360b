/*
 * Runs the link module through New() against real files in a temporary directory, and checks its
 * parameter errors without touching the disk. Most filesystem cases follow one pattern: look at
 * the diff from Check, then let Converge apply the declaration and prove that a repeat changes
 * nothing. Expected messages are mostly compared in full, so a change of wording in the module has
 * to be made here too.
 */
#include "internal/statemgmt/stdlib/link/link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::link {
namespace {

using testsupport::TempDir;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("link", std::move(name)).State(std::move(state)).Params(params).Build();
}

// Gives "" when the path is missing or not a symlink, so a failed read shows up as a mismatch in
// the caller. Text beyond 255 bytes would be cut.
std::string ReadLinkText(const std::string& p) {
  char buf[256] = {};
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

class LinkTest : public ::testing::Test {
 protected:
  // Three steps: apply without error, check that the result matches, then apply again and expect
  // the "already converged" comment, which proves idempotence. A failing ASSERT leaves only this
  // helper; the calling test goes on.
  void Converge(const Declaration& d) {
    auto a = m_->Apply(ctx_, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    auto c = m_->Check(ctx_, &d);
    ASSERT_FALSE(c.error);
    EXPECT_TRUE(c.result->matches) << c.result->diff;
    EXPECT_EQ(m_->Apply(ctx_, &d).result->comment, "already converged");
  }
  Error ApplyErr(const Declaration& d) { return m_->Apply(ctx_, &d).error; }
  context::Context ctx_ = context::Context::Background();
  TempDir dir_;
  std::unique_ptr<statemgmt::Module> m_ = New();
};

TEST(LinkParams, Validation) {
  auto m = New();
  // New() returns the general module interface, so the cast reaches Validate.
  auto* v = dynamic_cast<ValidatableModule*>(m.get());
  // An empty err means the declaration must be accepted. The case with an empty kind shows that ""
  // counts as given, and the NUL case needs the explicit length 2, as the literal would otherwise
  // end at the NUL.
  struct Case {
    std::string state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"present", {{"target", "/t"}}, ""},
      {"present", {}, "state=present requires target"},
      {"present", {{"target", "/t"}, {"kind", "Hard"}}, "kind: must be \"symlink\" or \"hard\", got \"Hard\""},
      {"present", {{"kind", 3}}, "kind: expected \"symlink\" or \"hard\", got int"},
      {"present", {{"target", "/t"}, {"force", "true"}}, "force: expected bool, got string"},
      {"absent", {{"kind", "hard"}}, "state=absent cannot carry attribute params: [kind]"},
      {"absent", {{"kind", ""}, {"target", "/t"}}, "state=absent cannot carry attribute params: [target kind]"},
      {"absent", {{"force", true}}, ""},
      {"broken", {}, "invalid state \"broken\""},
      {"present", {{"target", std::string("a\0", 2)}}, "target must not contain NUL bytes"},
      {"present", {{"x", 1}}, "unknown param \"x\" (allowed: target, kind, force, severity)"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl("/p", c.state, c.params);
    Error err = v->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

// The target never exists in this test, which shows that symlinks are written without looking at
// what they point to.
TEST_F(LinkTest, SymlinkCreatedReplacedAndForced) {
  std::string l = dir_.Join("l");
  Declaration d = Decl(l, "present", {{"target", "missing-target"}});
  EXPECT_EQ(m_->Check(ctx_, &d).result->diff, "missing; want symlink → missing-target");
  Converge(d);
  EXPECT_EQ(ReadLinkText(l), "missing-target");
  // Another text is replaced without force, and relative/absolute forms differ.
  Declaration abs = Decl(l, "present", {{"target", dir_.Join("missing-target")}});
  EXPECT_EQ(m_->Check(ctx_, &abs).result->diff,
            "symlink target \"missing-target\" → \"" + dir_.Join("missing-target") + "\"");
  Converge(abs);

  // A regular file needs force. The refused attempt must leave its content intact, hence the read
  // of "x" before the forced run.
  std::string f = dir_.WriteFile("f", "x");
  Declaration onfile = Decl(f, "present", {{"target", "/t"}});
  EXPECT_EQ(m_->Check(ctx_, &onfile).result->diff, "exists as regular file; want symlink → /t");
  EXPECT_EQ(ApplyErr(onfile).Message(),
            "cannot create symlink at " + f + ": exists as regular file (set force: true to replace)");
  EXPECT_EQ(dir_.ReadFile("f"), "x");
  Converge(Decl(f, "present", {{"target", "/t"}, {"force", true}}));
  EXPECT_EQ(ReadLinkText(f), "/t");

  // A fifo stands for the non-regular kind; with force it is unlinked like a file.
  std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Converge(Decl(fifo, "present", {{"target", "/t"}, {"force", true}}));

  // Force does not extend to directories.
  std::string d2 = dir_.MakeDir("d");
  EXPECT_EQ(ApplyErr(Decl(d2, "present", {{"target", "/t"}, {"force", true}})).Message(),
            "refusing to replace directory " + d2 + " with a link");
}

TEST_F(LinkTest, HardLinks) {
  std::string t = dir_.WriteFile("target", "data");
  std::string p = dir_.Join("hard");
  Declaration d = Decl(p, "present", {{"target", t}, {"kind", "hard"}});
  EXPECT_EQ(m_->Check(ctx_, &d).result->diff, "missing; want hard link → " + t);
  Converge(d);
  // stat gives the inode behind each name, so equal numbers show that a link was made and not a
  // copy.
  struct stat a {}, b {};
  ASSERT_EQ(::stat(t.c_str(), &a), 0);
  ASSERT_EQ(::stat(p.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // Same kind of file but another inode, so the path is refused without force and relinked with
  // it.
  std::string other = dir_.WriteFile("other", "different");
  Declaration d2 = Decl(other, "present", {{"target", t}, {"kind", "hard"}});
  EXPECT_EQ(m_->Check(ctx_, &d2).result->diff, "regular file, not a hard link to " + t);
  EXPECT_EQ(ApplyErr(d2).Message(), "cannot create hard link at " + other +
                                        ": a different regular file is there (set force: true to replace)");
  Converge(Decl(other, "present", {{"target", t}, {"kind", "hard"}, {"force", true}}));

  // A missing target already fails in Check. Only the start of the message is compared, because
  // the rest is the system's error text.
  Declaration lost = Decl(dir_.Join("h2"), "present", {{"target", dir_.Join("nope")}, {"kind", "hard"}});
  auto c = m_->Check(ctx_, &lost);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error.Message().rfind("lstat hard-link target " + dir_.Join("nope") + ": ", 0), 0u);

  // The directory passes the lstat on the target, so the refusal comes from linkat itself and
  // carries the filesystem hint.
  std::string sub = dir_.MakeDir("sub");
  Declaration todir = Decl(dir_.Join("hd"), "present", {{"target", sub}, {"kind", "hard"}});
  auto a2 = m_->Apply(ctx_, &todir);
  ASSERT_TRUE(a2.error);
  EXPECT_NE(a2.error.Message().find("(hard links must be on the same filesystem)"), std::string::npos);
}

// Removing the symlink must keep the file it points at. That file is then removed by its own
// declaration, without force, while a directory stays.
TEST_F(LinkTest, Absent) {
  std::string t = dir_.WriteFile("t", "x");
  std::string l = dir_.Join("l");
  ASSERT_EQ(::symlink(t.c_str(), l.c_str()), 0);
  Declaration d = Decl(l, "absent");
  EXPECT_EQ(m_->Check(ctx_, &d).result->diff, "exists as symlink; want absent");
  Converge(d);
  EXPECT_TRUE(dir_.Exists("t"));
  Converge(Decl(t, "absent"));
  std::string dd = dir_.MakeDir("dd");
  EXPECT_EQ(ApplyErr(Decl(dd, "absent")).Message(), "refusing to remove directory " + dd + "; use the file module");
  EXPECT_TRUE(dir_.Exists("dd"));
}

TEST(LinkModule, SeverityAndDoc) {
  auto m = New();
  auto* b = dynamic_cast<kit::BuiltinModule*>(m.get());
  Declaration abs = Decl("/x", "absent");
  Declaration pre = Decl("/x", "present");
  // A null check result is fine here because the link module ignores that argument.
  EXPECT_EQ(b->DriftSeverity(&abs, nullptr), DriftSeverity::High);
  EXPECT_EQ(b->DriftSeverity(&pre, nullptr), DriftSeverity::Medium);
  EXPECT_EQ(b->Doc().category, "Storage");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::link
