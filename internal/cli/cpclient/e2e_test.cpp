// zeltractl's agent, exec and state commands end to end: the program runs as
// a child process against an in-process control plane on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/controlplane/fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "zeltrane/core/v1/controlplane.pb.h"
#include "zeltrane/core/v1/state.pb.h"

namespace zeltra {
namespace {

namespace v1 = zeltrane::core::v1;
using testcontrolplane::Reply;

using Outcome = testsupport::ProgramResult;

// zeltractl run from the source tree, where the examples are.
Outcome Zeltractl(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return testsupport::RunProgram("zeltractl", std::move(args), {.env = std::move(env), .dir = ZELTRA_SOURCE_DIR});
}

// cp, inherited from ServerTest, is the in-process server: it plays the replies set with Respond
// and records the calls it gets. A reply has to be set before the program starts, because the call
// arrives while it runs. dir holds the log of a child started by hand.
class ControlPlaneE2E : public testcontrolplane::ServerTest {
 protected:
  testsupport::TempDir dir;
};

TEST_F(ControlPlaneE2E, AgentList) {
  v1::ListAgentsResponse resp;
  auto* a = resp.add_agents();
  a->set_id("agent-1");
  a->set_status(v1::AGENT_STATUS_STALE);
  a->set_hostname("db-01");
  a->set_os("linux");
  cp->Respond("ControlPlaneService/ListAgents", resp);
  // The key is given through the environment here, so the header check below covers the path
  // without --api-key; StateApplyOfTheExample covers the flag.
  Outcome r = Zeltractl({"agent", "list", "--server", cp->address()}, {"ZELTRA_API_KEY=k"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The status enum is printed as a short lower-case word. The heartbeat and the labels were never
  // set in the reply, and both show as a hyphen.
  EXPECT_EQ(r.out,
            "ID       STATUS  HOSTNAME  OS     LAST-HEARTBEAT  LABELS\n"
            "agent-1  stale   db-01     linux  -               -\n");
  EXPECT_EQ(r.err, "");
  auto calls = cp->Calls("ControlPlaneService/ListAgents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");

  Outcome bad = Zeltractl({"agent", "list", "-o", "yaml", "--server", cp->address()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: agent: invalid --output \"yaml\" (want \"table\" or \"json\")\n");
  // Still the one call of the first run: the bad format is refused before a request is sent.
  EXPECT_EQ(cp->Calls("ControlPlaneService/ListAgents").size(), 1u);
}

TEST_F(ControlPlaneE2E, ExecRun) {
  // Builds one lifecycle event. The times matter: the DURATION column is the span between an
  // agent's start and its completion.
  auto life = [](const char* agent, v1::BatchAgentLifecycleKind kind, int64_t sec, int32_t nanos) {
    v1::BatchExecuteCommandResponse r;
    r.mutable_lifecycle()->set_agent_id(agent);
    r.mutable_lifecycle()->set_kind(kind);
    r.mutable_lifecycle()->mutable_at()->set_seconds(sec);
    r.mutable_lifecycle()->mutable_at()->set_nanos(nanos);
    return r;
  };
  v1::BatchExecuteCommandResponse id, out, term;
  id.set_batch_job_id("batch-42");
  out.mutable_output()->set_agent_id("web-1");
  out.mutable_output()->mutable_output()->set_stdout(" 10:00 up 3 days\n");
  term.mutable_terminal()->set_status(v1::BATCH_JOB_STATUS_COMPLETED);
  // The start is at 1000 s and the completion at 1000.25 s, which gives the 250ms in the table.
  // The agent's own output is sent between them but is not part of the expected summary.
  cp->Respond("ControlPlaneService/BatchExecuteCommand",
              Reply()
                  .Send(id)
                  .Send(life("web-1", v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_START, 1000, 0))
                  .Send(out)
                  .Send(life("web-1", v1::BATCH_AGENT_LIFECYCLE_KIND_AGENT_COMPLETE, 1000, 250000000))
                  .Send(term));
  Outcome r = Zeltractl({"exec", "run", "--server", cp->address(), "--target", "env:prod AND role:web", "--",
                         "uptime"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The trailing blanks are padding: DURATION is 8 wide plus a gap of two, so 250ms is followed by
  // five blanks and an empty ERROR cell.
  EXPECT_EQ(r.out,
            "batch: batch-42\n"
            "AGENT  STATUS     DURATION  ERROR\n"
            "web-1  completed  250ms     \n"
            "\n"
            "batch status: completed\n");
  auto req = cp->Requests<v1::BatchExecuteCommandRequest>("ControlPlaneService/BatchExecuteCommand").at(0);
  EXPECT_EQ(req.command(), "uptime");
  // The one --target text is split at AND into two labels.
  EXPECT_EQ(req.target().labels().at("env"), "prod");
  EXPECT_EQ(req.target().labels().at("role"), "web");
  // No flag set these two, so 300 and 10 are the command's defaults.
  EXPECT_EQ(req.timeout_seconds(), 300);
  EXPECT_EQ(req.concurrency(), 10);
  // With no key given, the header is absent altogether, not an empty bearer.
  EXPECT_FALSE(cp->Calls("ControlPlaneService/BatchExecuteCommand")[0].HasHeader("authorization"));
}

TEST_F(ControlPlaneE2E, StateApplyOfTheExample) {
  v1::ApplyStateResponse id, decl, term;
  id.set_run_id("run-7");
  decl.mutable_decl_result()->set_decl_id("package:nginx");
  decl.mutable_decl_result()->set_outcome(v1::STATE_RUN_OUTCOME_CHANGED);
  decl.mutable_decl_result()->set_apply_diff("installed");
  term.mutable_terminal()->set_run_id("run-7");
  term.mutable_terminal()->set_status(v1::STATE_RUN_STATUS_COMPLETED);
  // The closing line takes its counts from these aggregates, not from the results seen: one
  // declaration is sent, yet 5 are reported. failed and skipped stay unset and print as 0.
  term.mutable_terminal()->mutable_aggregates()->set_total(5);
  term.mutable_terminal()->mutable_aggregates()->set_changed(1);
  term.mutable_terminal()->mutable_aggregates()->set_unchanged(4);
  cp->Respond("StateService/ApplyState", Reply().Send(id).Send(decl).Send(term));
  Outcome r = Zeltractl({"state", "apply", "examples/state/web.yaml", "--server", cp->address(), "--api-key", "s3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "run-id: run-7\n"
            "[change] package:nginx                    applied (installed)\n"
            "done: status=completed changed=1 unchanged=4 failed=0 skipped=0 (5 declarations)\n");
  auto calls = cp->Calls("StateService/ApplyState");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer s3");
  auto req = calls[0].Request<v1::ApplyStateRequest>();
  std::ifstream in(std::string(ZELTRA_SOURCE_DIR) + "/examples/state/web.yaml");
  std::stringstream content;
  content << in.rdbuf();
  // The file goes out unchanged, byte for byte, so the server gets the YAML and not a parsed form
  // of it.
  EXPECT_EQ(req.yaml_content(), content.str());
  // Only the base name is sent, without the directories given on the command line.
  EXPECT_EQ(req.source(), "web.yaml");

  // A server that ends the stream without saying how the run ended.
  cp->Reset();
  cp->Respond("StateService/ApplyState", Reply().Send(id));
  Outcome cut = Zeltractl({"state", "apply", "examples/state/web.yaml", "--server", cp->address()});
  // An orderly end of the stream is not success by itself: without a terminal event the program
  // exits with 1, though the run id that had arrived is still printed.
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(cut.out, "run-id: run-7\n");
  EXPECT_EQ(cut.err, "error: apply: stream ended without a terminal event\n");
}

TEST_F(ControlPlaneE2E, InterruptDuringExecStream) {
  v1::BatchExecuteCommandResponse id;
  id.set_batch_job_id("batch-1");
  // HoldOpen keeps the stream from ending after the id, so the client is still waiting for a
  // message when the signal comes.
  cp->Respond("ControlPlaneService/BatchExecuteCommand", Reply().Send(id).HoldOpen());
  testsupport::ChildProcess zeltractl;
  std::string error;
  ASSERT_TRUE(zeltractl.Start({testsupport::ProgramPath("zeltractl"), "exec", "run", "--server", cp->address(),
                               "--target", "id:a", "uptime"},
                              {.env = testsupport::ProgramEnv(), .log_path = dir.Join("log")}, &error))
      << error;
  // The signal must wait until the call has reached the server; sent earlier, it could end the
  // program before the stream exists, and the error would differ.
  bool called = cp->WaitForCalls("ControlPlaneService/BatchExecuteCommand", 1, std::chrono::seconds(60));
  // SIGINT, and SIGKILL (status 137) only when it has not ended within the
  // grace.
  int status = zeltractl.Stop(SIGINT, std::chrono::seconds(30));
  // Checked only after Stop, because a failed ASSERT leaves the test at once and the child should
  // have been stopped by then.
  ASSERT_TRUE(called);
  // Exit code 1 shows that the command returned an error of its own after the interrupt, instead
  // of being ended by the signal.
  EXPECT_EQ(status, 1);
  // Standard output and error together: nothing but the error line.
  EXPECT_EQ(dir.ReadFile("log"), "error: exec: stream recv: rpc error: code = Canceled desc = context canceled\n");
}

}  // namespace
}  // namespace zeltra
