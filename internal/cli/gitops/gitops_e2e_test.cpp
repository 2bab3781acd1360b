// zeltra-gitops as a user runs it: the example workflow against local
// services, git rollbacks against a git server over HTTP, and zeltractl's
// dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <httplib.h>

#include <thread>

#include "pkg/grpchealth/testserver.h"
#include "pkg/json/json.h"
#include "pkg/version/version.h"
#include "tests/support/git_http.h"
#include "tests/support/fifo.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::gitops {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Replaces every match from left to right and resumes after the inserted text, so a replacement
// that contains `from` is not scanned again: Replace("aa", "a", "ab") gives "abab". `from` must
// not be empty, since an empty string matches at every position and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

TEST(GitopsProgram, VersionDirectAndThroughZeltractl) {
  auto info = version::Get();
  const std::string want =
      "zeltra-gitops " + info.Version + "\ncommit: " + info.GitCommit + "\nbuilt:  " + info.BuildDate + "\n";
  // Both entry points must print the same text, which shows that zeltractl passes the arguments
  // and output through unchanged.
  for (auto r : {testsupport::RunProgram("zeltra-gitops", {"--version"}),
                 testsupport::RunProgram("zeltractl", {"gitops", "--version"})}) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
  auto bad = testsupport::RunProgram("zeltractl", {"gitops", "verify"});
  EXPECT_EQ(bad.code, 1);
  // The exact match also proves that the error is printed once and without usage text.
  EXPECT_EQ(bad.err, "error: accepts 1 arg(s), received 0\n");
}

TEST(GitopsProgram, TheExampleWorkflowAgainstLocalServices) {
  testsupport::TempDir tmp;
  httplib::Server web;
  web.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok: web 2.1", "text/plain"); });
  // The system picks a free port, so the test does not depend on 8080 being unused; the example
  // file is rewritten to match below.
  int port = web.bind_to_any_port("127.0.0.1");
  std::thread th([&] { web.listen_after_bind(); });
  while (!web.is_running()) std::this_thread::sleep_for(1ms);
  grpchealth::TestServer health;
  health.SetStatus("api", "SERVING");
  ASSERT_TRUE(health.Start());

  std::string example = testsupport::ReadFile(std::string(ZELTRA_SOURCE_DIR) + "/examples/gitops/web-health.yaml");
  // Replace does nothing when its text is absent, so without this check a changed example would
  // quietly be run against port 8080.
  ASSERT_THAT(example, HasSubstr("127.0.0.1:8080"));
  example = Replace(example, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(port));
  example = Replace(example, "127.0.0.1:50051", health.Target());
  std::string path = tmp.WriteFile("web-health.yaml", example);

  auto r = testsupport::RunProgram("zeltra-gitops", {"verify", path, "--output", "json"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(*doc->find("Name"), value::Value("web-health"));
  EXPECT_EQ(*doc->find("Success"), value::Value(true));
  std::vector<std::string> messages;
  // Messages are collected in step order, so the indexes below follow the order of steps in the
  // example workflow.
  for (const auto& s : doc->find("Steps")->as_list()) messages.push_back(s.find("Result")->find("Message")->as_string());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "http: GET http://127.0.0.1:" + std::to_string(port) + "/ \u2192 200");
  EXPECT_EQ(messages[1], "grpc: " + health.Target() + "/api is SERVING");
  EXPECT_EQ(messages[2], "command: df exited 0");

  // The same services, one of them unhealthy: the report, then the failure.
  health.SetStatus("api", "NOT_SERVING");
  // The same file is run again through zeltractl in the default text format, which covers the
  // other entry point and the other printer.
  auto failed = testsupport::RunProgram("zeltractl", {"gitops", "verify", path});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "error: verification failed\n");
  EXPECT_THAT(failed.out, StartsWith("workflow=web-health verdict=FAIL "));
  EXPECT_THAT(failed.out, HasSubstr("  [FAIL] api-health (grpc) "));
  EXPECT_THAT(failed.out, HasSubstr(" retries=1 msg=\"grpc: " + health.Target() + "/api is NOT_SERVING, want SERVING\""));
  // stop() makes the listening call return, and the join must follow because destroying a thread
  // that is still joinable ends the process.
  web.stop();
  th.join();
}

// A bare repository with three commits on main behind the test git server.
struct GitSetup {
  // Declared first, so it is destroyed last: the git server below is gone before the directory it
  // serves is released.
  testsupport::TempDir tmp{"zeltra-gitops-e2e"};
  std::vector<std::string> env;
  std::string c1, c2, c3;
  std::unique_ptr<testsupport::GitHTTPServer> srv;
  std::string tokenFile;

  GitSetup() {
    // Must be set before the first Git call, since the helper passes this environment to every git
    // process.
    env = testsupport::GitEnv(tmp.MakeDir("home"));
    tmp.MakeDir("srv");
    tmp.MakeDir("tmp");
    Git({"init", "-q", "--bare", "-b", "main", "srv/app.git"});
    // Allows pushes over HTTP, which the rollback needs in order to deliver its new commit.
    Git({"-C", "srv/app.git", "config", "http.receivepack", "true"});
    Git({"init", "-q", "-b", "main", "work"});
    // Pointers to the three fields let the loop store each hash by index: at i = 0 it writes
    // "version 1", commits "c1" and saves the hash in c1.
    std::vector<std::string*> commits = {&c1, &c2, &c3};
    for (int i = 0; i < 3; ++i) {
      tmp.WriteFile("work/app.txt", "version " + std::to_string(i + 1) + "\n");
      Git({"-C", "work", "add", "app.txt"});
      Git({"-C", "work", "commit", "-q", "-m", "c" + std::to_string(i + 1)});
      *commits[i] = Git({"-C", "work", "rev-parse", "HEAD"});
    }
    // Pushed by file path before the server exists, so this setup traffic is not part of the
    // server's request counts.
    Git({"-C", "work", "push", "-q", tmp.Join("srv/app.git"), "main"});
    srv = std::make_unique<testsupport::GitHTTPServer>(
        testsupport::GitHTTPServer::Options{.root = tmp.Join("srv"), .password = "s3cret", .env = env});
    std::string err;
    EXPECT_TRUE(srv->Start(&err)) << err;
    // The file ends in a line break while the server's password does not, so a rollback that
    // succeeds with it also shows that the line break is not sent as part of the token.
    tokenFile = tmp.WriteFile("token", "s3cret\n", 0600);
  }
  std::string Git(const std::vector<std::string>& args) { return testsupport::Git(env, tmp.path(), args); }
  // Reads the bare repository directly, so it reports what the server holds and adds no HTTP
  // request.
  std::string Head() { return Git({"--git-dir", tmp.Join("srv/app.git"), "rev-parse", "main"}); }
  // Runs in the temporary directory, so the relative name "token" and the default store path both
  // resolve inside it. TMPDIR points to a directory of its own, which lets a test look for
  // leftovers.
  testsupport::ProgramResult Gitops(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> penv = {"HOME=" + tmp.Join("home"), "GIT_CONFIG_NOSYSTEM=1", "TMPDIR=" + tmp.Join("tmp")};
    penv.insert(penv.end(), extraEnv.begin(), extraEnv.end());
    return testsupport::RunProgram("zeltra-gitops", std::move(args), {.env = penv, .dir = tmp.path()});
  }
};

TEST(GitopsProgram, GitRollbackEndToEnd) {
  GitSetup g;
  auto r = g.Gitops({"rollback", "--app", "a", "--executor", "git", "--repo-url", g.srv->URL("app.git"),
                     "--auth-token-file", "token", "--reason", "bad deploy"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The last group stands for the three transition lines, whose clock times differ on each run.
  EXPECT_THAT(r.out, MatchesRegex("id=[0-9a-f-]{36} state=completed executor=git app=a strategy=previous\n"
                                  "  revisions: " + g.c3 + " -> " + g.c2 + "\n(.*\n){3}"));
  // Skips the three characters of "id=" and takes the 36 characters of the ID.
  std::string id = r.out.substr(3, 36);
  // A new commit with the previous commit's content on top of the old head.
  std::string bare = "--git-dir=" + g.tmp.Join("srv/app.git");
  // The parent of the new head is the old head, so the rollback added to the history instead of
  // rewriting it.
  EXPECT_EQ(g.Git({bare, "rev-parse", "main^"}), g.c3);
  // Equal tree hashes mean equal content, so the new commit restores the files of c2 exactly,
  // although it is a different commit.
  EXPECT_EQ(g.Git({bare, "rev-parse", "main^{tree}"}), g.Git({bare, "rev-parse", g.c2 + "^{tree}"}));
  EXPECT_EQ(g.Git({bare, "log", "-1", "--format=%s", "main"}), "Revert: bad deploy");

  // No --store is given: the command finds the record because it runs in the same directory as the
  // rollback did.
  auto list = g.Gitops({"rollback", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, id + "\tcompleted\tgit\ta\n");
  // This call sets no working directory, so the store has to be named by its full path.
  auto viaCtl = testsupport::RunProgram("zeltractl", {"gitops", "rollback", "list", "--store", g.tmp.Join(".zeltra-gitops.db")});
  EXPECT_EQ(viaCtl.out, list.out);
  // The store is private and holds no token.
  EXPECT_THAT(testsupport::ReadFile(g.tmp.Join(".zeltra-gitops.db")), ::testing::Not(HasSubstr("s3cret")));
  // An empty directory shows that the rollback removed its temporary files.
  EXPECT_TRUE(g.tmp.List("tmp").empty());
}

// A token file may be a pipe (`--auth-token-file <(...)`): it is read
// once, when the rollback runs, so the token reaches the server.
TEST(GitopsProgram, TokenFileThroughAPipe) {
  GitSetup g;
  ASSERT_EQ(::mkfifo(g.tmp.Join("token.fifo").c_str(), 0600), 0);
  testsupport::ProgramResult r;
  {
    testsupport::FifoWriter token(g.tmp.Join("token.fifo"), "s3cret\n");
    std::vector<std::string> penv = {"HOME=" + g.tmp.Join("home"), "GIT_CONFIG_NOSYSTEM=1",
                                     "TMPDIR=" + g.tmp.Join("tmp")};
    // Called directly instead of through Gitops because a time limit is needed: a second read of
    // the emptied pipe would block, and the limit turns that into a failure.
    r = testsupport::RunProgram("zeltra-gitops",
                                {"rollback", "--app", "a", "--executor", "git", "--repo-url", g.srv->URL("app.git"),
                                 "--auth-token-file", "token.fifo", "--reason", "piped"},
                                {.env = penv, .dir = g.tmp.path(), .time_limit = std::chrono::seconds(60)});
  }
  // A nonzero signal means the program was killed rather than exiting by itself, so it is checked
  // before the exit code.
  ASSERT_EQ(r.signal, 0) << "still waiting on the emptied pipe";
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("state=completed"));
  EXPECT_EQ(g.Git({"--git-dir", g.tmp.Join("srv/app.git"), "log", "-1", "--format=%s", "main"}), "Revert: piped");
}

// A repository given as a local path or file URL takes no token: with
// one in the environment or named by a flag, the rollback still runs, and
// nothing of the token is kept.
TEST(GitopsProgram, LocalRepositoryWithATokenSet) {
  GitSetup g;
  struct Case {
    std::string url;
    std::vector<std::string> flags;
  } cases[] = {
      {g.tmp.Join("srv/app.git"), {}},
      {"srv/app.git", {}},
      {"file://" + g.tmp.Join("srv/app.git"), {"--auth-token-file", "token"}},
  };
  // No --executor is passed, so these runs also cover the git default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Read anew for each case, because every successful rollback moves main; the final check in
    // the loop compares the new head's parent with this value.
    const std::string before = g.Head();
    std::vector<std::string> args = {"rollback", "--app", "a", "--repo-url", c.url, "--output", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The variable is set in all three cases, so the file URL case has two token sources, the
    // variable and the flag.
    auto r = g.Gitops(args, {"ZELTRA_GITOPS_TOKEN=s3cret"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("\"state\": \"completed\""));
    // Not even the key is kept, so the record names no token file or variable either.
    EXPECT_THAT(r.out, Not(HasSubstr("auth_token")));
    EXPECT_EQ(g.Git({"--git-dir", g.tmp.Join("srv/app.git"), "rev-parse", "main^"}), before);
  }
  // Across all three cases the HTTP server saw no request, so the work went through the file
  // system alone.
  EXPECT_EQ(g.srv->Requests(), 0);
  EXPECT_THAT(testsupport::ReadFile(g.tmp.Join(".zeltra-gitops.db")), Not(HasSubstr("s3cret")));
}

TEST(GitopsProgram, GitRollbackFailuresEndFailedWithExitZero) {
  GitSetup g;
  // A wrong token: refused once, not asked again and again.
  auto wrong = g.Gitops({"rollback", "--app", "a", "--repo-url", g.srv->URL("app.git"), "--store", ":memory:"},
                        {"ZELTRA_GITOPS_TOKEN=wrong"});
  // The failure is part of the record, not an error of the command: the exit code is 0, and a
  // script has to read the state to notice it.
  EXPECT_EQ(wrong.code, 0) << wrong.err;
  EXPECT_THAT(wrong.out, HasSubstr(" state=failed "));
  EXPECT_THAT(wrong.out, HasSubstr("  error: clone " + g.srv->URL("app.git") + "#main: "));
  // Counts the requests that carried credentials; a client that retried the refused token would
  // raise it above one.
  EXPECT_EQ(g.srv->WithCredentials(), 1);

  // A push the server's hook refuses.
  g.tmp.WriteFile("srv/app.git/hooks/pre-receive", "#!/bin/sh\necho 'deploys are frozen' >&2\nexit 1\n", 0755);
  auto refused = g.Gitops({"rollback", "--app", "a", "--repo-url", g.srv->URL("app.git"), "--store", ":memory:",
                           "--strategy", "specific", "--revision", g.c1},
                          {"ZELTRA_GITOPS_TOKEN=s3cret"});
  // The token is right this time, so the run gets past the clone and fails only at the push.
  EXPECT_EQ(refused.code, 0) << refused.err;
  EXPECT_THAT(refused.out, HasSubstr(" state=failed "));
  EXPECT_THAT(refused.out, HasSubstr("  error: push: "));
  // Neither failed rollback moved the branch: main is still at the last commit made by the setup.
  EXPECT_EQ(g.Head(), g.c3);
}

}  // namespace
}  // namespace zeltra::cli::gitops
