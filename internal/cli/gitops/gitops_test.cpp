/*
 * Runs the verify and rollback commands in process and checks exit code, stdout and stderr as a
 * user would meet them. A test builds a Fixture, writes workflow or token files into its temporary
 * directory and passes argument lists to Do, which builds a new command tree for each call.
 * Records that must outlive a call therefore lie in the store file, so create, approve, get and
 * list have to be given the same --store path. Git calls end in RecordingGit, which gathers tokens
 * and reverts across calls, while HTTP steps and Argo CD requests go to servers started by the
 * test.
 */
#include "internal/cli/gitops/gitops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "internal/cli/program.h"
#include "internal/gitops/testing/argocd.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::gitops {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  int code;
  std::string out, err;
};

// Records what the git executor asked for and answers as a server would.
class RecordingGit final : public gr::GitClient {
 public:
  errors::Result<std::string> LastKnownGood(const context::Context&, const std::string&, const std::string&,
                                            const std::string& token) override {
    tokens.push_back(token);
    // Differs from the "parent" of PreviousRevision, so a revision in the output tells which
    // lookup the strategy chose.
    return std::string("tagged");
  }
  errors::Result<std::string> PreviousRevision(const context::Context&, const std::string&, const std::string&,
                                               const std::string& token) override {
    tokens.push_back(token);
    return std::string("parent");
  }
  errors::Result<gr::GitRevertResult> Revert(const context::Context&, const gr::GitRevertRequest& req) override {
    // Lookups and reverts log to the same list. A rollback with strategy previous thus leaves two
    // entries, the lookup's token first and the revert's second.
    tokens.push_back(req.AuthToken);
    reverts.push_back(req);
    // Echoes the requested target, so "head -> parent" in a report shows that the looked-up
    // revision really reached the revert.
    return gr::GitRevertResult{"head", req.ToRevision, "new"};
  }
  std::vector<std::string> tokens;
  std::vector<gr::GitRevertRequest> reverts;
};

struct Fixture {
  testsupport::TempDir tmp{"zeltra-cli-gitops"};
  // The fixture keeps its own reference beside the one in deps, so a test can read the recorded
  // calls after the command tree is gone.
  std::shared_ptr<RecordingGit> git = std::make_shared<RecordingGit>();
  Deps deps;
  Fixture() {
    // Start from the defaults and replace the git client alone: verify steps still make real HTTP
    // requests and start real processes.
    deps = DefaultDeps();
    deps.GitClient = git;
  }
  std::string Store() const { return tmp.Join("r.db"); }
  // Runs one command line against a new tree with empty input, so no flag value carries over from
  // an earlier call. Both output streams are captured apart, which lets tests check that warnings
  // and errors stay out of stdout.
  Outcome Do(std::vector<std::string> args) {
    auto root = NewCommand(deps);
    std::istringstream in;
    std::ostringstream out, err;
    int code = Execute(*root, std::move(args), Streams(in, out, err));
    return {code, out.str(), err.str()};
  }
};

// HTTP server on a loopback port for the life of the object. The constructor returns once the
// server is running, so a test may request URLs at once.
class LocalHTTP {
 public:
  LocalHTTP() {
    srv_.Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("ok", "text/plain");
    });
    // Binding comes before the thread starts: the system picks a free port and port_ is set before
    // URL can be called, which also lets tests run side by side.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The wait that
    // follows also matters for teardown, since a stop that came before the listener was running
    // could leave join waiting.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalHTTP() {
    // Stop first, then join: the listener returns only after stop, and destroying a thread that is
    // still joinable would end the process.
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  // Atomic because the handler counts on a server thread while the test reads from its own.
  std::atomic<int> hits{0};

 private:
  httplib::Server srv_;
  int port_;
  std::thread thread_;
};

TEST(GitopsVerify, TextReport) {
  Fixture f;
  LocalHTTP http;
  // The second step fails on purpose but is optional, so the verdict stays PASS and the exit code
  // 0.
  std::string wf = f.tmp.WriteFile("wf.yaml", "name: post\nsteps:\n  - name: home\n    type: http\n    config:\n"
                                              "      url: " + http.URL("/ok") +
                                              "\n  - name: check\n    type: command\n    optional: true\n"
                                              "    config: {command: \"false\"}\n");
  Outcome r = f.Do({"verify", wf});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::istringstream s(r.out);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  // One summary line and one line for each of the two steps make three. The assertion stops the
  // test here, because the checks below index into lines.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // Times vary, so only their form is checked. The units are alternatives and not a bracket set,
  // because the micro sign takes two bytes in UTF-8 and a set would match single bytes.
  EXPECT_THAT(lines[0], MatchesRegex("workflow=post verdict=PASS duration=[0-9.]+(ns|µs|ms|s) steps=2"));
  EXPECT_THAT(lines[1], MatchesRegex("  \\[ok\\] home \\(http\\) duration=[0-9.]+(ns|µs|ms|s) retries=0 msg=.*"));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"http: GET " + http.URL("/ok") + " \u2192 200\""));
  // A failed optional step gets its own mark, [opt-fail], where a required one shows [FAIL].
  EXPECT_THAT(lines[2], StartsWith("  [opt-fail] check (command) duration="));
  EXPECT_THAT(lines[2], HasSubstr(" retries=0 msg=\"command: exit code 1, want 0\""));
}

TEST(GitopsVerify, FailuresAndOptions) {
  Fixture f;
  // Marked parallel in the file: --parallel=false makes the stop mode skip.
  std::string wf = f.tmp.WriteFile("wf.yaml", "name: w\nparallel: true\nsteps:\n"
                                              "  - {name: a, type: command, config: {command: \"false\"}}\n"
                                              "  - {name: b, type: command, config: {command: \"true\"}}\n");
  // With both steps started together, the failure of a may or may not reach b in time. The check
  // on b therefore leaves its status open and begins at the closing bracket.
  Outcome parallel = f.Do({"verify", wf});
  EXPECT_EQ(parallel.code, 1);
  EXPECT_EQ(parallel.err, "error: verification failed\n");
  // Parallel steps are never skipped (b may still see the cancellation).
  EXPECT_THAT(parallel.out, HasSubstr("] b (command)"));
  EXPECT_THAT(parallel.out, Not(HasSubstr("[skip]")));
  EXPECT_THAT(parallel.out, StartsWith("workflow=w verdict=FAIL "));
  // The flag overrides the file. Step a now fails before b has started, so b is reported as
  // skipped, with zero duration and an empty message.
  Outcome sequential = f.Do({"verify", wf, "--parallel=false"});
  EXPECT_EQ(sequential.code, 1);
  EXPECT_THAT(sequential.out, HasSubstr("  [FAIL] a (command)"));
  EXPECT_THAT(sequential.out, HasSubstr("  [skip] b (command) duration=0s retries=0 msg=\"\""));

  // --timeout applies even when the file sets none.
  std::string slow = f.tmp.WriteFile("slow.yaml", "name: s\nsteps:\n"
                                                  "  - {name: nap, type: command, config: {command: sleep, args: [\"30\"]}}\n");
  // The command would sleep 30 seconds, so the 10 ms limit has to cut it off. It then has no exit
  // code of its own and is reported with -1.
  Outcome timed = f.Do({"verify", slow, "--timeout", "10ms"});
  EXPECT_EQ(timed.code, 1);
  EXPECT_THAT(timed.out, HasSubstr("msg=\"command: exit code -1, want 0\""));

  EXPECT_EQ(f.Do({"verify"}).err, "error: accepts 1 arg(s), received 0\n");
  Outcome missing = f.Do({"verify", f.tmp.Join("none.yaml")});
  EXPECT_EQ(missing.code, 1);
  // Only the start is compared; the reason that follows the path is left open.
  EXPECT_THAT(missing.err, StartsWith("error: read " + f.tmp.Join("none.yaml") + ": "));
}

TEST(GitopsVerify, OutputForms) {
  Fixture f;
  LocalHTTP http;
  std::string wf = f.tmp.WriteFile("wf.yaml", "name: j\nsteps:\n  - name: home\n    type: http\n    config: {url: \"" +
                                                  http.URL("/ok") + "\"}\n");
  // Upper case on purpose: the format name is accepted in this spelling too.
  Outcome j = f.Do({"verify", wf, "--output", "JSON"});
  ASSERT_EQ(j.code, 0) << j.err;
  auto doc = json::Decode(j.out);
  ASSERT_TRUE(doc.ok()) << j.out;
  EXPECT_EQ(*doc->find("Name"), value::Value("j"));
  EXPECT_EQ(*doc->find("Success"), value::Value(true));
  const value::Value& step = doc->find("Steps")->as_list().at(0);
  const value::Value& res = *step.find("Result");
  // The member is present on success as well and equals a default-built Value, so readers can look
  // it up without testing for it.
  EXPECT_EQ(*res.find("Error"), value::Value());
  // The cast selects the integer form of Value, so the status must decode as an integer and not as
  // a floating-point number.
  EXPECT_EQ(*res.find("Data")->find("status"), value::Value(int64_t(200)));
  EXPECT_EQ(*res.find("Retries"), value::Value(int64_t(0)));
  EXPECT_TRUE(res.find("Duration")->is_int());
  // Members in their fixed order, indented by two blanks, one trailing newline.
  EXPECT_THAT(j.out, StartsWith("{\n  \"Name\": \"j\",\n  \"Success\": true,\n  \"Steps\": [\n    {\n      \"Name\": "
                                "\"home\",\n      \"Type\": \"http\",\n      \"Optional\": false,\n      \"Skipped\": "
                                "false,\n      \"Result\": {\n        \"Success\": true,"));
  EXPECT_THAT(j.out, ContainsRegex("\n  \"Duration\": [0-9]+\n}\n$"));

  // The JSON run above has already hit the server, so the count is taken here and compared as a
  // difference.
  int before = http.hits.load();
  Outcome yaml = f.Do({"verify", wf, "--output", "yaml"});
  // verify looks at --output after the workflow has run: the command fails with empty stdout, yet
  // the request was made. The rollback command differs and refuses the same value before it
  // touches its store.
  EXPECT_EQ(yaml.code, 1);
  EXPECT_EQ(yaml.out, "");
  EXPECT_EQ(yaml.err, "error: unknown --output \"yaml\" (want text|json)\n");
  EXPECT_EQ(http.hits.load(), before + 1);  // the workflow ran first
}

TEST(GitopsRollback, ArgumentErrorsComeBeforeTheStore) {
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string store = f.Store();
  // The elements of a braced list are evaluated from left to right, so the token file written in
  // the fourth row already exists when the row with both token flags names it again. The file
  // holding a blank and a newline counts as empty because surrounding whitespace is not part of a
  // token.
  for (const Case& c : {
           Case{{"rollback", "--store", store}, "error: --app is required (or use a `rollback <subcommand>`)\n"},
           Case{{"rollback", "--store", store, "--app", "a", "--strategy", "newest"},
                "error: unknown --strategy \"newest\" (want previous|specific|last-known-good)\n"},
           Case{{"rollback", "--store", store, "--app", "a", "--repo-url", "https://g/r", "--output", "yaml"},
                "error: unknown --output \"yaml\" (want text|json)\n"},
           Case{{"rollback", "--store", store, "--app", "a", "--repo-url", "http://git.example/r", "--auth-token-file",
                 f.tmp.WriteFile("tok", "s3cret\n")},
                "error: --repo-url: refusing to send credentials over http to \"git.example\": use https (plain http "
                "only to a loopback host)\n"},
           Case{{"rollback", "--store", store, "--app", "a", "--executor", "argocd", "--argo-server",
                 "http://argocd.example", "--argo-token", "t"},
                "error: --argo-server: refusing to send credentials over http to \"argocd.example\": use https "
                "(plain http only to a loopback host)\n"},
           Case{{"rollback", "--store", store, "--app", "a", "--auth-token-file", f.tmp.WriteFile("empty", " \n")},
                "error: --auth-token-file: " + f.tmp.Join("empty") + " is empty\n"},
           Case{{"rollback", "--store", store, "--app", "a", "--auth-token", "x", "--auth-token-file",
                 f.tmp.Join("tok")},
                "error: --auth-token and --auth-token-file cannot both be given\n"},
           Case{{"rollback", "approve", "x", "--store", store, "--app", "a"}, "error: unknown flag: --app\n"},
           Case{{"rollback", "get", "--store", store}, "error: accepts 1 arg(s), received 0\n"},
       }) {
    Outcome r = f.Do(c.args);
    EXPECT_EQ(r.code, 1);
    // Compares the end only, since a token given directly on the command line can put a warning in
    // front of the error.
    EXPECT_THAT(r.err, ::testing::EndsWith(c.err)) << c.args[3];
    EXPECT_EQ(r.out, "");
    // An absent store file and an empty token list show that the command gave up before opening
    // the store or calling git.
    EXPECT_FALSE(f.tmp.Exists("r.db")) << c.err;
    EXPECT_TRUE(f.git->tokens.empty());
  }
}

TEST(GitopsRollback, ExecutorsWithoutClientsEndFailed) {
  Fixture f;
  // Neither executor is given what it needs to build a client. The rollback is still recorded and
  // ends as failed, and the command exits with 0: the outcome is in the state and the error line,
  // not in the exit code.
  for (std::vector<std::string> extra : {std::vector<std::string>{"--executor", "k8s", "--deployment", "api"},
                                         std::vector<std::string>{"--executor", "argocd"}}) {
    std::vector<std::string> args = {"rollback", "--store", ":memory:", "--app", "web"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = f.Do(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The pattern is anchored at the start only, so further transitions may follow the approval.
    // Without --require-approval that approval happens within the same call.
    EXPECT_THAT(r.out, ContainsRegex("^id=[0-9a-f-]{36} state=failed executor=(k8s|argocd) app=web strategy=previous\n"
                                     "  error: rollback: executor client not configured\n"
                                     "  pending -> approved \\(approve\\) at [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\n"));
  }
  Outcome unknown = f.Do({"rollback", "--store", ":memory:", "--app", "web", "--executor", "helm"});
  EXPECT_EQ(unknown.err, "error: rollback: unknown executor type: \"helm\"\n");
}

TEST(GitopsRollback, ApprovalLifecycleAndRecords) {
  Fixture f;
  const std::string store = f.Store();
  // --require-approval stops the rollback at pending, so this call writes the record and leaves
  // git alone, as the empty token list below confirms.
  Outcome created = f.Do({"rollback", "--store", store, "--app", "web", "--repo-url", "https://git.example/r.git",
                      "--auth-token", "s3cret", "--require-approval", "--reason", "bad <deploy>"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_THAT(created.err, StartsWith("warning: --auth-token is visible"));
  EXPECT_THAT(created.out, MatchesRegex("id=[0-9a-f-]{36} state=pending executor=git app=web strategy=previous\n"));
  // The line begins with "id=", three characters, followed by an id of 36 characters, hence
  // substr(3, 36).
  std::string id = created.out.substr(3, 36);
  EXPECT_TRUE(f.git->tokens.empty());

  Outcome json = f.Do({"rollback", "get", id, "--store", store, "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The branch was not given on the command line, so "main" is the default that was filled in. The
  // config shows the repository but not the token.
  EXPECT_THAT(json.out, HasSubstr("\"config\": {\n    \"branch\": \"main\",\n    \"repo_url\": "
                                  "\"https://git.example/r.git\"\n  },"));
  EXPECT_THAT(json.out, HasSubstr("\"reason\": \"bad \\u003cdeploy\\u003e\""));
  EXPECT_THAT(json.out, Not(HasSubstr("s3cret")));

  Outcome approved = f.Do({"rollback", "approve", id, "--store", store, "--approver", "alice"});
  ASSERT_EQ(approved.code, 0) << approved.err;
  // The anchor at the end makes the three transitions the last lines, in this order. "parent" is
  // the answer of PreviousRevision, passed on to the revert.
  EXPECT_THAT(approved.out, ContainsRegex("state=completed executor=git app=web strategy=previous\n"
                                          "  revisions: head -> parent\n"
                                          "  pending -> approved \\(approve\\) at .*\n"
                                          "  approved -> in_progress \\(start\\) at .*\n"
                                          "  in_progress -> completed \\(complete\\) at .*\n$"));
  // The token given by the flag was kept, so the approval could push.
  EXPECT_EQ(f.git->tokens, (std::vector<std::string>{"s3cret", "s3cret"}));
  ASSERT_EQ(f.git->reverts.size(), 1u);
  EXPECT_EQ(f.git->reverts[0].Message, "Revert: bad <deploy>");

  // A completed rollback cannot be approved again, so a repeated approval is an error and causes
  // no second revert.
  Outcome again = f.Do({"rollback", "approve", id, "--store", store});
  EXPECT_EQ(again.err, "error: rollback: invalid state transition: state=completed event=approve\n");

  // No deployment is named and no cluster is reachable, which does no harm here: the rollback
  // waits for approval and is rejected before an executor runs.
  Outcome second = f.Do({"rollback", "--store", store, "--app", "shop", "--executor", "k8s", "--require-approval"});
  std::string id2 = second.out.substr(3, 36);
  Outcome rejected = f.Do({"rollback", "reject", id2, "--store", store, "--reason", "freeze"});
  EXPECT_THAT(rejected.out, HasSubstr("state=rejected"));
  EXPECT_THAT(rejected.out, HasSubstr("  error: rejected: freeze\n"));

  // list ignores surplus words, unlike get, which insists on exactly one argument.
  Outcome list = f.Do({"rollback", "list", "--store", store, "extra", "words"});
  // One line per record without a header: id, state, executor and app, separated by tabs. The
  // record created first comes first.
  EXPECT_EQ(list.out, id + "\tcompleted\tgit\tweb\n" + id2 + "\trejected\tk8s\tshop\n");
  Outcome jlist = f.Do({"rollback", "list", "--store", store, "--output", "json"});
  auto doc = json::Decode(jlist.out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->as_list().size(), 2u);

  // The three commands word a missing id differently: get names the id, approve adds the store
  // path, and reject gives the error with the "rollback: not found" prefix. Scripts may depend on
  // each, so all are compared in full.
  Outcome missingGet = f.Do({"rollback", "get", "nope", "--store", store});
  EXPECT_EQ(missingGet.err, "error: rollback \"nope\" not found\n");
  Outcome missingApprove = f.Do({"rollback", "approve", "nope", "--store", store});
  EXPECT_EQ(missingApprove.err, "error: rollback \"nope\" not found in " + store + "\n");
  Outcome missingReject = f.Do({"rollback", "reject", "nope", "--store", store});
  EXPECT_EQ(missingReject.err, "error: rollback: not found: nope\n");
}

TEST(GitopsRollback, EmptyLists) {
  Fixture f;
  EXPECT_EQ(f.Do({"rollback", "list", "--store", f.Store()}).out, "(no rollbacks)\n");
  // With no records the JSON form is null, not an empty array, so a consumer has to accept both
  // null and a list.
  EXPECT_EQ(f.Do({"rollback", "list", "--store", f.Store(), "--output", "json"}).out, "null\n");
}

TEST(GitopsRollback, TokensByReferenceStayOutOfTheStore) {
  Fixture f;
  const std::string store = f.Store();
  // The newline at the end of the file is not part of the token, as the recorded values below
  // show.
  std::string tokenFile = f.tmp.WriteFile("token", "from-file\n", 0600);
  Outcome created = f.Do({"rollback", "--store", store, "--app", "web", "--repo-url", "https://git.example/r.git",
                      "--auth-token-file", tokenFile, "--require-approval"});
  ASSERT_EQ(created.code, 0) << created.err;
  // No warning this time: a path on the command line does not reveal the token, whereas
  // --auth-token does.
  EXPECT_EQ(created.err, "");
  std::string id = created.out.substr(3, 36);
  // The token changes between creation and approval: the new one is used.
  f.tmp.WriteFile("token", "rotated\n", 0600);
  Outcome approved = f.Do({"rollback", "approve", id, "--store", store});
  ASSERT_EQ(approved.code, 0) << approved.err;
  EXPECT_EQ(f.git->tokens, (std::vector<std::string>{"rotated", "rotated"}));
  Outcome json = f.Do({"rollback", "get", id, "--store", store, "--output", "json"});
  EXPECT_THAT(json.out, HasSubstr("\"auth_token_file\": \"" + tokenFile + "\""));
  // Searches the raw bytes of the store, so a token would be found even in a field that get does
  // not print.
  EXPECT_THAT(testsupport::ReadFile(store), Not(HasSubstr("rotated")));
  EXPECT_THAT(testsupport::ReadFile(store), Not(HasSubstr("from-file")));

  testsupport::ScopedEnv env;
  // Set only after the file case is done, so that the calls above had a single token source.
  env.Set(kTokenVariable, "from-env");
  // Nothing asks for approval, so the rollback runs within this call and its token is on record at
  // once. The record names the variable and not its value.
  Outcome fromEnv = f.Do({"rollback", "--store", store, "--app", "web", "--repo-url", "https://git.example/r.git",
                      "--strategy", "specific", "--revision", "abc", "--output", "json"});
  ASSERT_EQ(fromEnv.code, 0) << fromEnv.err;
  EXPECT_THAT(fromEnv.out, HasSubstr("\"auth_token_env\": \"ZELTRA_GITOPS_TOKEN\""));
  EXPECT_EQ(f.git->tokens.back(), "from-env");
}

TEST(GitopsRollback, ArgoCDSyncsThroughItsAPI) {
  Fixture f;
  ::zeltra::gitops::testing::FakeArgoCD argo;
  // The app stands at r3 with history r1, r2, r3, so the default strategy, previous, has to pick
  // r2.
  argo.SetApp("shop", "r3", {"r1", "r2", "r3"});
  argo.RequireToken("argo-tok");
  ASSERT_TRUE(argo.Start());
  // The Argo CD application is "shop" although --app says "web", and the server URL ends in a
  // slash. The path checked below shows that --argo-app wins and that the slash is not doubled.
  Outcome r = f.Do({"rollback", "--store", f.Store(), "--app", "web", "--executor", "argocd", "--argo-app", "shop",
                "--argo-server", argo.URL() + "/", "--argo-token", "argo-tok", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"state\": \"completed\""));
  EXPECT_THAT(r.out, HasSubstr("\"from_revision\": \"r3\""));
  EXPECT_THAT(r.out, HasSubstr("\"to_revision\": \"r2\""));
  auto syncs = argo.Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  // Compared as exact text, so the order of members and the explicit "prune":false are fixed too.
  EXPECT_EQ(syncs[0].body, R"({"prune":false,"revision":"r2"})");
  EXPECT_EQ(syncs[0].authorization, "Bearer argo-tok");
  EXPECT_EQ(syncs[0].path, "/api/v1/applications/shop/sync");
}

// Revisions and errors from Argo CD, and names from a workflow file, reach
// the terminal quoted when they hold control characters.
TEST(GitopsRollback, TextFormsQuoteControlCharacters) {
  Fixture f;
  ::zeltra::gitops::testing::FakeArgoCD argo;
  // Real terminal sequences: ESC [2J clears the screen, and ESC ]0; up to BEL sets the window
  // title. Printed raw, a revision name could alter the user's terminal.
  argo.SetApp("shop", "r3\x1b[2J", {"r1", "r2\x1b]0;t\x07", "r3\x1b[2J"});
  ASSERT_TRUE(argo.Start());
  Outcome rb =
      f.Do({"rollback", "--store", ":memory:", "--app", "shop", "--executor", "argocd", "--argo-server", argo.URL()});
  ASSERT_EQ(rb.code, 0) << rb.err;
  EXPECT_EQ(rb.out.find('\x1b'), std::string::npos) << rb.out;
  EXPECT_EQ(rb.out.find('\x07'), std::string::npos) << rb.out;
  // The expected text comes from the same quoting function, so the test does not fix how control
  // characters are spelled, only that they are quoted.
  EXPECT_THAT(rb.out, HasSubstr("  revisions: " + textfmt::Printable("r3\x1b[2J") + " -> "));
  // The doubled backslashes reach the file as YAML escapes, where \e means ESC and \a means BEL.
  // The step type is unknown as well, so the run fails and the report has to print these names.
  std::string wf = f.tmp.WriteFile("wf.yaml", "name: \"w\\e[2J\"\nsteps:\n  - name: \"s\\a\"\n    type: \"t\\e\"\n");
  Outcome r = f.Do({"verify", wf});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_THAT(r.out, HasSubstr(textfmt::Printable("w\x1b[2J")));
}

}  // namespace
}  // namespace zeltra::cli::gitops
