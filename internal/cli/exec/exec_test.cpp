/*
 * Runs the exec command line against a fake control plane and checks the printed text, the error
 * message and the requests the server received. A test sets replies with cp->Respond or
 * cp->Handle, calls Run with arguments, and compares the RunResult and the recorded calls with
 * what it expects. A reply serves repeated calls until it is replaced, and calls add up over
 * several runs within a test, so tests that loop over cases and read the first request call
 * cp->Reset in between.
 */
#include "internal/cli/exec/exec.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/cli/cpclient/testing.h"
#include "pkg/timeutil/timeutil.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::exec {
namespace {

using StrMap = std::map<std::string, std::string>;

namespace v1 = zeltrane::core::v1;
using cpclient::testing::RunResult;
using testcontrolplane::Reply;
using Resp = v1::BatchExecuteCommandResponse;

// The key for both setting replies and looking up calls: service and method, without the proto
// package.
constexpr char kBatch[] = "ControlPlaneService/BatchExecuteCommand";

// This and the next three helpers each build a stream message with one event set. The events share
// a oneof, so setting a second one on the same message would clear the first.
Resp BatchID(const std::string& id) {
  Resp r;
  r.set_batch_job_id(id);
  return r;
}
// sec is the event's time in whole seconds. The DURATION column comes from the gap between an
// agent's start and complete events.
Resp Life(const std::string& agent, v1::BatchAgentLifecycleKind kind, int64_t sec) {
  Resp r;
  r.mutable_lifecycle()->set_agent_id(agent);
  r.mutable_lifecycle()->set_kind(kind);
  r.mutable_lifecycle()->mutable_at()->set_seconds(sec);
  return r;
}
Resp Terminal(v1::BatchJobStatus st) {
  Resp r;
  r.mutable_terminal()->set_status(st);
  return r;
}
Resp Preview(std::vector<std::string> ids) {
  Resp r;
  for (auto& id : ids) r.mutable_preview()->add_agent_ids(id);
  return r;
}

// NewProgram passes no dial, so these tests also go through the default gRPC dial.
class ExecTest : public cpclient::testing::ProgramTest {
 protected:
  ExecTest() : ProgramTest(cpclient::testing::ServerAt::AfterCommand) {}
  std::unique_ptr<command::Command> NewProgram() override { return NewCommand(); }
  // A whole successful batch with one agent. Its times, 100 and 102, are what make the 2s in the
  // expected table.
  Reply Completed() {
    return Reply()
        .Send(BatchID("b-1"))
        .Send(Life("web-1", v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_START, 100))
        .Send(Life("web-1", v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_COMPLETE, 102))
        .Send(Terminal(v1::BATCH_JOB_STATUS_COMPLETED));
  }
  // Holds the script files. gtest builds a new fixture for each test, so files do not carry over
  // from one to the next.
  testsupport::TempDir dir;
};

TEST_F(ExecTest, RunStreamsAndSendsTheRequest) {
  cp->Respond(kBatch, Completed());
  // Uses values that differ from the defaults, so a field that was not copied into the request
  // would show. The "--" ends flag parsing; without it -p would be read as a flag of run and not
  // as an argument of uptime.
  RunResult r = Run({"run", "--target", "env:prod AND role:web", "--api-key", "k", "--env", "A=1,B= x=y ",
                     "--env", " C =", "--command-timeout", "1.9s", "--concurrency", "0", "--working-dir", "/srv",
                     "--user", "deploy", "--continue-on-failure", "--job-id", "ignored", "--", "uptime", "-p"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The spaces after 2s are padding: the DURATION column is 8 wide, so 6 spaces fill it and 2 more
  // separate it from the empty ERROR cell.
  EXPECT_EQ(r.out,
            "batch: b-1\n"
            "AGENT  STATUS     DURATION  ERROR\n"
            "web-1  completed  2s        \n"
            "\n"
            "batch status: completed\n");
  auto calls = cp->Calls(kBatch);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  auto req = calls[0].Request<v1::BatchExecuteCommandRequest>();
  EXPECT_EQ(StrMap(req.target().labels().begin(), req.target().labels().end()),
            (StrMap{{"env", "prod"}, {"role", "web"}}));
  EXPECT_EQ(req.command(), "uptime");
  ASSERT_EQ(req.args_size(), 1);
  EXPECT_EQ(req.args(0), "-p");
  // Three entries come from two --env flags. The keys lose their spaces, " C " becoming C, while
  // the value of B keeps its own spaces and its second '='.
  EXPECT_EQ(StrMap(req.env().begin(), req.env().end()),
            (StrMap{{"A", "1"}, {"B", " x=y "}, {"C", ""}}));
  // 1.9s is cut to whole seconds, not rounded up to 2.
  EXPECT_EQ(req.timeout_seconds(), 1);
  // The flag defaults to 10, so a 0 here shows that an explicit zero reaches the server.
  EXPECT_EQ(req.concurrency(), 0);
  EXPECT_EQ(req.working_dir(), "/srv");
  EXPECT_EQ(req.user(), "deploy");
  EXPECT_TRUE(req.continue_on_failure());
  EXPECT_FALSE(req.dry_run());
}

TEST_F(ExecTest, ShellWrappingQuotesForPosixShells) {
  cp->Respond(kBatch, Completed());
  // The same four words, the last one empty, go through each shell name. The POSIX shells get them
  // quoted, with '' standing for the empty word. In the cmd and powershell cases the trailing
  // space is what remains of it. "Bash" and "zsh" match no name WrapShell knows, so the words
  // arrive separate and unchanged.
  struct Case {
    std::string shell;
    std::string cmd;
    std::vector<std::string> args;
  } cases[] = {
      {"sh", "sh", {"-c", "rm 'my file' 'it'\\''s' ''"}},
      {"bash", "bash", {"-c", "rm 'my file' 'it'\\''s' ''"}},
      {"cmd", "cmd", {"/c", "rm my file it's "}},
      {"pwsh", "powershell", {"-NoProfile", "-Command", "rm my file it's "}},
      {"powershell", "powershell", {"-NoProfile", "-Command", "rm my file it's "}},
      {"Bash", "rm", {"my file", "it's", ""}},
      {"zsh", "rm", {"my file", "it's", ""}},
  };
  for (const auto& c : cases) {
    // Drops the calls of the previous round, so that at(0) below is the request of this one.
    cp->Reset();
    cp->Respond(kBatch, Completed());
    RunResult r = Run({"run", "--target", "id:a", "--shell", c.shell, "--", "rm", "my file", "it's", ""});
    ASSERT_FALSE(r.err) << r.err.Message();
    auto req = cp->Requests<v1::BatchExecuteCommandRequest>(kBatch).at(0);
    EXPECT_EQ(req.command(), c.cmd) << c.shell;
    EXPECT_EQ(std::vector<std::string>(req.args().begin(), req.args().end()), c.args) << c.shell;
  }
}

TEST_F(ExecTest, UnsuccessfulBatchesExitNonZeroAfterTheReport) {
  struct Case {
    v1::BatchJobStatus status;
    std::string err;
  } cases[] = {
      {v1::BATCH_JOB_STATUS_FAILED, "exec: batch b-1 ended failed"},
      {v1::BATCH_JOB_STATUS_PARTIAL, "exec: batch b-1 ended partial"},
      {v1::BATCH_JOB_STATUS_CANCELLED, "exec: batch b-1 ended cancelled"},
      {v1::BATCH_JOB_STATUS_COMPLETED, ""},
  };
  for (const auto& c : cases) {
    cp->Reset();
    cp->Respond(kBatch, Reply().Send(BatchID("b-1")).Send(Terminal(c.status)));
    RunResult r = Run({"run", "--target", "id:a", "-o", "json", "uptime"});
    // The completed case expects an empty message, which is what a result without an error gives.
    EXPECT_EQ(r.err.Message(), c.err);
    // Checked for the failing statuses too: the report has to be printed before the error is
    // returned.
    EXPECT_NE(r.out.find("\"batch_id\": \"b-1\""), std::string::npos) << r.out;
  }
}

// A batch ID and a start event arrive before the failure, yet nothing is printed, because the
// table is written after the stream has ended well. The "stream recv" wording shows that the error
// came after the first message; on the first receive it would name BatchExecuteCommand.
TEST_F(ExecTest, StreamErrorMidwayPrintsNothing) {
  cp->Respond(kBatch, Reply()
                          .Send(BatchID("b-1"))
                          .Send(Life("web-1", v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_START, 100))
                          .EndWith(apiv1::Code::kUnavailable, "agent link lost"));
  RunResult r = Run({"run", "--target", "id:a", "uptime"});
  EXPECT_EQ(r.err.Message(), "exec: stream recv: rpc error: code = Unavailable desc = agent link lost");
  EXPECT_EQ(r.out, "");
}

// The refusal surfaces on the first receive, inside Receiver, before run and async part ways. Both
// therefore give the same message, with no "async recv" in it.
TEST_F(ExecTest, RefusedCallIsTheCallsError) {
  cp->Respond(kBatch, Reply::Error(apiv1::Code::kPermissionDenied, "role readonly"));
  for (const char* cmd : {"run", "async"}) {
    RunResult r = Run({cmd, "--target", "id:a", "uptime"});
    EXPECT_EQ(r.err.Message(), "exec: BatchExecuteCommand: rpc error: code = PermissionDenied desc = role readonly");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ExecTest, InterruptDuringStream) {
  // The stream never ends by itself, so the cancel is what brings Run back.
  cp->Respond(kBatch, Reply().Send(BatchID("b-1")).HoldOpen());
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // Run blocks, so the cancel has to come from another thread. It waits until the server has seen
  // the call, which keeps the interrupt from falling before the request. cancel is copied by name
  // because lambdas cannot capture a structured binding directly before C++20.
  std::thread interrupter([&, cancel = cancel] {
    cp->WaitForCalls(kBatch, 1, std::chrono::seconds(30));
    cancel();
  });
  RunResult r = Run({"run", "--target", "id:a", "uptime"}, ctx);
  // Joined ahead of the checks, since destroying a std::thread that is still joinable terminates
  // the program.
  interrupter.join();
  // The cancel may land before or after the first message is read. Receiver tests the context
  // before it blames the call, so the text is the same in both orders.
  EXPECT_EQ(r.err.Message(), "exec: stream recv: rpc error: code = Canceled desc = context canceled");
  EXPECT_EQ(r.out, "");
}

// Each case must fail on the client side, and the last check confirms that the server saw no call.
// Several cases also fix an order or a rule: output formats are case-sensitive, so JSON is
// refused; " A =2" clashes with A once trimmed; the missing script is reported although --target
// is absent too, because the file is read first; and 4294967296, which is 2 to the power 32, is
// refused by the flag parser instead of wrapping to 0.
TEST_F(ExecTest, RefusedBeforeAnyCall) {
  std::string empty = dir.WriteFile("empty.sh", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run", "uptime"}, "exec: --target is required"},
      {{"run", "--target", "  ", "uptime"}, "exec: --target is required"},
      {{"run", "--target", "(a:b)", "uptime"},
       "exec: target expression not yet supported in v0.1 proto (use AND of id / hostname / label clauses): parens"},
      {{"run", "--target", "id:a", "-o", "xml", "uptime"}, "exec: unknown output format \"xml\""},
      {{"async", "--target", "id:a", "-o", "JSON", "uptime"}, "exec: unknown output format \"JSON\""},
      {{"run", "--target", "id:a", "--env", "A", "x"}, "exec: --env \"A\": missing '='"},
      {{"run", "--target", "id:a", "--env", " =v", "x"}, "exec: --env \" =v\": empty key"},
      {{"run", "--target", "id:a", "--env", "A=1", "--env", " A =2", "x"}, "exec: --env \"A\": duplicate key"},
      {{"run", "--target", "id:a", "--command-timeout", "700000h", "x"},
       "exec: --command-timeout 700000h0m0s out of range (at most 2147483647 seconds)"},
      {{"run", "--target", "id:a", "--concurrency", "4294967296", "x"},
       "invalid argument \"4294967296\" for \"--concurrency\" flag: strconv.ParseInt: parsing \"4294967296\": value "
       "out of range"},
      {{"run"}, "requires at least 1 arg(s), only received 0"},
      {{"script", "--target", "id:a", empty}, "exec script: " + empty + " is empty"},
      {{"script", dir.Join("missing.sh")},
       "exec script: read " + dir.Join("missing.sh") + ": open " + dir.Join("missing.sh") +
           ": no such file or directory"},
      {{"list", "-o", "xml"}, "exec: unknown output format \"xml\""},
      {{"status", "-o", "toml", "b"}, "exec: unknown output format \"toml\""},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    // The last argument is printed on failure to show which case it was.
    EXPECT_EQ(r.err.Message(), c.err) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(cp->Calls().empty());
}

TEST_F(ExecTest, AsyncPrintsTheBatchID) {
  // The preview and the empty ID must both be passed over before b-7. As the stream is then held
  // open, the command can return only by stopping at the ID. The output is the bare ID even with
  // -o json.
  cp->Respond(kBatch, Reply().Send(Preview({"x"})).Send(BatchID("")).Send(BatchID("b-7")).HoldOpen());
  RunResult r = Run({"async", "--target", "id:a", "-o", "json", "uptime"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "b-7\n");

  cp->Reset();
  // This stream ends without an ID, which has to be an error and not a success with empty output.
  cp->Respond(kBatch, Reply().Send(Preview({"x"})));
  RunResult eof = Run({"async", "--target", "id:a", "uptime"});
  EXPECT_EQ(eof.err.Message(), "exec: async recv: EOF");
  EXPECT_EQ(eof.out, "");
}

TEST_F(ExecTest, DryRunPrintsThePreviewEvenForAsync) {
  // The batch ID comes first on purpose: async would stop there if the dry run were not handled
  // before it.
  cp->Respond(kBatch, Reply().Send(BatchID("b-1")).Send(Preview({"a", "b"})));
  for (const char* cmd : {"run", "async"}) {
    RunResult r = Run({cmd, "--target", "hostname:web-*", "--dry-run", "uptime"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, "matched 2 agent(s):\n  a\n  b\n");
  }
  // Covers the requests of both runs, as there is no Reset between them.
  for (const auto& req : cp->Requests<v1::BatchExecuteCommandRequest>(kBatch)) {
    EXPECT_TRUE(req.dry_run());
    EXPECT_EQ(req.target().hostname_pattern(), "web-*");
  }
}

TEST_F(ExecTest, ScriptSendsTheFileToBash) {
  // The body has a newline, both kinds of quotes and a redirect, all of which ShellQuote would
  // wrap or change, so the comparison below shows that it is sent untouched.
  std::string script = dir.WriteFile("deploy.sh", "set -e\necho 'done' > \"/tmp/x y\"\n");
  cp->Respond(kBatch, Completed());
  ASSERT_FALSE(Run({"script", "--target", "id:a", script}).err);
  ASSERT_FALSE(Run({"script", "--target", "id:a", "--shell", "sh", script}).err);
  ASSERT_FALSE(Run({"script", "--target", "id:a", "--shell", "fish", script}).err);
  auto reqs = cp->Requests<v1::BatchExecuteCommandRequest>(kBatch);
  ASSERT_EQ(reqs.size(), 3u);
  std::string body = "set -e\necho 'done' > \"/tmp/x y\"\n";
  EXPECT_EQ(reqs[0].command(), "bash");
  EXPECT_EQ(std::vector<std::string>(reqs[0].args().begin(), reqs[0].args().end()),
            (std::vector<std::string>{"-c", body}));
  EXPECT_EQ(reqs[1].command(), "sh");
  // fish is not a name WrapShell knows, so the body itself arrives as the command, without
  // arguments.
  EXPECT_EQ(reqs[2].command(), body);
  EXPECT_EQ(reqs[2].args_size(), 0);
}

TEST_F(ExecTest, StatusListCancel) {
  v1::GetBatchJobResponse job;
  job.mutable_batch()->set_id("b-1");
  job.mutable_batch()->set_status(v1::BATCH_JOB_STATUS_RUNNING);
  job.mutable_batch()->set_command("uptime");
  cp->Respond("ControlPlaneService/GetBatchJob", job);
  RunResult st = Run({"status", "b-1"});
  ASSERT_FALSE(st.err) << st.err.Message();
  EXPECT_EQ(st.out, "batch: b-1\nstatus: running\ncommand: uptime\nagents: 0 total, 0 completed, 0 successful, "
                    "0 failed\ncreated_at: \n");
  // The reply has no batch set, which the command passes to the renderer as null.
  cp->Handle("ControlPlaneService/GetBatchJob",
             [](const testcontrolplane::Call&) { return Reply().Send(v1::GetBatchJobResponse()); });
  EXPECT_EQ(Run({"status", "b-2"}).err.Message(), "exec: no batch");

  cp->Respond("ControlPlaneService/ListBatchJobs", v1::ListBatchJobsResponse());
  timeutil::Time before = timeutil::Time::Now();
  RunResult l = Run({"list", "--status", " Partial", "--since", "24h", "--limit", "5", "--offset", "10"});
  ASSERT_FALSE(l.err) << l.err.Message();
  EXPECT_EQ(l.out, "ID  STATUS  TOTAL  SUCCEEDED  FAILED  CREATED\n");
  // A negative age is accepted but sends no lower bound, as the check on reqs[1] below shows.
  ASSERT_FALSE(Run({"list", "--since", "-1h"}).err);
  auto reqs = cp->Requests<v1::ListBatchJobsRequest>("ControlPlaneService/ListBatchJobs");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status(), v1::BATCH_JOB_STATUS_PARTIAL);
  EXPECT_EQ(reqs[0].limit(), 5);
  EXPECT_EQ(reqs[0].offset(), 10);
  ASSERT_TRUE(reqs[0].has_since());
  // The command reads the clock a little later than before was taken, so its bound can be slightly
  // later than before minus 86,400 seconds; the extra second allows for that.
  EXPECT_LE(reqs[0].since().seconds(), before.Unix() - 24 * 3600 + 1);
  EXPECT_FALSE(reqs[0].has_until());
  EXPECT_FALSE(reqs[1].has_since());
  EXPECT_EQ(reqs[1].limit(), 50);
  EXPECT_EQ(Run({"list", "--status", "done"}).err.Message(), "exec list: unknown --status \"done\"");
  // Still the two earlier calls: the unknown status was refused before a request went out.
  EXPECT_EQ(cp->Calls("ControlPlaneService/ListBatchJobs").size(), 2u);

  cp->Respond("ControlPlaneService/CancelBatchJob", v1::CancelBatchJobResponse());
  // The json format is accepted, but the answer stays one plain line.
  RunResult c = Run({"cancel", "-o", "json", "b-1"});
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.out, "cancelled: b-1\n");
  cp->Handle("ControlPlaneService/CancelBatchJob",
             [](const testcontrolplane::Call&) { return Reply::Error(apiv1::Code::kNotFound, "no batch"); });
  EXPECT_EQ(Run({"cancel", "b-9"}).err.Message(), "exec cancel: rpc error: code = NotFound desc = no batch");
}

TEST_F(ExecTest, Output) {
  v1::ListBatchAgentResultsResponse two;
  // The pointer belongs to two and is read again further down for the single-agent reply. It stays
  // valid when b is added, because a repeated message field keeps its elements behind pointers.
  auto* a = two.add_results();
  a->set_agent_id("a");
  a->set_stdout("out-a");
  a->set_stderr("err-a\n");
  auto* b = two.add_results();
  b->set_agent_id("b");
  b->set_exit_code(1);
  cp->Respond("ControlPlaneService/ListBatchAgentResults", two);
  RunResult all = Run({"output", "b-1", "--all"});
  ASSERT_FALSE(all.err) << all.err.Message();
  // One newline follows each stream's text whether or not the text ends in one. So out-a closes
  // its line, err-a with its own newline leaves a blank line, and the empty streams of b leave
  // just an empty line.
  EXPECT_EQ(all.out,
            "=== agent a stdout (exit 0) ===\nout-a\n=== agent a stderr (exit 0) ===\nerr-a\n\n"
            "=== agent b stdout (exit 1) ===\n\n=== agent b stderr (exit 1) ===\n\n");
  EXPECT_EQ(Run({"output", "b-1", "--raw"}).err.Message(),
            "exec output: --raw requires a single agent (got 2); pass --agent <id>");
  EXPECT_EQ(Run({"output", "b-1", "--raw", "--all"}).err.Message(),
            "exec output: --raw is incompatible with both streams (use --stderr or omit --all)");
  // The calls are those of --all and of --raw, whose agent count is known only from the reply.
  // --raw with --all was refused before making one.
  EXPECT_EQ(cp->Calls("ControlPlaneService/ListBatchAgentResults").size(), 2u);

  v1::GetBatchAgentResultResponse one;
  *one.mutable_result() = *a;
  cp->Respond("ControlPlaneService/GetBatchAgentResult", one);
  RunResult raw = Run({"output", "b-1", "--agent", "a", "--raw", "--stderr"});
  ASSERT_FALSE(raw.err);
  // Raw output adds no heading and no newline; the one here is part of the stored stderr.
  EXPECT_EQ(raw.out, "err-a\n");
  auto req = cp->Requests<v1::GetBatchAgentResultRequest>("ControlPlaneService/GetBatchAgentResult").at(0);
  EXPECT_EQ(req.batch_job_id(), "b-1");
  EXPECT_EQ(req.agent_id(), "a");
}

}  // namespace
}  // namespace zeltra::cli::exec
