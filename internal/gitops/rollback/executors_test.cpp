/*
 * Runs the three executors against fake clients that log their calls as text, so a test can
 * compare both the Result and the exact order and arguments of what reached the client. Most tests
 * are tables: a row gives the settings, the request, and the expected message and calls, and it
 * gets a new fake and executor so that logs do not mix. The strategies go through the real
 * resolveTarget, which shows in the lookup calls logged before the change itself. Failing rows
 * also pin down how far a run got before it stopped.
 */
#include "internal/gitops/rollback/executors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/textfmt/textfmt.h"
#include "tests/support/tempdir.h"

namespace zeltra::gitops::rollback {
namespace {

using ::testing::ElementsAre;

// Its answers are fixed words, "tagged" and "parent", so the target in a later revert entry shows
// which lookup supplied it. Two branch names, "lonely" and "protected", make it fail.
class FakeGit final : public GitClient {
 public:
  errors::Result<std::string> LastKnownGood(const context::Context&, const std::string& url, const std::string& branch,
                                            const std::string& token) override {
    // The token comes last in the entry, so a call without one ends in a space. The expected
    // strings in the tables depend on that trailing space.
    seen.push_back("lkg " + url + " " + branch + " " + token);
    return std::string("tagged");
  }
  errors::Result<std::string> PreviousRevision(const context::Context&, const std::string& url,
                                               const std::string& branch, const std::string& token) override {
    seen.push_back("prev " + url + " " + branch + " " + token);
    // The call is logged before it fails, so the row for this branch still expects a "prev" entry
    // but no revert after it.
    if (branch == "lonely") return Errorf("branch %q has no previous commit", branch);
    return std::string("parent");
  }
  errors::Result<GitRevertResult> Revert(const context::Context&, const GitRevertRequest& req) override {
    // The brackets mark where the message ends, which lets the token test match on "] " followed
    // by the token.
    seen.push_back("revert " + req.RepoURL + " " + req.Branch + " " + req.ToRevision + " [" + req.Message + "] " +
                   req.AuthToken);
    if (req.Branch == "protected") return Errorf("push: %w", Error::New("pre-receive hook declined"));
    // The "-full" suffix makes the client's revision differ from the one requested. A target of
    // "abc" must come out as "abc-full" in the message, which proves that Execute reports the
    // client's answer.
    return GitRevertResult{"head", req.ToRevision + "-full", "new"};
  }
  std::vector<std::string> seen;
};

// Gives a valid remote repository plus the extra settings. The URL has to be remote, since a local
// one would make the executor skip the token.
Config Git(std::initializer_list<std::pair<const std::string, value::Value>> extra = {}) {
  Config c{{"repo_url", value::Value("https://git.example/r.git")}};
  // Assignment rather than insertion, so an extra setting with the same key replaces the default.
  for (const auto& [k, v] : extra) c[k] = v;
  return c;
}

// Covers the strategies, the branch default, the three ways repo_url can be wrong, and a failure
// in the lookup and in the revert. The rows with a bad repo_url expect no calls, as the settings
// are read before the client is used.
TEST(GitExecutor, RevertsThroughTheClient) {
  struct Case {
    std::string name;
    Config config;
    Request req;
    bool success;
    std::string message;
    // The full log in order; an empty list means that the client must not be reached.
    std::vector<std::string> calls;
  };
  const std::string url = "https://git.example/r.git";
  const std::vector<Case> cases = {
      {"previous",
       Git({{"auth_token", value::Value("t")}}),
       {"web", "previous", "", ""},
       true,
       "git: reverted main to parent-full",
       {"prev " + url + " main t", "revert " + url + " main parent [Revert: rollback to parent] t"}},
      {"specific with a reason and an empty branch",
       Git({{"branch", value::Value("")}}),
       {"web", "specific", "abc", "bad deploy"},
       true,
       "git: reverted main to abc-full",
       {"revert " + url + " main abc [Revert: bad deploy] "}},
      {"last known good on a branch",
       Git({{"branch", value::Value("release")}}),
       {"web", "last-known-good", "", ""},
       true,
       "git: reverted release to tagged-full",
       {"lkg " + url + " release ", "revert " + url + " release tagged [Revert: rollback to tagged] "}},
      {"no repo_url",
       {},
       {"web", "previous", "", ""},
       false,
       "git: rollback: invalid executor config: \"repo_url\" is required",
       {}},
      {"repo_url not text",
       {{"repo_url", value::Value(int64_t(1))}},
       {"web", "previous", "", ""},
       false,
       "git: rollback: invalid executor config: \"repo_url\" must be a string, got int",
       {}},
      {"empty repo_url",
       {{"repo_url", value::Value("")}},
       {"web", "previous", "", ""},
       false,
       "git: rollback: invalid executor config: \"repo_url\" must not be empty",
       {}},
      {"no previous commit",
       Git({{"branch", value::Value("lonely")}}),
       {"web", "previous", "", ""},
       false,
       "git: resolve target: branch \"lonely\" has no previous commit",
       {"prev " + url + " lonely "}},
      {"push refused",
       Git({{"branch", value::Value("protected")}}),
       {"web", "specific", "abc", ""},
       false,
       "git: revert failed: push: pre-receive hook declined",
       {"revert " + url + " protected abc [Revert: rollback to abc] "}},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<FakeGit>();
    GitRevertExecutor ex;
    ex.Client = client;
    Result r = ex.Execute(context::Context(), c.config, c.req);
    EXPECT_EQ(r.Success, c.success) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    // Comparing the whole list also catches extra calls, such as a lookup for the specific
    // strategy, which names its own revision.
    EXPECT_EQ(client->seen, c.calls) << c.name;
    if (c.success) {
      EXPECT_EQ(r.FromRevision, "head");
      EXPECT_EQ(r.Data.find("new_commit")->as_string(), "new");
      EXPECT_FALSE(r.Error);
    } else {
      EXPECT_TRUE(r.Error) << c.name;
      // A failed run must not claim a starting revision, even when the failure comes as late as
      // the push.
      EXPECT_TRUE(r.FromRevision.empty());
    }
  }
  // With no client set, Execute reports the failure inside the Result, while the lookup, called
  // directly, returns the error itself.
  GitRevertExecutor none;
  Result r = none.Execute(context::Context(), Git(), Request{"web", "previous", "", ""});
  EXPECT_EQ(r.Message, "git: no client configured");
  EXPECT_EQ(r.Error, ErrExecutorClientNotConfigured);
  EXPECT_EQ(none.GetPreviousRevision(context::Context(), Git(), {}).error(), ErrExecutorClientNotConfigured);
}

// Checks where the token comes from, which source wins, and that a source that cannot be used
// stops the run before the client is called.
TEST(GitExecutor, TokensByReferenceAreReadWhenTheRollbackRuns) {
  testsupport::TempDir dir;
  // The spaces and the newline around the token are there to be trimmed; the row using this file
  // expects plain "from-file".
  std::string file = dir.WriteFile("token", "  from-file\n", 0600);
  ::setenv("ZELTRA_TEST_GITOPS_TOKEN", "from-env", 1);
  ::unsetenv("ZELTRA_TEST_GITOPS_UNSET");
  struct Case {
    Config config;
    std::string token;  // empty with an error below
    // Compared as a prefix, because the text for a missing file ends with the cause given by the
    // file reader, which is not fixed here.
    std::string error;
  };
  for (const Case& c : {
           Case{Git({{"auth_token_file", value::Value(file)}}), "from-file", ""},
           Case{Git({{"auth_token_env", value::Value("ZELTRA_TEST_GITOPS_TOKEN")}}), "from-env", ""},
           Case{Git({{"auth_token", value::Value("flag")}, {"auth_token_file", value::Value(file)}}), "flag", ""},
           Case{Git({{"auth_token_file", value::Value(dir.Join("gone"))}}), "",
                "git: rollback: invalid executor config: read auth token file: "},
           Case{Git({{"auth_token_file", value::Value(dir.WriteFile("blank", "\n"))}}), "",
                "git: rollback: invalid executor config: auth token file " + dir.Join("blank") + " is empty"},
           Case{Git({{"auth_token_env", value::Value("ZELTRA_TEST_GITOPS_UNSET")}}), "",
                "git: rollback: invalid executor config: auth token variable ZELTRA_TEST_GITOPS_UNSET is not set"},
       }) {
    auto client = std::make_shared<FakeGit>();
    GitRevertExecutor ex;
    ex.Client = client;
    // The specific strategy needs no lookup, so a successful run logs just the revert.
    Result r = ex.Execute(context::Context(), c.config, Request{"web", "specific", "abc", ""});
    if (c.error.empty()) {
      ASSERT_TRUE(r.Success) << r.Message;
      ASSERT_EQ(client->seen.size(), 1u);
      // The "] " in front ties the match to the end of the message, so the token must be the whole
      // rest of the entry: "xfrom-env" would not pass for "from-env".
      EXPECT_THAT(client->seen[0], ::testing::EndsWith("] " + c.token));
    } else {
      EXPECT_FALSE(r.Success);
      EXPECT_THAT(r.Message, ::testing::StartsWith(c.error));
      // The message alone could match by wording; this checks that the kind of error survives the
      // wrapping.
      EXPECT_TRUE(r.Error.Is(ErrInvalidExecutorConfig));
      EXPECT_TRUE(client->seen.empty());
    }
  }
  ::unsetenv("ZELTRA_TEST_GITOPS_TOKEN");
}

// The table pairs near misses: "./host:app.git" is a path and "git.example:app.git" is not, though
// both hold a colon. It also has an upper-case "FILE" scheme, an http URL on the loopback address,
// which is still remote, and empty text, which is not local.
TEST(GitExecutor, WhatIsALocalRepository) {
  struct Case {
    std::string url;
    bool local;
  } cases[] = {
      {"/srv/git/app.git", true},
      {"srv/app.git", true},
      {"./app.git", true},
      {"../app.git", true},
      {"./host:app.git", true},
      {"file:///srv/git/app.git", true},
      {"FILE:///srv/git/app.git", true},
      {"https://git.example/app.git", false},
      {"http://127.0.0.1:8080/app.git", false},
      {"ssh://git@git.example/app.git", false},
      {"git@git.example:team/app.git", false},
      {"git.example:app.git", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalRepository(c.url), c.local) << c.url;
}

// A repository on this host takes no token: none is read (a variable
// unset since or a file gone does not stop the rollback) and none is
// handed to the client.
TEST(GitExecutor, LocalRepositoriesTakeNoToken) {
  ::unsetenv("ZELTRA_TEST_GITOPS_UNSET");
  // One row for each token setting. The first holds a usable token that must be ignored; the other
  // two name a variable and a file that would fail the run if they were read.
  for (const Config& config : {
           Config{{"repo_url", value::Value("/srv/git/app.git")}, {"auth_token", value::Value("flag")}},
           Config{{"repo_url", value::Value("file:///srv/git/app.git")},
                  {"auth_token_env", value::Value("ZELTRA_TEST_GITOPS_UNSET")}},
           Config{{"repo_url", value::Value("srv/app.git")}, {"auth_token_file", value::Value("/nonexistent/token")}},
       }) {
    const std::string url = config.at("repo_url").as_string();
    auto client = std::make_shared<FakeGit>();
    GitRevertExecutor ex;
    ex.Client = client;
    Result r = ex.Execute(context::Context(), config, Request{"web", "previous", "", ""});
    ASSERT_TRUE(r.Success) << url << ": " << r.Message;
    EXPECT_THAT(client->seen,
                ElementsAre("prev " + url + " main ", "revert " + url + " main parent [Revert: rollback to parent] "));
  }
}

// Logs lookups and syncs alike, so a test can count how often the application was fetched.
class FakeArgo final : public ArgoClient {
 public:
  std::vector<ArgoHistoryEntry> history;
  // Empty by default, which the executor takes as success; a test sets it to make the sync fail.
  Error syncErr;
  std::vector<std::string> seen;
  errors::Result<ArgoApp> GetApplication(const context::Context&, const std::string& name) override {
    seen.push_back("get " + name);
    if (name == "missing") return Error::New("argocd GET /api/v1/applications/missing: status 404: not found");
    // The current revision is "r3" whatever the history holds. That matches the last entry of the
    // three-entry history used below.
    return ArgoApp{name, "r3", history};
  }
  Error SyncToRevision(const context::Context&, const std::string& name, const std::string& revision) override {
    seen.push_back("sync " + name + " " + revision);
    return syncErr;
  }
};

// In the rows that look up a target, "get" is expected twice: once by Execute, for the starting
// revision, and once by GetPreviousRevision, for the history. The specific strategy fetches once.
TEST(ArgoExecutor, SyncsToTheSecondToLastRevision) {
  struct Case {
    std::string name;
    Config config;
    Request req;
    std::vector<ArgoHistoryEntry> history;
    bool success;
    std::string message;
    std::vector<std::string> calls;
  };
  // Oldest first, as ArgoApp requires, so the previous revision is r2. A reversed list would give
  // the same middle entry, so this data does not prove the direction.
  const std::vector<ArgoHistoryEntry> three = {{1, "r1"}, {2, "r2"}, {3, "r3"}};
  const std::vector<Case> cases = {
      {"previous", {}, {"web", "previous", "", ""}, three, true, "argocd: synced web to r2",
       {"get web", "get web", "sync web r2"}},
      {"app setting wins", {{"app", value::Value("shop")}}, {"web", "last-known-good", "", ""}, three, true,
       "argocd: synced shop to r2", {"get shop", "get shop", "sync shop r2"}},
      {"specific", {}, {"web", "specific", "r1", ""}, three, true, "argocd: synced web to r1", {"get web", "sync web r1"}},
      {"single history entry", {}, {"web", "previous", "", ""}, {{1, "r1"}}, false,
       "argocd: resolve target: rollback: invalid executor config", {"get web", "get web"}},
      {"no name at all", {}, {"", "previous", "", ""}, three, false, "argocd: application name is required", {}},
      {"unknown application", {}, {"missing", "previous", "", ""}, three, false,
       "argocd: get application: argocd GET /api/v1/applications/missing: status 404: not found", {"get missing"}},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<FakeArgo>();
    client->history = c.history;
    ArgoCDExecutor ex;
    ex.Client = client;
    Result r = ex.Execute(context::Context(), c.config, c.req);
    EXPECT_EQ(r.Success, c.success) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(client->seen, c.calls) << c.name;
    if (c.success) {
      EXPECT_EQ(r.FromRevision, "r3");
      // The expected revision is cut from the last logged call: in "sync web r2" the text after
      // the last space is "r2". The Result must therefore name what was really synced.
      EXPECT_EQ(r.ToRevision, c.calls.back().substr(c.calls.back().rfind(' ') + 1));
    }
  }
  auto client = std::make_shared<FakeArgo>();
  client->history = three;
  // Set outside the table, because the rows have no field for a sync failure.
  client->syncErr = Error::New("status 500");
  ArgoCDExecutor ex;
  ex.Client = client;
  Result r = ex.Execute(context::Context(), {}, Request{"web", "previous", "", ""});
  EXPECT_EQ(r.Message, "argocd: sync to r2 failed: status 500");
  ArgoCDExecutor none;
  r = none.Execute(context::Context(), {}, Request{"web", "previous", "", ""});
  EXPECT_EQ(r.Message, "argocd: no client configured");
  EXPECT_EQ(r.Error, ErrExecutorClientNotConfigured);
}

// RevisionHistory ignores its arguments beyond logging them, so the previous revision is 5 for any
// deployment.
class FakeK8s final : public K8sRolloutClient {
 public:
  std::vector<std::string> seen;
  errors::Result<std::vector<K8sRevision>> RevisionHistory(const context::Context&, const std::string& ns,
                                                           const std::string& d) override {
    seen.push_back("history " + ns + "/" + d);
    return std::vector<K8sRevision>{{4}, {5}, {6}};
  }
  Error RolloutUndo(const context::Context&, const std::string& ns, const std::string& d, int64_t rev) override {
    seen.push_back("undo " + ns + "/" + d + " " + std::to_string(rev));
    // A default Error means success, so failures in these tests come from the executor's own
    // checks.
    return {};
  }
};

// The first two rows show the two routes: "previous" sends 0 with no history call, while
// "last-known-good" reads the history and sends 5. The last two must fail before any client call,
// on a revision that is not a number and on a missing deployment.
TEST(K8sExecutor, UndoesTheRollout) {
  struct Case {
    Config config;
    Request req;
    bool success;
    std::string message;
    std::vector<std::string> calls;
  };
  for (const Case& c : {
           Case{{{"deployment", value::Value("api")}}, {"web", "previous", "", ""}, true,
                "k8s: rolled back default/api to previous", {"undo default/api 0"}},
           Case{{{"deployment", value::Value("api")}, {"namespace", value::Value("prod")}},
                {"web", "last-known-good", "", ""}, true, "k8s: rolled back prod/api to 5",
                {"history prod/api", "undo prod/api 5"}},
           Case{{{"deployment", value::Value("api")}}, {"web", "specific", "v2", ""}, false,
                "k8s: revision \"v2\" is not an integer", {}},
           Case{{}, {"web", "previous", "", ""}, false,
                "k8s: rollback: invalid executor config: \"deployment\" is required", {}},
       }) {
    auto client = std::make_shared<FakeK8s>();
    K8sRolloutExecutor ex;
    ex.Client = client;
    Result r = ex.Execute(context::Context(), c.config, c.req);
    EXPECT_EQ(r.Success, c.success) << c.message;
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(client->seen, c.calls) << c.message;
    // Holds for successful rows too, as this executor never learns which revision it left.
    EXPECT_TRUE(r.FromRevision.empty());
  }
  K8sRolloutExecutor none;
  Result r = none.Execute(context::Context(), {{"deployment", value::Value("api")}}, Request{"web", "previous", "", ""});
  EXPECT_FALSE(r.Success);
  // Just the start is compared, so the explanation in the parentheses can change without breaking
  // the test.
  EXPECT_THAT(r.Message, ::testing::StartsWith("k8s: no client configured ("));
  EXPECT_EQ(r.Error.Message(), "rollback: executor client not configured");
}

}  // namespace
}  // namespace zeltra::gitops::rollback
