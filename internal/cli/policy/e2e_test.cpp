// zeltra-policy as a user runs it: the built program, directly and through
// zeltractl, on the example policies and against a control plane started
// by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "pkg/json/json.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/fifo.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "zeltrane/core/v1/policy.pb.h"

namespace zeltra {
namespace {

namespace v1 = zeltrane::core::v1;

// Built from the source directory, so the tests do not depend on the working directory they start
// in.
const std::string kExamples = std::string(ZELTRA_SOURCE_DIR) + "/examples/policy/";

// The part of eval's answer that is the same on every run and can be compared whole; the time and
// duration are checked apart, in ReadDecision.
struct Decision {
  bool allowed = false;
  std::vector<std::string> violations;  // "severity rule: message"
  std::vector<std::string> warnings;
};

// The one-line JSON of eval, checked for its shape and read back.
Decision ReadDecision(const std::string& out, const std::string& policy_name) {
  Decision d;
  // The first newline must also be the last byte, which makes the output one line. Empty output
  // gets past this comparison, as both sides are then npos, and is left to the decode check.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  auto doc = json::Decode(out);
  EXPECT_TRUE(doc.ok()) << out;
  // EXPECT does not stop the function, so this return keeps the lines below from using a document
  // that failed to decode.
  if (!doc.ok()) return d;
  // The id is the same for every policy, while the name is the file's last path element, such as
  // deploy.rego.
  EXPECT_EQ(doc->find("PolicyID")->as_string(), "cli-eval");
  EXPECT_EQ(doc->find("PolicyName")->as_string(), policy_name);
  EXPECT_EQ(doc->find("Message")->as_string(), "");
  EXPECT_TRUE(doc->find("Duration")->is_int());
  // The duration differs from run to run, so only its type and sign are checked.
  EXPECT_GT(doc->find("Duration")->as_int(), 0);
  EXPECT_TRUE(doc->find("EvaluatedAt")->as_string().ends_with("Z"));
  d.allowed = doc->find("Allowed")->as_bool();
  // Null stands for no violations and leaves the vector empty, just as an empty list would.
  if (const value::Value* v = doc->find("Violations"); !v->is_null()) {
    for (const value::Value& e : v->as_list()) {
      // An empty rule leaves its place blank: severity "high" with rule "" reads "high :
      // production deploys need an owner label".
      d.violations.push_back(e.find("severity")->as_string() + " " + e.find("rule")->as_string() + ": " +
                             e.find("message")->as_string());
    }
  }
  if (const value::Value* w = doc->find("Warnings"); !w->is_null()) {
    for (const value::Value& e : w->as_list()) d.warnings.push_back(e.as_string());
  }
  return d;
}

TEST(PolicyE2E, EvalExamples) {
  struct Case {
    std::string policy, input;
    Decision want;
  };
  // The same two inputs go through a Rego, a CEL and a built-in policy. Only the Rego one gives
  // several violations and a warning; the CEL one is a bare true or false, so its denial carries a
  // general message.
  const Case cases[] = {
      {"deploy.rego",
       "input.json",
       {false,
        {"high : production deploys need an owner label",
         "medium max-replicas: 12 replicas requested; at most 10 are allowed"},
        {"no tier label; the scheduler assumes backend"}}},
      {"deploy.rego", "input-approved.json", {true, {}, {}}},
      {"deploy.cel",
       "input.json",
       {false, {"high cel.denied: policy \"cli-eval\" CEL expression evaluated false"}, {}}},
      {"deploy.cel", "input-approved.json", {true, {}, {}}},
      {"labels.json", "input.json", {false, {"high require-labels: required label \"owner\" is missing or empty"}, {}}},
      {"labels.json", "input-approved.json", {true, {}, {}}},
  };
  for (const Case& c : cases) {
    auto r = testsupport::RunProgram("zeltra-policy",
                                     {"eval", kExamples + c.policy, "--input", kExamples + c.input, "-o", "json"});
    ASSERT_EQ(r.code, 0) << c.policy << ": " << r.err;  // a deny is no failure
    EXPECT_EQ(r.err, "");
    Decision d = ReadDecision(r.out, c.policy);
    EXPECT_EQ(d.allowed, c.want.allowed) << c.policy << " " << c.input;
    EXPECT_EQ(d.violations, c.want.violations) << c.policy << " " << c.input;
    EXPECT_EQ(d.warnings, c.want.warnings) << c.policy << " " << c.input;
  }
}

TEST(PolicyE2E, EvalTableThroughZeltractl) {
  auto r = testsupport::RunProgram("zeltractl",
                                   {"policy", "eval", kExamples + "deploy.rego", "--input", kExamples + "input.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The text between the comma and the closing parenthesis is not compared; the match resumes at
  // that parenthesis.
  EXPECT_EQ(r.out.rfind("DENY  (policy deploy.rego, ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(")\n"
                       "  - [high] : production deploys need an owner label\n"
                       "  - [medium] max-replicas: 12 replicas requested; at most 10 are allowed\n"
                       "  ! warning: no tier label; the scheduler assumes backend\n"),
            std::string::npos)
      << r.out;
}

TEST(PolicyE2E, ValidateExamplesAndAFailure) {
  for (const char* p : {"deploy.rego", "deploy.cel", "labels.json"}) {
    auto r = testsupport::RunProgram("zeltra-policy", {"validate", kExamples + p});
    EXPECT_EQ(r.code, 0) << p << ": " << r.err;
    EXPECT_EQ(r.out, "valid\n") << p;
  }

  testsupport::TempDir dir;
  // Well-formed JSON with an unknown rule name, so the failure comes from checking the policy and
  // not from parsing the file.
  std::string bad = dir.WriteFile("bad.json", R"({"rule":"no-such-rule"})");
  auto r = testsupport::RunProgram("zeltractl", {"policy", "validate", bad});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string msg = "invalid: policy: invalid policy: builtin \"cli-eval\": unknown rule \"no-such-rule\"";
  // The parser's own report with the usage text first, then the program's line.
  EXPECT_EQ(r.err.rfind("Error: " + msg + "\nUsage:\n  zeltra-policy validate <policy-file> [flags]\n", 0), 0u)
      << r.err;
  // The message appears twice on the error stream: after "Error: " at the start and after "error:
  // " as the last line.
  EXPECT_TRUE(r.err.ends_with("\nerror: " + msg + "\n")) << r.err;
}

// Policy and input files may come through pipes, as `<(...)` and
// `/dev/stdin` give them; a FIFO is read once its writer has come.
TEST(PolicyE2E, PoliciesAndInputsThroughPipes) {
  testsupport::TempDir dir;
  std::string policy_fifo = dir.Join("pipe.json");
  std::string input_fifo = dir.Join("input.fifo");
  ASSERT_EQ(::mkfifo(policy_fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(input_fifo.c_str(), 0600), 0);
  // The owned input satisfies this policy and the unowned one breaks it, so a wrong or empty read
  // of a pipe would show in the decision.
  const std::string policy = "{\"rule\":\"require-labels\",\"keys\":[\"owner\"]}";
  const std::string owned = "{\"resource\":{\"labels\":{\"owner\":\"ops\"}}}";
  const std::string unowned = "{\"resource\":{\"labels\":{}}}";
  std::string policy_file = dir.WriteFile("labels.json", policy);
  // Opening a FIFO for reading blocks until a writer opens it, so each run is bounded lest a
  // missing writer hang the suite.
  const testsupport::ProgramOptions bounded{.time_limit = std::chrono::seconds(60)};
  {
    // Both writers must exist before the program starts and last until it ends, because RunProgram
    // returns only once the program has read both pipes.
    testsupport::FifoWriter p(policy_fifo, policy), in(input_fifo, owned);
    auto r =
        testsupport::RunProgram("zeltra-policy", {"eval", policy_fifo, "--input", input_fifo, "-o", "json"}, bounded);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ReadDecision(r.out, "pipe.json").allowed) << r.out;
  }
  {
    // Each block copies the bounded options, so the standard input set here does not reach the
    // other runs.
    testsupport::ProgramOptions stdin_input = bounded;
    stdin_input.stdin_data = unowned;
    auto r = testsupport::RunProgram("zeltra-policy", {"eval", policy_file, "--input", "/dev/stdin", "-o", "json"},
                                     stdin_input);
    ASSERT_EQ(r.code, 0) << r.err;
    Decision d = ReadDecision(r.out, "labels.json");
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.violations,
              std::vector<std::string>{"high require-labels: required label \"owner\" is missing or empty"});
  }
  {
    testsupport::ProgramOptions stdin_policy = bounded;
    stdin_policy.stdin_data = policy;
    // /dev/stdin has no extension to tell the kind of policy, so --type names it; pipe.json above
    // is read without the flag.
    auto r = testsupport::RunProgram("zeltra-policy", {"validate", "/dev/stdin", "--type", "builtin"}, stdin_policy);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "valid\n");
  }
}

// A directory or a device named as a policy or an input is refused at once,
// unopened: /dev/zero would never end. The time limit only keeps a
// regression from hanging the suite.
TEST(PolicyE2E, DirectoriesAndDevicesAreRefused) {
  testsupport::TempDir dir;
  // A policy that is itself valid, so in the cases using it the refusal can come only from the
  // input.
  std::string policy = dir.WriteFile("p.cel", "true");
  const std::string refused = ": not a regular file or pipe";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"eval", "/dev/zero", "--type", "cel"}, "read /dev/zero: open /dev/zero" + refused},
      {{"validate", dir.path(), "--type", "cel"}, "read " + dir.path() + ": open " + dir.path() + refused},
      {{"eval", policy, "--input", "/dev/zero"}, "read --input /dev/zero: open /dev/zero" + refused},
      {{"eval", policy, "--input", "/dev/null"}, "read --input /dev/null: open /dev/null" + refused},
  };
  for (const Case& c : cases) {
    auto r = testsupport::RunProgram("zeltra-policy", c.args, {.time_limit = std::chrono::seconds(60)});
    // A run stopped by the time limit would end by a signal, which tells a program stuck reading
    // from one that failed with the wrong message.
    EXPECT_EQ(r.signal, 0) << c.args[0] << ": still reading";
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    // Only the end is compared, since other text comes before the program's own error line.
    EXPECT_TRUE(r.err.ends_with("\nerror: " + c.error + "\n")) << r.err;
  }
}

// While eval waits for the writer of its input pipe, an interrupt or a
// termination ends it at once, with that signal.
TEST(PolicyE2E, SignalsEndAWaitOnAnInputPipe) {
  testsupport::TempDir dir;
  std::string policy = dir.WriteFile("p.cel", "true");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Each signal gets its own FIFO, as mkfifo fails on a path that already exists.
    std::string fifo = dir.Join("input-" + std::to_string(sig));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = testsupport::SignalWhileWaitingOnFifo("zeltra-policy", {"eval", policy, "--input", fifo}, fifo, sig);
    // Checked apart from the status, so that a program which ended before it reached the pipe does
    // not count as interrupted.
    EXPECT_TRUE(r.waited) << "never waited on the FIFO; status " << r.status << ": " << r.output;
    // The shell's convention for death by signal: SIGINT is 2 and gives 130, SIGTERM is 15 and
    // gives 143.
    EXPECT_EQ(r.status, 128 + sig) << r.output;
  }
}

TEST(PolicyE2E, VersionText) {
  auto r = testsupport::RunProgram("zeltra-policy", {"--version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("zeltra-policy ", 0), 0u) << r.out;
  // The values depend on the build, so only the labels are matched; the leading newline pins each
  // to the start of a line.
  EXPECT_NE(r.out.find("\ncommit: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nbuilt:  "), std::string::npos) << r.out;
}

TEST(PolicyE2E, RemoteListThroughZeltractl) {
  auto s = testcontrolplane::Server::Start();
  // Must come before the move below, which takes the server out of a result that has to hold one.
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto cp = std::move(*s);
  v1::ListPoliciesResponse resp;
  v1::Policy* p = resp.add_policies();
  p->set_id("no-root");
  p->set_name("No root");
  p->set_type("opa");
  p->set_category("security");
  p->set_severity("high");
  p->set_enforcement_mode("audit");
  p->set_enabled(true);
  resp.set_total_count(1);
  // The answer has to be in place before the program runs, since the list command asks for it
  // straight away.
  cp->Respond("PolicyService/ListPolicies", resp);

  auto r = testsupport::RunProgram("zeltractl", {"policy", "list", "--server", cp->address()},
                                   {.env = {"ZELTRA_API_KEY=k"}});
  EXPECT_EQ(r.code, 0) << r.err;
  // Each column is as wide as its longest cell plus two spaces: "no-root" has 7 characters, so ID
  // is padded to 9.
  EXPECT_EQ(r.out,
            "ID       NAME     TYPE  CATEGORY  SEVERITY  MODE   ENABLED\n"
            "no-root  No root  opa   security  high      audit  true\n"
            "total: 1  next: \"\"\n");
  auto calls = cp->Calls("PolicyService/ListPolicies");
  // An assertion and not an expectation, because calls[0] below needs an entry; it also shows that
  // one page took one request.
  ASSERT_EQ(calls.size(), 1u);
  // The key given through the environment arrives as a bearer token.
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
}

}  // namespace
}  // namespace zeltra
