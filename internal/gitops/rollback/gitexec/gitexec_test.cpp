/*
 * Runs the client against real repositories built with the git command and served over HTTP by a
 * test server, and against the same repository by path. Hermetic redirects the home and temporary
 * directories for the whole binary, so the tests can check that no clone is left behind. A Fixture
 * builds its own repository and server, the client acts on them, and the tests read the outcome
 * back from the bare repository with git.
 */
#include "internal/gitops/rollback/gitexec/gitexec.h"

#include <gmock/gmock.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include "tests/support/git_http.h"
#include "tests/support/tempdir.h"

namespace zeltra::gitops::rollback::gitexec {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// libgit2 reads the user's git configuration: the whole test binary runs
// with HOME and TMPDIR in a folder of its own.
class Hermetic : public ::testing::Environment {
 public:
  // Runs before the first test. The folder must exist before the variables can point into it, and
  // base_ is set here for the fixtures and Leftovers to use.
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>("zeltra-gitexec-test");
    env_ = std::make_unique<testsupport::ScopedEnv>();
    env_->Set("HOME", dir_->MakeDir("home"));
    env_->Set("XDG_CONFIG_HOME", dir_->MakeDir("home/.config"));
    env_->Set("GIT_CONFIG_NOSYSTEM", "1");
    // Only the client's working clones go here.
    env_->Set("TMPDIR", dir_->MakeDir("tmp"));
    base_ = dir_->path();
  }
  void TearDown() override {
    // The environment is released before the folder its variables point into.
    env_.reset();
    dir_.reset();
  }
  static const std::string& Base() { return base_; }
  // What is left in the clients' temporary directory.
  static std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    DIR* d = opendir((base_ + "/tmp").c_str());
    // Reported as an entry, so that a missing directory fails the emptiness checks instead of
    // passing them.
    if (!d) return {"cannot open"};
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
  }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<testsupport::ScopedEnv> env_;
  static inline std::string base_;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] auto* const kHermetic = ::testing::AddGlobalTestEnvironment(new Hermetic);

// A bare repository "app.git" with three commits on main (c1, c2, c3, a
// minute apart), a plain tag v1 on c1 and an annotated tag v2 on c2, a
// one-commit branch "solo", and a server asking for the token.
struct Fixture {
  // Placed under the base folder and not in TMPDIR, so a live fixture does not count as a leftover
  // clone. Declared before srv, so the server is destroyed before the files it serves.
  testsupport::TempDir tmp{"fixture", Hermetic::Base()};
  std::vector<std::string> env;
  std::string c1, c2, c3, v2Object;
  std::unique_ptr<testsupport::GitHTTPServer> srv;
  const std::string token = "s3cret";

  explicit Fixture(bool tags = true) {
    env = testsupport::GitEnv(tmp.MakeDir("home"));
    tmp.MakeDir("srv");
    Git({"init", "-q", "--bare", "-b", "main", "srv/app.git"});
    // Lets git's HTTP backend accept pushes to this repository, which the Revert tests need.
    Git({"-C", "srv/app.git", "config", "http.receivepack", "true"});
    Git({"init", "-q", "-b", "main", "work"});
    // Pointers to the members, so that the loop can store each hash in c1, c2 or c3.
    std::vector<std::string*> commits = {&c1, &c2, &c3};
    for (int i = 0; i < 3; ++i) {
      tmp.WriteFile("work/app.txt", "version " + std::to_string(i + 1) + "\n");
      Git({"-C", "work", "add", "app.txt"});
      // i = 0, 1, 2 give the 1st, 2nd and 3rd of the month, so the commits lie one day apart and
      // their order by committer time is fixed.
      std::string date = "2024-01-0" + std::to_string(i + 1) + "T10:00:00Z";
      auto e = env;
      e.push_back("GIT_COMMITTER_DATE=" + date);
      e.push_back("GIT_AUTHOR_DATE=" + date);
      testsupport::Git(e, tmp.path(), {"-C", "work", "commit", "-q", "-m", "c" + std::to_string(i + 1)});
      *commits[i] = Git({"-C", "work", "rev-parse", "HEAD"});
    }
    if (tags) {
      Git({"-C", "work", "tag", "v1", c1});
      Git({"-C", "work", "tag", "-a", "v2", "-m", "release 2", c2});
      v2Object = Git({"-C", "work", "rev-parse", "v2"});
    }
    // An orphan branch starts without a parent, which gives the case of a head with no previous
    // commit. It keeps the index, so the commit needs no add.
    Git({"-C", "work", "checkout", "-q", "--orphan", "solo"});
    Git({"-C", "work", "commit", "-q", "-m", "alone"});
    Git({"-C", "work", "push", "-q", tmp.Join("srv/app.git"), "main", "solo", "--tags"});
    srv = std::make_unique<testsupport::GitHTTPServer>(
        testsupport::GitHTTPServer::Options{.root = tmp.Join("srv"), .password = token, .env = env});
    std::string err;
    EXPECT_TRUE(srv->Start(&err)) << err;
  }
  std::string Git(const std::vector<std::string>& args) { return testsupport::Git(env, tmp.path(), args); }
  std::string ServerHead() { return Git({"--git-dir", tmp.Join("srv/app.git"), "rev-parse", "main"}); }
  std::string URL() { return srv->URL("app.git"); }
};

// Covers a full hash, a relative expression, an annotated tag and a plain tag as the target. An
// empty revision stands for c1's hash, which is known only once the fixture exists; want is a
// member pointer for the same reason.
TEST(GitExecRevert, PushesOneCommitWithTheTargetsTree) {
  struct Case {
    std::string revision;
    std::string Fixture::*want;
  };
  for (const Case& c : {Case{"", &Fixture::c1}, Case{"main~2", &Fixture::c1}, Case{"v2", &Fixture::c2},
                        Case{"v1", &Fixture::c1}}) {
    // A new repository for each case, since a revert moves main and "main~2" would then mean
    // another commit.
    Fixture f;
    std::string revision = c.revision.empty() ? f.c1 : c.revision;
    Client client;
    auto r = client.Revert(context::Context(), GitRevertRequest{f.URL(), "main", revision, "Revert: back", f.token});
    ASSERT_TRUE(r.ok()) << revision << ": " << r.error().Message();
    const std::string want = f.*c.want;
    EXPECT_EQ(r->FromRevision, f.c3);
    EXPECT_EQ(r->ToRevision, want) << revision;  // a commit, never the tag object
    EXPECT_EQ(r->NewCommit.size(), 40u);
    const std::string bare = "--git-dir=" + f.tmp.Join("srv/app.git");
    EXPECT_EQ(f.ServerHead(), r->NewCommit);
    // Equal tree hashes mean equal content, so this compares the whole snapshot with the target's.
    EXPECT_EQ(f.Git({bare, "rev-parse", "main^{tree}"}), f.Git({bare, "rev-parse", want + "^{tree}"}));
    // Prints the commit followed by its parents; the exact match shows that the old head is the
    // only one.
    EXPECT_EQ(f.Git({bare, "rev-list", "--parents", "-n", "1", "main"}), r->NewCommit + " " + f.c3);
    EXPECT_EQ(f.Git({bare, "log", "-1", "--format=%an <%ae>|%cn|%B", "main"}),
              "zeltrane-core <zeltrane-core@localhost>|zeltrane-core|Revert: back");
    // The history stays: the old head is still an ancestor.
    EXPECT_EQ(f.Git({bare, "rev-list", "--count", "main"}), "4");
  }
  EXPECT_TRUE(Hermetic::Leftovers().empty());
}

// The unknown revision fails after the clone and the unknown branch during it. Both come before
// the push, so the server's main must still be c3.
TEST(GitExecRevert, Failures) {
  Fixture f;
  Client client;
  auto bad = client.Revert(context::Context(), GitRevertRequest{f.URL(), "main", "no-such-rev", "m", f.token});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("resolve \"no-such-rev\": "));
  auto branch = client.Revert(context::Context(), GitRevertRequest{f.URL(), "nope", f.c1, "m", f.token});
  ASSERT_FALSE(branch.ok());
  EXPECT_THAT(branch.error().Message(), StartsWith("clone " + f.URL() + "#nope: "));
  EXPECT_EQ(f.ServerHead(), f.c3);
}

TEST(GitExecRevert, APushTheServerRefusesFails) {
  Fixture f;
  // The hook goes in after the fixture's own push, so it can only stop the client's.
  f.tmp.WriteFile("srv/app.git/hooks/pre-receive", "#!/bin/sh\necho 'frozen by policy' >&2\nexit 1\n", 0755);
  Client client;
  auto r = client.Revert(context::Context(), GitRevertRequest{f.URL(), "main", f.c1, "Revert: x", f.token});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("push: "));
  // The reference name comes from the text pushUpdate gathers, so this shows that the server's
  // refusal reached the caller.
  EXPECT_THAT(r.error().Message(), HasSubstr("refs/heads/main"));
  EXPECT_EQ(f.ServerHead(), f.c3);
  EXPECT_EQ(f.Git({"--git-dir", f.tmp.Join("srv/app.git"), "cat-file", "-t", f.c3}), "commit");
}

// The empty token takes another path than the wrong one: no credentials callback is set, so the
// expected count is 0 instead of 1.
TEST(GitExecAuth, AWrongTokenIsTriedOnce) {
  Fixture f;
  Client client;
  for (std::string token : {"wrong", ""}) {
    // The server's count keeps running across the loop, so only the difference belongs to this
    // call.
    int before = f.srv->WithCredentials();
    auto r = client.PreviousRevision(context::Context(), f.URL(), "main", token);
    ASSERT_FALSE(r.ok()) << token;
    EXPECT_THAT(r.error().Message(), StartsWith("clone " + f.URL() + "#main: ")) << token;
    // One request with the wrong credentials, then the client gives up.
    EXPECT_EQ(f.srv->WithCredentials() - before, token.empty() ? 0 : 1) << token;
  }
  auto r = client.Revert(context::Context(), GitRevertRequest{f.URL(), "main", f.c1, "m", "wrong"});
  ASSERT_FALSE(r.ok());
  // Matches the text that the credentials callback sets, not just some failed clone.
  EXPECT_THAT(r.error().Message(), HasSubstr("authentication"));
  EXPECT_EQ(f.ServerHead(), f.c3);
}

// The first URL is refused for plain http to a host that is not loopback, the second for its
// scheme although the host is loopback. No server is needed, as the check comes before any
// connection.
TEST(GitExecAuth, NoTokenOverPlainHTTPToAnotherHost) {
  Client client;
  for (std::string url : {"http://git.example.invalid/app.git", "ftp://127.0.0.1/app.git"}) {
    auto r = client.PreviousRevision(context::Context(), url, "main", "s3cret");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), StartsWith("refusing to send credentials over ")) << url;
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("s3cret")));
  }
}

// A repository on this host is reached without the token, whatever the
// caller hands over: nothing is sent anywhere, so nothing is refused.
TEST(GitExecAuth, LocalRepositoriesTakeNoToken) {
  Fixture f;
  Client client;
  const std::string path = f.tmp.Join("srv/app.git");
  // Both spellings of a local repository, the bare path and the file URL, must be recognised.
  for (const std::string& url : {path, "file://" + path}) {
    auto prev = client.PreviousRevision(context::Context(), url, "main", f.token);
    ASSERT_TRUE(prev.ok()) << url << ": " << prev.error().Message();
    EXPECT_EQ(*prev, f.c2) << url;
  }
  auto r = client.Revert(context::Context(), GitRevertRequest{path, "main", f.c1, "Revert: local", f.token});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(f.ServerHead(), r->NewCommit);
  // The server is running, so a count of 0 shows that the client went to the file system directly.
  EXPECT_EQ(f.srv->Requests(), 0);
  EXPECT_TRUE(Hermetic::Leftovers().empty());
}

// Previous means the parent of c3, which is c2. Of the tagged commits c1 and c2 the later is c2;
// c3 is newer but has no tag, so it is not considered.
TEST(GitExecRevisions, PreviousAndLastKnownGood) {
  Fixture f;
  Client client;
  auto prev = client.PreviousRevision(context::Context(), f.URL(), "main", f.token);
  ASSERT_TRUE(prev.ok()) << prev.error().Message();
  EXPECT_EQ(*prev, f.c2);
  auto solo = client.PreviousRevision(context::Context(), f.URL(), "solo", f.token);
  ASSERT_FALSE(solo.ok());
  EXPECT_EQ(solo.error().Message(), "branch \"solo\" has no previous commit");
  // The annotated tag on the newer commit wins, as its commit.
  auto lkg = client.LastKnownGood(context::Context(), f.URL(), "main", f.token);
  ASSERT_TRUE(lkg.ok()) << lkg.error().Message();
  EXPECT_EQ(*lkg, f.c2);
  EXPECT_NE(*lkg, f.v2Object);

  // Without tags the answer comes from PreviousRevision, again the parent of c3.
  Fixture untagged(false);
  auto fallback = client.LastKnownGood(context::Context(), untagged.URL(), "main", untagged.token);
  ASSERT_TRUE(fallback.ok()) << fallback.error().Message();
  EXPECT_EQ(*fallback, untagged.c2);
}

// Takes the ways out of a clone in turn: success, a failed clone that cleans up after itself, an
// error after the clone, where the destructor cleans up, and the scoped clone of LastKnownGood.
TEST(GitExecClones, LeaveNothingBehind) {
  Fixture f;
  Client client;
  EXPECT_TRUE(client.PreviousRevision(context::Context(), f.URL(), "main", f.token).ok());
  EXPECT_FALSE(client.PreviousRevision(context::Context(), f.URL(), "nope", f.token).ok());
  EXPECT_FALSE(client.Revert(context::Context(), GitRevertRequest{f.URL(), "main", "bad-rev", "m", f.token}).ok());
  EXPECT_TRUE(client.LastKnownGood(context::Context(), f.URL(), "main", f.token).ok());
  EXPECT_TRUE(Hermetic::Leftovers().empty());
}

}  // namespace
}  // namespace zeltra::gitops::rollback::gitexec
