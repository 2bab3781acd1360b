/*
 * Runs the remote `state` commands in-process against a fake control plane and compares printed
 * text, returned errors and received requests with exact expectations. Small builders make the
 * response messages; a test scripts them as replies on `cp`, runs a command line through the
 * fixture, then reads back what the fake recorded. Streaming replies play out in the order they
 * were sent, so the expected output follows the same order. The fake keeps its replies and
 * recorded calls until Reset, which is why tests with several rounds reset between them. The last
 * tests call the formatting helpers directly and replace the dial.
 */
#include "internal/cli/state/remote.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/cli/cpclient/testing.h"
#include "pkg/api/v1/call.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::state {
namespace {

namespace v1 = zeltrane::core::v1;
using cpclient::testing::RunResult;
using cpclient::testing::TS;
using testcontrolplane::Reply;
using StrMap = std::map<std::string, std::string>;

// The fake knows a method by its short service/method form, without the protobuf package. The same
// string sets the reply and looks up the recorded calls, so the two cannot drift apart.
constexpr char kApply[] = "StateService/ApplyState";

// The event that opens a run's stream: it carries the run id and neither a declaration nor a
// terminal.
v1::ApplyStateResponse RunID(const std::string& id) {
  v1::ApplyStateResponse r;
  r.set_run_id(id);
  return r;
}
// The module is the id up to its first colon, so "file:/etc/nginx" gives "file"; an id without a
// colon would be its own module. apply_changed follows from a non-empty apply_diff, not from the
// outcome. The fixed 1500 ms turns up as duration_ms in the JSON expectations.
v1::StateDeclarationResult Decl(const std::string& id, v1::StateRunOutcome o, const std::string& apply_diff,
                                const std::string& check_diff, const std::string& err) {
  v1::StateDeclarationResult d;
  d.set_decl_id(id);
  d.set_module(id.substr(0, id.find(':')));
  d.set_outcome(o);
  d.set_apply_diff(apply_diff);
  d.set_apply_changed(!apply_diff.empty());
  d.set_check_diff(check_diff);
  d.set_error_message(err);
  d.set_duration_ms(1500);
  return d;
}
v1::ApplyStateResponse DeclEvent(const v1::StateDeclarationResult& d) {
  v1::ApplyStateResponse r;
  *r.mutable_decl_result() = d;
  return r;
}
// With with_counts false the aggregates submessage stays unset, which differs from counts of zero:
// the JSON output then has no aggregates at all.
v1::ApplyStateResponse Terminal(const std::string& run, v1::StateRunStatus st, bool with_counts = true,
                                const std::string& err = "") {
  v1::ApplyStateResponse r;
  auto* t = r.mutable_terminal();
  t->set_run_id(run);
  t->set_status(st);
  if (with_counts) {
    auto* a = t->mutable_aggregates();
    a->set_total(3);
    a->set_changed(1);
    a->set_unchanged(1);
    a->set_failed(1);
  }
  t->set_error_message(err);
  return r;
}

// Shared setup for the command tests: a declaration file on disk and a scripted successful or
// failed apply. The fixture's Run builds its command through NewProgram, so a test that needs its
// own context or dial calls the free Run with NewCommand instead.
class StateRemoteTest : public cpclient::testing::ProgramTest {
 protected:
  StateRemoteTest() : ProgramTest(cpclient::testing::ServerAt::AfterCommand) {}
  void SetUp() override {
    ProgramTest::SetUp();
    // The file sits in a subdirectory on purpose: the requests are expected to carry the source
    // "web.yaml", which proves that the default source is the base name and not the path.
    file = dir.WriteFile("states/web.yaml", "package:\n  nginx:\n    state: installed\n");
  }
  // Passing no dial keeps the default plaintext gRPC channel in play, so the tests cover the real
  // client side as well as the commands.
  std::unique_ptr<command::Command> NewProgram() override { return NewCommand(); }
  // A full stream: run id, three declarations with different outcomes, then the terminal. The
  // status changes the terminal alone, and the error text is filled in just for FAILED. The long
  // file id is there to overrun the padded id column of the text output.
  Reply Applied(v1::StateRunStatus st = v1::STATE_RUN_STATUS_COMPLETED) {
    return Reply()
        .Send(RunID("r-1"))
        .Send(DeclEvent(Decl("package:nginx", v1::STATE_RUN_OUTCOME_CHANGED, "installed 1.24", "", "")))
        .Send(DeclEvent(Decl("service:nginx", v1::STATE_RUN_OUTCOME_UNCHANGED, "", "", "")))
        .Send(DeclEvent(Decl("file:/etc/nginx/conf.d/a-very-long-file-name.conf", v1::STATE_RUN_OUTCOME_FAILED, "",
                             "mode 0600 != 0644", "permission denied")))
        .Send(Terminal("r-1", st, true, st == v1::STATE_RUN_STATUS_FAILED ? "1 declaration failed" : ""));
  }
  testsupport::TempDir dir;
  // Full path of the declaration file, set in SetUp and passed as the commands' file argument.
  std::string file;
};

TEST_F(StateRemoteTest, ApplyStreamsTextAndSendsTheFile) {
  cp->Respond(kApply, Applied());
  // One --variable holds two pairs: the comma splits them and the first "=" ends the key, so
  // "port=80,x=a=b" becomes port → "80" and x → "a=b".
  RunResult r = Run({"apply", file, "--api-key", "k", "--variable", "port=80,x=a=b", "--fact", "os=debian",
                     "--agent", "agent-1", "--cluster", "c1"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // An id longer than its column is printed whole and pushes the detail to the right instead of
  // being cut. The failed row shows the check diff, although the declaration also has the error
  // message "permission denied".
  EXPECT_EQ(r.out,
            "run-id: r-1\n"
            "[change] package:nginx                    applied (installed 1.24)\n"
            "[ok    ] service:nginx                    \n"
            "[FAIL  ] file:/etc/nginx/conf.d/a-very-long-file-name.conf mode 0600 != 0644\n"
            "done: status=completed changed=1 unchanged=1 failed=1 skipped=0 (3 declarations)\n");
  auto calls = cp->Calls(kApply);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  auto req = calls[0].Request<v1::ApplyStateRequest>();
  EXPECT_EQ(req.yaml_content(), "package:\n  nginx:\n    state: installed\n");
  EXPECT_EQ(req.source(), "web.yaml");
  EXPECT_EQ(StrMap(req.variable_overrides().begin(), req.variable_overrides().end()),
            (StrMap{{"port", "80"}, {"x", "a=b"}}));
  EXPECT_EQ(StrMap(req.facts().begin(), req.facts().end()), (StrMap{{"os", "debian"}}));
  EXPECT_EQ(req.agent_id(), "agent-1");
  EXPECT_EQ(req.cluster_id(), "c1");
  EXPECT_FALSE(req.dry_run());
  // With no target flag given the field must be absent, not present and empty.
  EXPECT_FALSE(req.has_target());
}

TEST_F(StateRemoteTest, ApplyJSONOneLinePerEvent) {
  cp->Respond(kApply, Reply()
                          .Send(RunID("r-1"))
                          .Send(DeclEvent(Decl("cmd:a<b>&c", v1::STATE_RUN_OUTCOME_UNCHANGED, "", "", "")))
                          .Send(Terminal("r-1", static_cast<v1::StateRunStatus>(2), false)));
  RunResult r = Run({"apply", file, "-o", "json", "--dry-run", "--source", "nightly"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "{\"run_id\":\"r-1\"}\n"
            "{\"decl_id\":\"cmd:a<b>&c\",\"module\":\"cmd\",\"outcome\":1,\"duration_ms\":1500}\n"
            "{\"run_id\":\"r-1\",\"status\":2}\n");
  auto req = cp->Requests<v1::ApplyStateRequest>(kApply).at(0);
  EXPECT_TRUE(req.dry_run());
  EXPECT_EQ(req.source(), "nightly");
  // Without --api-key the header is missing altogether, rather than sent with an empty bearer
  // value.
  EXPECT_FALSE(cp->Calls(kApply)[0].HasHeader("authorization"));
}

// The prefix tells where a call broke: a refusal before the first event reads "apply: rpc error",
// while an error after an event has arrived reads "apply: stream recv: rpc error". A stream that
// ends normally but brings no terminal is an error too, since the result of the run is then
// unknown.
TEST_F(StateRemoteTest, ApplyOutcomes) {
  struct Case {
    Reply reply;
    std::string err;
  } cases[] = {
      {Applied(v1::STATE_RUN_STATUS_FAILED), "apply: run r-1 failed"},
      {Applied(v1::STATE_RUN_STATUS_CANCELLED), "apply: run r-1 cancelled"},
      {Reply().Send(RunID("r-1")), "apply: stream ended without a terminal event"},
      {Reply().Send(RunID("r-1")).EndWith(apiv1::Code::kInternal, "runner crashed"),
       "apply: stream recv: rpc error: code = Internal desc = runner crashed"},
      {Reply::Error(apiv1::Code::kInvalidArgument, "bad yaml"),
       "apply: rpc error: code = InvalidArgument desc = bad yaml"},
      {Applied(v1::STATE_RUN_STATUS_COMPLETED), ""},
  };
  for (auto& c : cases) {
    // Drops the previous case's reply and recorded calls, so that a case sees nothing but its own.
    cp->Reset();
    cp->Respond(kApply, c.reply);
    RunResult r = Run({"apply", file});
    EXPECT_EQ(r.err.Message(), c.err);
  }
  // What was received before a failure stays printed.
  cp->Reset();
  cp->Respond(kApply, Applied(v1::STATE_RUN_STATUS_FAILED));
  RunResult failed = Run({"apply", file});
  EXPECT_NE(failed.out.find("done: status=failed"), std::string::npos);
  // The terminal's own error text goes to the output; the returned error keeps the fixed form
  // "apply: run r-1 failed".
  EXPECT_NE(failed.out.find("error: 1 declaration failed\n"), std::string::npos);
}

TEST_F(StateRemoteTest, InterruptDuringApply) {
  // HoldOpen leaves the stream unfinished after the run id, so the command can end here just
  // through the cancelled context.
  cp->Respond(kApply, Reply().Send(RunID("r-1")).HoldOpen());
  auto [ctx, cancel] = context::WithCancel(context::Context());
  // The cancel waits until the server has seen the call; cancelling sooner could end the command
  // before there was a stream to interrupt. The thread gets its own copy of the cancel function.
  std::thread interrupter([&, cancel = cancel] {
    cp->WaitForCalls(kApply, 1, std::chrono::seconds(30));
    cancel();
  });
  // This run needs its own context, so it uses the free Run and has to name the fake's address
  // itself.
  std::vector<std::string> args{"apply", file, "--server", cp->address()};
  RunResult r = cpclient::testing::Run(NewCommand(), args, ctx);
  // The thread must be joined before its destructor runs, or the program terminates. Whether the
  // run id was printed before the cancel is a matter of timing, so the output check below accepts
  // any prefix of that line, the empty one included.
  interrupter.join();
  EXPECT_EQ(r.err.Message(), "apply: stream recv: rpc error: code = Canceled desc = context canceled");
  // Events that arrived before the interrupt stay printed.
  EXPECT_EQ(std::string("run-id: r-1\n").rfind(r.out, 0), 0u) << r.out;
}

// Bad input must be refused locally. The cases cover an unreadable file, malformed pairs, time
// bounds (a bare date is not an RFC 3339 instant), unknown enum words, a stray argument, and a
// limit of 3000000000, which is above the 32-bit maximum of 2147483647.
TEST_F(StateRemoteTest, InputErrorsBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"apply", dir.Join("none.yaml")},
       "state: read " + dir.Join("none.yaml") + ": open " + dir.Join("none.yaml") + ": no such file or directory"},
      {{"check", file, "--variable", "novalue"}, "--variable: expected key=value, got \"novalue\""},
      {{"drift", file, "--fact", "=x"}, "--fact: empty key in \"=x\""},
      {{"history", "--since", "yesterday"},
       "--since: expected duration (e.g. 2h) or RFC3339 timestamp; got \"yesterday\""},
      {{"history", "--until", "2025-01-01"},
       "--until: expected duration (e.g. 2h) or RFC3339 timestamp; got \"2025-01-01\""},
      {{"history", "--mode", "plan"}, "--mode: expected apply | check | drift; got \"plan\""},
      {{"history", "--status", "done"}, "--status: expected running | completed | failed | cancelled; got \"done\""},
      {{"history", "extra"}, "unknown command \"extra\" for \"state history\""},
      {{"history", "--limit", "3000000000"},
       "invalid argument \"3000000000\" for \"--limit\" flag: strconv.ParseInt: parsing \"3000000000\": value out of "
       "range"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.args).err.Message(), c.err) << c.args[0];
  // Checked once after the loop: not one of the cases may have reached the server.
  EXPECT_TRUE(cp->Calls().empty());
}

TEST_F(StateRemoteTest, CheckTextJSONAndFailure) {
  // No aggregates are set, so the text summary prints zeros even beside a drifted row: the counts
  // come from the server and are not tallied from the declarations.
  v1::CheckStateResponse resp;
  resp.set_run_id("c-1");
  resp.set_status(v1::STATE_RUN_STATUS_COMPLETED);
  *resp.add_declarations() = Decl("package:nginx", v1::STATE_RUN_OUTCOME_DRIFT_DETECTED, "", "missing", "");
  cp->Respond("StateService/CheckState", resp);
  RunResult t = Run({"check", file, "--fact", "a=1"});
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.out,
            "run-id: c-1\n"
            "[drift ] package:nginx                    missing\n"
            "summary: status=completed total=0 drifted=0 unchanged=0 failed=0\n");
  auto req = cp->Requests<v1::CheckStateRequest>("StateService/CheckState").at(0);
  EXPECT_EQ(req.source(), "web.yaml");
  EXPECT_EQ(StrMap(req.facts().begin(), req.facts().end()), (StrMap{{"a", "1"}}));

  // A failed check still prints its whole response, and then returns the error. Status 3 in the
  // JSON is FAILED and outcome 5 is DRIFT_DETECTED.
  resp.set_status(v1::STATE_RUN_STATUS_FAILED);
  resp.set_error_message("compile failed");
  cp->Handle("StateService/CheckState", [resp](const testcontrolplane::Call&) { return Reply().Send(resp); });
  RunResult j = Run({"check", file, "-o", "json"});
  EXPECT_EQ(j.err.Message(), "check: run c-1 failed");
  EXPECT_EQ(j.out,
            "{\"run_id\":\"c-1\",\"status\":3,\"declarations\":[{\"decl_id\":\"package:nginx\",\"module\":\"package\","
            "\"outcome\":5,\"check_diff\":\"missing\",\"duration_ms\":1500}],\"error_message\":\"compile failed\"}\n");
}

// A negative count leaves the aggregates unset, while 0 sets them with drifted=0. The four
// statuses are the same for any argument, so a test can have drifted rows next to a count that
// says there are none.
v1::DetectDriftResponse Drift(int drifted) {
  v1::DetectDriftResponse d;
  d.set_run_id("d-1");
  d.set_status(v1::STATE_RUN_STATUS_COMPLETED);
  d.set_aggregate_severity(v1::DRIFT_SEVERITY_CRITICAL);
  if (drifted >= 0) {
    d.mutable_aggregates()->set_drifted(drifted);
    d.mutable_aggregates()->set_unchanged(1);
  }
  auto add = [&](const char* id, v1::DriftSeverity sev, v1::DriftState st, const char* diff, const char* err) {
    auto* x = d.add_statuses();
    x->set_decl_id(id);
    x->set_severity(sev);
    x->set_state(st);
    x->set_diff(diff);
    x->set_error_message(err);
  };
  add("a:low", v1::DRIFT_SEVERITY_LOW, v1::DRIFT_STATE_DRIFTED, "x", "");
  add("b:crit", v1::DRIFT_SEVERITY_CRITICAL, v1::DRIFT_STATE_DRIFTED, "y", "");
  add("c:none", v1::DRIFT_SEVERITY_UNSPECIFIED, v1::DRIFT_STATE_ERROR, "", "check failed");
  // State 9 has no name in the enum; the report must print the bare number for it.
  add("d:crit", v1::DRIFT_SEVERITY_CRITICAL, static_cast<v1::DriftState>(9), "z", "");
  return d;
}

// Rows go from critical down to unspecified, which prints as "unknown". Equal severities keep the
// server's order, b:crit before d:crit. The header says errors=0 despite the error row, because it
// repeats the aggregates.
TEST_F(StateRemoteTest, DriftReportSortedBySeverity) {
  cp->Respond("StateService/DetectDrift", Drift(2));
  RunResult r = Run({"drift", file});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "run-id: d-1\n"
            "aggregate severity: critical (drifted=2 in-sync=1 errors=0 skipped=0)\n"
            "\n"
            "[critical] b:crit                           drifted y\n"
            "[critical] d:crit                           9 z\n"
            "[low     ] a:low                            drifted x\n"
            "[unknown ] c:none                           error \n"
            "           error: check failed\n");
  // Without --fix, drift only reports and must not start an apply.
  EXPECT_TRUE(cp->Calls(kApply).empty());
}

// With --fix, a detected drift is followed by a real apply that reuses the file, variables and API
// key of the drift call. The marker line separates the two outputs even with -o json, so the
// combined output is not one JSON document.
TEST_F(StateRemoteTest, DriftFix) {
  cp->Respond("StateService/DetectDrift", Drift(2));
  cp->Respond(kApply, Reply().Send(RunID("r-2")).Send(Terminal("r-2", v1::STATE_RUN_STATUS_COMPLETED, false)));
  RunResult r = Run({"drift", file, "--fix", "-o", "json", "--variable", "v=1", "--api-key", "k"});
  ASSERT_FALSE(r.err) << r.err.Message();
  size_t marker = r.out.find("\n--- fix ---\n{\"run_id\":\"r-2\"}\n{\"run_id\":\"r-2\",\"status\":2}\n");
  EXPECT_NE(marker, std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("{\"run_id\":\"d-1\"", 0), 0u);
  auto req = cp->Requests<v1::ApplyStateRequest>(kApply).at(0);
  EXPECT_FALSE(req.dry_run());
  EXPECT_EQ(req.source(), "web.yaml");
  EXPECT_EQ(StrMap(req.variable_overrides().begin(), req.variable_overrides().end()), (StrMap{{"v", "1"}}));
  EXPECT_EQ(cp->Calls(kApply)[0].Header("authorization"), "Bearer k");

  // The aggregates decide whether to fix: a count of 0 and missing aggregates (-1) both skip the
  // apply, although two of the statuses still say drifted.
  for (int drifted : {0, -1}) {
    cp->Reset();
    cp->Respond("StateService/DetectDrift", Drift(drifted));
    RunResult skip = Run({"drift", file, "--fix"});
    ASSERT_FALSE(skip.err);
    EXPECT_NE(skip.out.find("\n\nno drift to fix; skipping --fix\n"), std::string::npos) << skip.out;
    EXPECT_TRUE(cp->Calls(kApply).empty());
  }
}

// The three runs cover a full row, a run with no times or agent, and one with mode and status
// unset. The long agent name is cut to 15 characters plus an ellipsis; 14:05:09 to 14:06:10.5 is
// 61.5 s, printed as 1m1.5s.
TEST_F(StateRemoteTest, History) {
  v1::GetStateHistoryResponse resp;
  auto* a = resp.add_runs();
  a->set_id("0f8e6a3c-0000-4000-8000-000000000001");
  a->set_mode(v1::STATE_RUN_MODE_APPLY);
  a->set_status(v1::STATE_RUN_STATUS_COMPLETED);
  a->set_agent_id("agent-with-a-long-näme");
  *a->mutable_started_at() = TS("2025-03-01T14:05:09Z");
  *a->mutable_ended_at() = TS("2025-03-01T14:06:10.5Z");
  a->mutable_aggregates()->set_total(3);
  a->mutable_aggregates()->set_changed(1);
  auto* b = resp.add_runs();
  b->set_id("r-2");
  b->set_mode(v1::STATE_RUN_MODE_DRIFT);
  b->set_status(v1::STATE_RUN_STATUS_RUNNING);
  auto* c = resp.add_runs();
  c->set_id("r-3");
  *c->mutable_started_at() = TS("2025-03-01T14:05:09Z");
  *c->mutable_ended_at() = TS("2025-03-01T14:05:09.250Z");
  cp->Respond("StateService/GetStateHistory", resp);
  // Filter words are trimmed and matched without regard to case. They only travel in the request:
  // the command prints whatever rows come back, here a completed run under a filter for failed
  // ones.
  RunResult r = Run({"history", "--mode", " Apply", "--status", "FAILED", "--agent", "x", "--since", "2h", "--until",
                     "2025-01-01T00:00:00+01:00", "--limit", "5", "--offset", "2"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "RUN ID                                MODE   STATUS    AGENT            STARTED                  DURATION  "
            "COUNTS\n"
            "0f8e6a3c-0000-4000-8000-000000000001  apply  completed agent-with-a-lo… 2025-03-01 14:05:09 UTC  1m1.5s    "
            "T=3 C=1 U=0 F=0 S=0 D=0\n"
            "r-2                                   drift  running                    (none)                   —         "
            "(no counts)\n"
            "r-3                                   unknown  unknown                    2025-03-01 14:05:09 UTC  250ms     "
            "(no counts)\n");
  auto req = cp->Requests<v1::GetStateHistoryRequest>("StateService/GetStateHistory").at(0);
  EXPECT_EQ(req.mode(), v1::STATE_RUN_MODE_APPLY);
  EXPECT_EQ(req.status(), v1::STATE_RUN_STATUS_FAILED);
  EXPECT_EQ(req.agent_id(), "x");
  EXPECT_EQ(req.page_size(), 5);
  EXPECT_EQ(req.page_offset(), 2);
  // "2h" counts back from the current time, so only its presence is checked. The fixed --until can
  // be compared exactly: midnight at +01:00 is 23:00 UTC the day before, 1735689600 - 3600 =
  // 1735686000.
  ASSERT_TRUE(req.has_since());
  ASSERT_TRUE(req.has_until());
  EXPECT_EQ(req.until().seconds(), 1735686000);

  // An empty result prints a sentence in text mode and "null" in JSON. The plain call also shows
  // the defaults: a page size of 50 and no time bounds.
  cp->Reset();
  cp->Respond("StateService/GetStateHistory", v1::GetStateHistoryResponse());
  EXPECT_EQ(Run({"history"}).out, "no state runs found\n");
  EXPECT_EQ(Run({"history", "-o", "json"}).out, "null\n");
  auto plain = cp->Requests<v1::GetStateHistoryRequest>("StateService/GetStateHistory").at(0);
  EXPECT_EQ(plain.page_size(), 50);
  EXPECT_FALSE(plain.has_since());
  EXPECT_FALSE(plain.has_until());
}

TEST_F(StateRemoteTest, ShowAndRollback) {
  v1::GetStateStatusResponse st;
  auto* run = st.mutable_run();
  run->set_id("r-1");
  run->set_mode(v1::STATE_RUN_MODE_CHECK);
  run->set_status(v1::STATE_RUN_STATUS_FAILED);
  run->set_source("web.yaml");
  run->set_agent_id("agent-1");
  *run->mutable_started_at() = TS("2025-03-01T14:05:09Z");
  // No end time is set, and the output then says "(still running)" even though the status is
  // failed: that text depends on the timestamp alone.
  run->set_error_message("boom");
  *st.add_declarations() = Decl("package:nginx", v1::STATE_RUN_OUTCOME_SKIPPED, "", "", "skipped after failure");
  cp->Respond("StateService/GetStateStatus", st);
  RunResult s = Run({"show", "r-1"});
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.out,
            "Run r-1\n"
            "  Mode:      check\n"
            "  Status:    failed\n"
            "  Source:    web.yaml\n"
            "  Agent:     agent-1\n"
            "  Started:   2025-03-01 14:05:09 UTC\n"
            "  Ended:     (still running)\n"
            "  Counts:    (no counts)\n"
            "  Error:     boom\n"
            "\n"
            "Declarations:\n"
            "  [skip  ] package:nginx                    skipped after failure\n");
  EXPECT_EQ(cp->Requests<v1::GetStateStatusRequest>("StateService/GetStateStatus").at(0).run_id(), "r-1");

  // Rollback streams the same kinds of events as apply, in its own message type: first the run id,
  // then a terminal without aggregates, whose counts print as zeros.
  v1::RollbackStateResponse id, term;
  id.set_run_id("r-9");
  term.mutable_terminal()->set_run_id("r-9");
  term.mutable_terminal()->set_status(v1::STATE_RUN_STATUS_FAILED);
  cp->Respond("StateService/RollbackState", Reply().Send(id).Send(term));
  RunResult rb = Run({"rollback", "r-1", "--agent", "agent-2", "--dry-run"});
  // The error says "apply:" because a rollback's outcome is worded like an apply's. It names the
  // new run r-9, not r-1, the run being rolled back.
  EXPECT_EQ(rb.err.Message(), "apply: run r-9 failed");
  EXPECT_EQ(rb.out,
            "rollback of: r-1\nrun-id: r-9\n"
            "done: status=failed changed=0 unchanged=0 failed=0 skipped=0 (0 declarations)\n");
  auto req = cp->Requests<v1::RollbackStateRequest>("StateService/RollbackState").at(0);
  EXPECT_EQ(req.run_id(), "r-1");
  EXPECT_EQ(req.agent_id(), "agent-2");
  EXPECT_TRUE(req.dry_run());
  EXPECT_EQ(req.source(), "");
  // In JSON mode the "rollback of:" line is left out, so every line stays a JSON object.
  RunResult rj = Run({"rollback", "r-1", "-o", "json"});
  EXPECT_EQ(rj.out, "{\"run_id\":\"r-9\"}\n{\"run_id\":\"r-9\",\"status\":3}\n");
}

TEST_F(StateRemoteTest, FormattingHelpers) {
  google::protobuf::Timestamp zero;
  // This is 0001-01-01T00:00:00Z, the zero instant, which both helpers must treat like an unset
  // one.
  zero.set_seconds(-62135596800);
  google::protobuf::Timestamp a = TS("2025-03-01T14:05:09Z"), b = TS("2025-03-01T14:05:08.9995Z");
  EXPECT_EQ(formatTimestamp(nullptr), "(none)");
  EXPECT_EQ(formatTimestamp(&zero), "(none)");
  EXPECT_EQ(formatDuration(&zero, &a), "—");
  // The end lies half a millisecond before the start; the fraction is dropped and no "-0ms" may
  // appear. A larger negative span stays in milliseconds: -1.5 s gives "-1500ms".
  EXPECT_EQ(formatDuration(&a, &b), "0ms");
  google::protobuf::Timestamp c = TS("2025-03-01T14:05:07.5Z");
  EXPECT_EQ(formatDuration(&a, &c), "-1500ms");
  google::protobuf::Timestamp lo, hi;
  // The ends are about 2^63 seconds apart, far more than 64-bit nanoseconds can hold. The duration
  // must stop at the maximum, 9223372036.854 s or 2562047h47m16.854s, instead of wrapping, and the
  // timestamp stops at the last second of year 9999.
  lo.set_seconds(std::numeric_limits<int64_t>::min() / 2);
  hi.set_seconds(std::numeric_limits<int64_t>::max() / 2);
  EXPECT_EQ(formatDuration(&lo, &hi), "2562047h47m16.854s");
  EXPECT_EQ(formatTimestamp(&hi), "9999-12-31 23:59:59 UTC");
}

// A replacement dial gets the server and key as arguments and a context without outgoing metadata,
// so attaching the key is left to the dial. Its error comes back unchanged, with no "apply:"
// prefix.
TEST_F(StateRemoteTest, ReplacementDialSeesThePlainContext) {
  std::string seen_server, seen_key;
  apiv1::Metadata md;
  Dial dial = [&](const context::Context& ctx, const std::string& server,
                  const std::string& key) -> Result<cpclient::Connection<Client>> {
    seen_server = server;
    seen_key = key;
    md = apiv1::OutgoingMetadata(ctx);
    return Error::New("refused");
  };
  RunResult r = cpclient::testing::Run(NewCommand(dial), {"apply", file, "--api-key", "k", "--server", "h:2"});
  EXPECT_EQ(r.err.Message(), "refused");
  EXPECT_EQ(seen_server, "h:2");
  EXPECT_EQ(seen_key, "k");
  EXPECT_TRUE(md.empty());
  // With the default dial, an empty --server is refused by the command itself.
  EXPECT_EQ(cpclient::testing::Run(NewCommand(), {"show", "x", "--server", ""}).err.Message(),
            "state: --server is required");
}

}  // namespace
}  // namespace zeltra::cli::state
