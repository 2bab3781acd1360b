#include "internal/statemgmt/stdlib/git/git.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::git {
namespace {

using testsupport::FakeTools;
using testsupport::ScopedEnv;
using testsupport::TempDir;

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("git", std::move(name)).State(std::move(state)).Params(params).Build();
}

TEST(GitParams, Validation) {
  auto m = NewWithGit("");
  struct Case {
    std::string name, state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"/w", "present", {{"url", "/r"}}, ""},
      {"/w", "present", {}, "state=present requires url"},
      {"", "latest", {{"url", "/r"}}, "state=latest requires a working-tree path (the declaration name)"},
      {"", "absent", {}, "state=absent requires a working-tree path (the declaration name)"},
      {"/w", "absent", {{"url", "/r"}, {"depth", 2}}, "state=absent cannot carry attribute params: [url depth]"},
      {"/w", "absent", {{"rev", "HEAD"}, {"remote", "origin"}, {"force", true}}, ""},
      {"/w", "present", {{"url", "/r"}, {"depth", "1"}}, ""},
      {"/w", "present", {{"url", "/r"}, {"depth", 1.0}}, ""},
      {"/w", "present", {{"url", "/r"}, {"depth", -1}}, "depth: must be >= 0 (0 = full clone), got -1"},
      {"/w", "present", {{"url", "/r"}, {"depth", " 1"}}, "depth: expected an integer, got \" 1\""},
      {"/w", "present", {{"url", "/r"}, {"depth", 1.5}}, "depth: expected a whole number, got 1.5"},
      {"/w", "present", {{"url", "/r"}, {"depth", true}}, "depth: expected an integer, got bool"},
      {"/w", "present", {{"url", "/r"}, {"rev", "--upload-pack=evil"}},
       "rev: \"--upload-pack=evil\" must not start with '-' or contain whitespace or control characters"},
      {"/w", "present", {{"url", "/r"}, {"remote", "a b"}},
       "remote: \"a b\" must not start with '-' or contain whitespace or control characters"},
      {"/w", "present", {{"url", "/r"}, {"rev", "main\n"}},
       "rev: \"main\\n\" must not start with '-' or contain whitespace or control characters"},
      {"/w", "present", {{"url", "/r\x01"}}, "url must not contain control characters"},
      {"/w", "present", {{"url", "/r"}, {"force", "yes"}}, "force: expected bool, got string"},
      {"/w", "cloned", {{"url", "/r"}}, "invalid state \"cloned\""},
      {"/w", "present", {{"branch", "x"}}, "unknown param \"branch\" (allowed: url, rev, depth, remote, force, severity)"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.name, c.state, c.params);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.err;
  }
}

TEST(GitLsRemote, Parse) {
  const std::string out =
      "aaaa\tHEAD\nbbbb\trefs/heads/main\n\ncccc\trefs/tags/v1\ndddd\trefs/tags/v1^{}\nno tab line\n";
  EXPECT_EQ(ParseLsRemote(out, "HEAD"), "aaaa");
  EXPECT_EQ(ParseLsRemote(out, "v1"), "dddd");
  EXPECT_EQ(ParseLsRemote("bbbb\trefs/heads/main\n", "HEAD"), "bbbb");
  EXPECT_EQ(ParseLsRemote("  eeee \trefs/heads/x  \n", "x"), "eeee");
  EXPECT_EQ(ParseLsRemote("", "x"), "");
}

TEST(GitURLs, Redact) {
  EXPECT_EQ(RedactURL("https://bob:s3cret@git.example.com/r.git"), "https://bob:xxxxx@git.example.com/r.git");
  EXPECT_EQ(RedactURL("https://bob@git.example.com/r.git"), "https://bob@git.example.com/r.git");
  EXPECT_EQ(RedactURL("git@host:team/r.git"), "git@host:team/r.git");
  EXPECT_EQ(RedactURL("/srv/repo.git"), "/srv/repo.git");
}

// Real git against local bare repositories, with a private home and no
// system configuration.
class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = kit::FindTool("git");
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
    env_.Set("HOME", home_.path());
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_TERMINAL_PROMPT", "0");
    env_.Set("GIT_AUTHOR_NAME", "t");
    env_.Set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env_.Set("GIT_COMMITTER_NAME", "t");
    env_.Set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    bare_ = dir_.Join("remote.git");
    Run({"init", "-q", "--bare", "--initial-branch=main", bare_});
    seed_ = dir_.Join("seed");
    Run({"clone", "-q", bare_, seed_});
    first_ = Commit("a.txt", "one");
    m_ = NewWithGit(git_);
  }

  std::string Run(std::vector<std::string> args) {
    process::Command cmd;
    cmd.path = git_;
    cmd.args = std::move(args);
    auto r = process::Run(context::Context::Background(), cmd);
    EXPECT_TRUE(r.ok() && r->Success()) << (r.ok() ? r->out : r.error().Message());
    return r.ok() ? std::string(kit::TrimSpace(r->out)) : "";
  }

  std::string Commit(const std::string& file, const std::string& content) {
    dir_.WriteFile("seed/" + file, content);
    Run({"-C", seed_, "add", file});
    Run({"-C", seed_, "commit", "-q", "-m", "c " + content});
    Run({"-C", seed_, "push", "-q", "origin", "HEAD:main"});
    return Run({"-C", seed_, "rev-parse", "HEAD"});
  }

  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }
  void Converge(const Declaration& d) {
    auto a = Apply(d);
    ASSERT_FALSE(a.error) << a.error.Message();
    auto c = Check(d);
    ASSERT_FALSE(c.error) << c.error.Message();
    EXPECT_TRUE(c.result->matches) << c.result->diff;
    EXPECT_EQ(Apply(d).result->comment, "already converged");
  }

  context::Context ctx_ = context::Context::Background();
  std::string git_;
  TempDir home_, dir_;
  ScopedEnv env_;
  std::string bare_, seed_, first_;
  std::unique_ptr<kit::BuiltinModule> m_;
};

TEST_F(GitRepoTest, PresentClonesOnceAndIgnoresLaterCommits) {
  std::string w = dir_.Join("work");
  Declaration d = Decl(w, "present", {{"url", bare_}});
  EXPECT_EQ(Check(d).result->diff, "not cloned; want " + bare_);
  Converge(d);
  EXPECT_EQ(dir_.ReadFile("work/a.txt"), "one");
  Commit("a.txt", "two");
  EXPECT_TRUE(Check(d).result->matches);
}

TEST_F(GitRepoTest, LatestFollowsTheRemote) {
  std::string w = dir_.Join("work");
  Declaration d = Decl(w, "latest", {{"url", bare_}, {"depth", 1}});
  Converge(d);
  std::string second = Commit("a.txt", "two");
  auto c = Check(d);
  ASSERT_FALSE(c.error);
  EXPECT_EQ(c.result->diff, "HEAD " + first_.substr(0, 8) + " → " + second.substr(0, 8) + " (HEAD)");
  EXPECT_EQ(m_->DriftSeverity(&d, &*c.result), DriftSeverity::Medium);
  dir_.WriteFile("work/a.txt", "local edit");
  Converge(d);
  EXPECT_EQ(dir_.ReadFile("work/a.txt"), "two");
}

TEST_F(GitRepoTest, FullCommitIdAndAnnotatedTag) {
  std::string second = Commit("b.txt", "b");
  std::string w = dir_.Join("pinned");
  Declaration pinned = Decl(w, "latest", {{"url", bare_}, {"rev", first_}});
  Converge(pinned);
  EXPECT_EQ(Run({"-C", w, "rev-parse", "HEAD"}), first_);
  EXPECT_FALSE(dir_.Exists("pinned/b.txt"));

  Run({"-C", seed_, "tag", "-a", "v1.0", "-m", "release", first_});
  Run({"-C", seed_, "push", "-q", "origin", "v1.0"});
  Declaration tagged = Decl(dir_.Join("tagged"), "latest", {{"url", bare_}, {"rev", "v1.0"}});
  Converge(tagged);
  EXPECT_EQ(Run({"-C", dir_.Join("tagged"), "rev-parse", "HEAD"}), first_);

  Declaration missing = Decl(w, "latest", {{"url", bare_}, {"rev", "no-such-branch"}});
  auto c = Check(missing);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error.Message(), "could not resolve \"no-such-branch\" on remote \"origin\"");
}

TEST_F(GitRepoTest, NoForceKeepsADivergedTree) {
  std::string w = dir_.Join("work");
  Converge(Decl(w, "present", {{"url", bare_}, {"remote", "upstream"}}));
  EXPECT_EQ(Run({"-C", w, "config", "--get", "remote.upstream.url"}), bare_);
  dir_.WriteFile("work/local.txt", "x");
  Run({"-C", w, "add", "local.txt"});
  Run({"-C", w, "commit", "-q", "-m", "local"});
  std::string local = Run({"-C", w, "rev-parse", "HEAD"});
  Commit("a.txt", "remote change");
  Declaration d = Decl(w, "latest", {{"url", bare_}, {"remote", "upstream"}, {"rev", "main"}, {"force", false}});
  auto a = Apply(d);
  ASSERT_TRUE(a.error);
  EXPECT_NE(a.error.Message().find("git merge --ff-only FETCH_HEAD (local changes present? set force: true): "),
            std::string::npos)
      << a.error.Message();
  EXPECT_EQ(Run({"-C", w, "rev-parse", "HEAD"}), local);
}

TEST_F(GitRepoTest, ForeignDirectoriesAndRemotesAreLeftAlone) {
  std::string busy = dir_.MakeDir("busy");
  dir_.WriteFile("busy/file", "mine");
  auto a = Apply(Decl(busy, "present", {{"url", bare_}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(),
            "git: directory exists but is not a git repository: " + busy + " (move it aside first)");
  EXPECT_EQ(dir_.ReadFile("busy/file"), "mine");

  std::string empty = dir_.MakeDir("empty");
  Converge(Decl(empty, "present", {{"url", bare_}}));

  Declaration other = Decl(empty, "present", {{"url", bare_ + "/"}});
  auto c = Check(other);
  EXPECT_EQ(c.result->diff, "remote url \"" + bare_ + "\" → \"" + bare_ + "/\"");
  EXPECT_EQ(m_->DriftSeverity(&other, &*c.result), DriftSeverity::High);
  auto refused = Apply(other);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error.Message(), "repo at " + empty + " has remote \"" + bare_ + "\", want \"" + bare_ +
                                         "/\" (resolve manually or declare it absent first)");
}

TEST_F(GitRepoTest, AbsentRemovesWithoutFollowingLinks) {
  std::string w = dir_.Join("work");
  Converge(Decl(w, "present", {{"url", bare_}}));
  std::string outside = dir_.MakeDir("outside");
  dir_.WriteFile("outside/keep", "k");
  ASSERT_EQ(::symlink(outside.c_str(), (w + "/link").c_str()), 0);
  Declaration gone = Decl(w, "absent");
  EXPECT_EQ(Check(gone).result->diff, "repo present; want absent");
  Converge(gone);
  EXPECT_FALSE(dir_.Exists("work"));
  EXPECT_EQ(dir_.ReadFile("outside/keep"), "k");
  // A link to a working tree: the link goes, the tree it points at stays.
  std::string real = dir_.Join("real");
  Converge(Decl(real, "present", {{"url", bare_}}));
  std::string alias = dir_.Join("alias");
  ASSERT_EQ(::symlink(real.c_str(), alias.c_str()), 0);
  Converge(Decl(alias, "absent"));
  EXPECT_FALSE(dir_.Exists("alias"));
  EXPECT_EQ(dir_.ReadFile("real/a.txt"), "one");
  // A directory without .git is not a working tree and stays.
  std::string plain = dir_.MakeDir("plain");
  EXPECT_TRUE(Check(Decl(plain, "absent")).result->matches);
}

TEST(GitMissing, ChangesFailButAbsentWorks) {
  TempDir dir;
  auto m = NewWithGit("");
  context::Context ctx = context::Context::Background();
  Declaration d = Decl(dir.Join("w"), "present", {{"url", "/r"}});
  auto a = m->Apply(ctx, &d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "git: the git binary was not found on PATH (install git first)");
  dir.WriteFile("old/.git/HEAD", "x");
  Declaration gone = Decl(dir.Join("old"), "absent");
  ASSERT_FALSE(m->Apply(ctx, &gone).error);
  EXPECT_FALSE(dir.Exists("old"));
}

TEST(GitCredentials, PasswordOnlyThroughThePromptHelper) {
  FakeTools tools;
  TempDir dir;
  std::string record = dir.Join("record");
  // The stand-in asks its prompt helper the way git does, records what it
  // saw, and fails with a message that repeats the secret.
  std::string fake = tools.AddTool(
      "git", "printf '%s\\n' \"$*\" >> " + testsupport::ShellQuote(record) +
                 "\nif [ -n \"$GIT_ASKPASS\" ]; then printf 'pw=%s\\n' \"$(\"$GIT_ASKPASS\" 'Password for x: ')\" >> " +
                 testsupport::ShellQuote(record) + "; fi\necho \"fatal: auth failed for s3cr3t\" >&2\nexit 128\n");
  auto m = NewWithGit(fake);
  context::Context ctx = context::Context::Background();
  Declaration d = Decl(dir.Join("w"), "present", {{"url", "https://bob:s3cr3t@git.example.invalid/r.git"}});
  auto c = m->Check(ctx, &d);
  EXPECT_EQ(c.result->diff, "not cloned; want https://bob:xxxxx@git.example.invalid/r.git");
  auto a = m->Apply(ctx, &d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message().find("s3cr3t"), std::string::npos) << a.error.Message();
  EXPECT_NE(a.error.Message().find("exit 128: fatal: auth failed for xxxxx"), std::string::npos) << a.error.Message();
  std::string seen = dir.ReadFile("record");
  EXPECT_NE(seen.find("clone -- https://bob@git.example.invalid/r.git " + dir.Join("w")), std::string::npos) << seen;
  EXPECT_NE(seen.find("pw=s3cr3t"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("bob:s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::git
