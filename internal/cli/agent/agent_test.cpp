/*
 * Runs the agent commands against scripted ControlPlaneService replies and checks the output, the
 * returned error and the requests that were sent. A typical test registers replies, calls Run with
 * command-line arguments, then inspects the RunResult and the recorded calls. Where output is
 * compared as a whole string, column widths, key order and the final newline are part of the
 * contract. The last two tests bypass the fixture's Run so that they can choose the server address
 * or supply their own Dial.
 */
#include "internal/cli/agent/agent.h"

#include <gtest/gtest.h>

#include "internal/cli/cpclient/testing.h"
#include "pkg/api/v1/call.h"
#include "tests/controlplane/controlplane.h"
#include "tests/support/tempdir.h"

namespace zeltra::cli::agent {
namespace {

namespace v1 = zeltrane::core::v1;
using cpclient::testing::RunResult;
using cpclient::testing::TS;
using testcontrolplane::Reply;

class AgentTest : public cpclient::testing::ProgramTest {
 protected:
  // Passing no dial sends these tests through the default one. Each call builds a new command
  // tree, so parsed flags do not carry over; the second quarantine run below relies on that when
  // it expects an empty reason.
  std::unique_ptr<command::Command> NewProgram() override { return NewCommand(); }
  // One fully populated agent and one that is nearly empty, so the same data exercises both real
  // values and placeholders. The fractional seconds and the labels added out of order let the
  // table test show truncation and sorting.
  static v1::ListAgentsResponse Fleet() {
    v1::ListAgentsResponse r;
    auto* a = r.add_agents();
    a->set_id("agent-1");
    a->set_status(v1::AGENT_STATUS_CONNECTED);
    a->set_hostname("web-01");
    a->set_os("linux");
    *a->mutable_last_heartbeat_at() = TS("2025-03-01T14:05:09.750Z");
    (*a->mutable_labels())["role"] = "web";
    (*a->mutable_labels())["env"] = "prod";
    auto* b = r.add_agents();
    b->set_id("agent-2");
    // A number with no named status: the table must print "unspecified", while protocol JSON must
    // keep the bare 9.
    b->set_status(static_cast<v1::AgentStatus>(9));
    return r;
  }
};

// In the second row the empty hostname and OS leave blank cells, whereas the missing heartbeat and
// labels print "-". The request checks pin the defaults: a page size of 50, no status filter and
// no page token.
TEST_F(AgentTest, ListTable) {
  cp->Respond("ControlPlaneService/ListAgents", Fleet());
  RunResult r = Run({"list", "--api-key", "k"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out,
            "ID       STATUS       HOSTNAME  OS     LAST-HEARTBEAT        LABELS\n"
            "agent-1  connected    web-01    linux  2025-03-01T14:05:09Z  env=prod,role=web\n"
            "agent-2  unspecified                   -                     -\n");
  auto calls = cp->Calls("ControlPlaneService/ListAgents");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer k");
  auto req = calls[0].Request<v1::ListAgentsRequest>();
  EXPECT_EQ(req.page_size(), 50);
  EXPECT_EQ(req.status(), v1::AGENT_STATUS_UNSPECIFIED);
  EXPECT_TRUE(req.page_token().empty());
  // The reply has no next page token, so the note about more agents must not appear.
  EXPECT_TRUE(r.err_text.empty());
}

// Unlike the hand-built JSON of the other subcommands, this form uses camelCase names and full
// enum names, keeps the .750 fraction and leaves out unset fields, so agent-2 shrinks to an id and
// a status.
TEST_F(AgentTest, ListJSONIsCanonicalProtocolJSON) {
  v1::ListAgentsResponse resp = Fleet();
  resp.set_total_count(2);
  cp->Respond("ControlPlaneService/ListAgents", resp);
  RunResult r = Run({"list", "-o", "json"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, R"({
  "agents": [
    {
      "id": "agent-1",
      "hostname": "web-01",
      "os": "linux",
      "labels": {
        "env": "prod",
        "role": "web"
      },
      "status": "AGENT_STATUS_CONNECTED",
      "lastHeartbeatAt": "2025-03-01T14:05:09.750Z"
    },
    {
      "id": "agent-2",
      "status": 9
    }
  ],
  "totalCount": 2
}
)");
}

// The four runs give, in order: no key and therefore no header, the environment key, a flag that
// overrides it, and an empty flag that falls back to the environment.
TEST_F(AgentTest, APIKeyFromFlagOrEnvironmentOrNone) {
  cp->Respond("ControlPlaneService/ListAgents", v1::ListAgentsResponse());
  ASSERT_FALSE(Run({"list"}).err);
  env.Set("ZELTRA_API_KEY", " env key ");
  ASSERT_FALSE(Run({"list"}).err);
  ASSERT_FALSE(Run({"list", "--api-key", "flag"}).err);
  ASSERT_FALSE(Run({"list", "--api-key", ""}).err);
  auto calls = cp->Calls("ControlPlaneService/ListAgents");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].HasHeader("authorization"));
  // The key is not trimmed. The prefix ends in a space and the key begins with one, hence the two
  // spaces.
  EXPECT_EQ(calls[1].Header("authorization"), "Bearer  env key ");
  EXPECT_EQ(calls[2].Header("authorization"), "Bearer flag");
  EXPECT_EQ(calls[3].Header("authorization"), "Bearer  env key ");
}

TEST_F(AgentTest, ListFilters) {
  cp->Respond("ControlPlaneService/ListAgents", v1::ListAgentsResponse());
  // The status is folded before matching, the label is split at its first `=`, and the negative
  // limit is passed on unchanged. The empty reply still prints a header row.
  RunResult r = Run({"list", "--status", " Connected ", "--label", "tier=a=b", "--limit", "-3"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.out, "ID  STATUS  HOSTNAME  OS  LAST-HEARTBEAT  LABELS\n");
  auto req = cp->Requests<v1::ListAgentsRequest>("ControlPlaneService/ListAgents").at(0);
  EXPECT_EQ(req.status(), v1::AGENT_STATUS_CONNECTED);
  EXPECT_EQ(req.label_key(), "tier");
  EXPECT_EQ(req.label_value(), "a=b");
  EXPECT_EQ(req.page_size(), -3);
}

// Each case must fail on its arguments alone, which the empty call log at the end confirms. Output
// formats are matched exactly, so "JSON" is refused although --status ignores case. 2147483648 is
// one more than an int32 can hold.
TEST_F(AgentTest, RefusedBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"list", "-o", "JSON"}, "agent: invalid --output \"JSON\" (want \"table\" or \"json\")"},
      {{"verify", "a", "-o", "yaml"}, "agent: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"list", "--status", "unspecified"}, "agent list: unknown --status \"unspecified\""},
      {{"list", "--label", "=v"}, "agent list: --label must be key=value, got \"=v\""},
      {{"list", "--label", "k="}, "agent list: --label must be key=value, got \"k=\""},
      {{"list", "--label", "kv"}, "agent list: --label must be key=value, got \"kv\""},
      {{"list", "--limit", "2147483648"},
       "invalid argument \"2147483648\" for \"--limit\" flag: strconv.ParseInt: parsing \"2147483648\": value out "
       "of range"},
      {{"quarantine"}, "accepts 1 arg(s), received 0"},
      {{"unquarantine", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"verify", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"verify", "a", "--all"}, "agent verify: pass an agent-id or --all, not both"},
      {{"verify"}, "agent verify: provide an agent-id or --all"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(cp->Calls().empty());
}

// The 2 in the note is the number of agents in the reply, which here equals the limit as well.
// More pages are not an error, so the run still succeeds.
TEST_F(AgentTest, ListNotesMorePagesOnStderr) {
  v1::ListAgentsResponse resp = Fleet();
  resp.set_next_page_token("p2");
  cp->Respond("ControlPlaneService/ListAgents", resp);
  RunResult r = Run({"list", "--limit", "2"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(r.out.find("agent-2"), std::string::npos);
  EXPECT_EQ(r.err_text, "note: more agents exist than the 2 shown; raise --limit to see them\n");
}

TEST_F(AgentTest, QuarantineAndUnquarantine) {
  v1::QuarantineAgentResponse q;
  // Differs from the `a1` passed on the command line, which proves that the printed id comes from
  // the reply. Its characters also check JSON escaping, while the text form must leave them as
  // they are.
  q.set_agent_id("a<1>&");
  q.set_status(v1::AGENT_STATUS_DISABLED);
  cp->Respond("ControlPlaneService/QuarantineAgent", q);
  v1::UnquarantineAgentResponse u;
  u.set_agent_id("a1");
  u.set_status(v1::AGENT_STATUS_PENDING);
  cp->Respond("ControlPlaneService/UnquarantineAgent", u);

  RunResult t = Run({"quarantine", "a1", "--reason", "incident 42"});
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.out, "agent \"a<1>&\" quarantined (status: disabled)\n");
  RunResult j = Run({"quarantine", "a1", "-o", "json"});
  EXPECT_EQ(j.out, "{\"action\":\"quarantined\",\"agent_id\":\"a\\u003c1\\u003e\\u0026\",\"status\":\"disabled\"}\n");
  auto reqs = cp->Requests<v1::QuarantineAgentRequest>("ControlPlaneService/QuarantineAgent");
  EXPECT_EQ(reqs[0].agent_id(), "a1");
  EXPECT_EQ(reqs[0].reason(), "incident 42");
  // The second request is the JSON run, which passed no --reason.
  EXPECT_EQ(reqs[1].reason(), "");

  RunResult ut = Run({"unquarantine", "a1"});
  EXPECT_EQ(ut.out, "agent \"a1\" unquarantined (status: pending)\n");
  RunResult uj = Run({"unquarantine", "a1", "-o", "json"});
  EXPECT_EQ(uj.out, "{\"action\":\"unquarantined\",\"agent_id\":\"a1\",\"status\":\"pending\"}\n");

  // Takes over from the success reply registered above, so the next run sees the RPC error with
  // the subcommand's prefix in front.
  cp->Handle("ControlPlaneService/UnquarantineAgent",
             [](const testcontrolplane::Call&) { return Reply::Error(apiv1::Code::kNotFound, "no agent"); });
  EXPECT_EQ(Run({"unquarantine", "zz"}).err.Message(),
            "agent unquarantine: rpc error: code = NotFound desc = no agent");
}

// chain_valid follows `ok`, and a certificate always gets a matching SPIFFE id and an expiry. A
// failing certificate therefore fails on its chain alone. Without a certificate those fields stay
// unset, which the table shows as false, "-" and a blank id.
v1::VerifyAgentResponse Verified(const std::string& id, bool has_cert, bool ok) {
  v1::VerifyAgentResponse r;
  r.set_agent_id(id);
  r.set_has_cert(has_cert);
  r.set_ok(ok);
  r.set_chain_valid(ok);
  if (has_cert) {
    r.set_spiffe_id("spiffe://zeltra/agent/" + id);
    r.set_spiffe_match(true);
    *r.mutable_expires_at() = TS("2026-01-02T03:04:05Z");
  }
  return r;
}

TEST_F(AgentTest, VerifyAllFollowsEveryPageAndCountsFailures) {
  v1::ListAgentsResponse p1, p2;
  p1.add_agents()->set_id("a");
  p1.set_next_page_token("t2");
  p2.add_agents()->set_id("b");
  p2.add_agents()->set_id("c");
  // The two pages are served in the order they are registered. The first carries token t2 and the
  // second none, which ends the sweep.
  cp->Respond("ControlPlaneService/ListAgents", Reply().Send(p1));
  cp->Respond("ControlPlaneService/ListAgents", Reply().Send(p2));
  cp->Handle("ControlPlaneService/VerifyAgent", [](const testcontrolplane::Call& call) {
    auto id = call.Request<v1::VerifyAgentRequest>().agent_id();
    if (id == "a") return Reply().Send(Verified("a", true, true));
    if (id == "b") return Reply().Send(Verified("b", false, false));
    return Reply().Send(Verified("c", true, false));
  });
  RunResult r = Run({"verify", "--all"});
  // Both b and c have `ok` false, but b has no certificate, so only c is counted. The table is
  // still printed in full.
  EXPECT_EQ(r.err.Message(), "1 agent(s) failed certificate verification");
  EXPECT_EQ(r.out,
            "AGENT-ID  OK     HAS-CERT  CHAIN  EXPIRED  SPIFFE-MATCH  EXPIRES               SPIFFE-ID\n"
            "a         true   true      true   false    true          2026-01-02T03:04:05Z  spiffe://zeltra/agent/a\n"
            "b         false  false     false  false    false         -                     \n"
            "c         false  true      false  false    true          2026-01-02T03:04:05Z  spiffe://zeltra/agent/c\n");
  auto lists = cp->Requests<v1::ListAgentsRequest>("ControlPlaneService/ListAgents");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].page_token(), "");
  // The sweep leaves the page size unset instead of using the 50 that `list` defaults to.
  EXPECT_EQ(lists[0].page_size(), 0);
  EXPECT_EQ(lists[1].page_token(), "t2");
  EXPECT_EQ(cp->Calls("ControlPlaneService/VerifyAgent").size(), 3u);
}

// A single id still produces a JSON array, so readers of the output handle one agent and a sweep
// alike.
TEST_F(AgentTest, VerifyJSONAndEmptyFleet) {
  cp->Respond("ControlPlaneService/VerifyAgent", Verified("a", true, true));
  RunResult one = Run({"verify", "a", "-o", "json"});
  ASSERT_FALSE(one.err) << one.err.Message();
  EXPECT_EQ(one.out,
            "[{\"agent_id\":\"a\",\"chain_valid\":true,\"expired\":false,\"expires_at\":\"2026-01-02T03:04:05Z\","
            "\"has_cert\":true,\"not_yet_valid\":false,\"ok\":true,\"spiffe_id\":\"spiffe://zeltra/agent/a\","
            "\"spiffe_match\":true}]\n");
  // With no agents there is nothing to verify: the run succeeds and prints `[]` or the header
  // alone, whose columns shrink to the width of their titles.
  cp->Respond("ControlPlaneService/ListAgents", v1::ListAgentsResponse());
  RunResult empty_json = Run({"verify", "--all", "-o", "json"});
  ASSERT_FALSE(empty_json.err);
  EXPECT_EQ(empty_json.out, "[]\n");
  RunResult empty_table = Run({"verify", "--all"});
  EXPECT_EQ(empty_table.out, "AGENT-ID  OK  HAS-CERT  CHAIN  EXPIRED  SPIFFE-MATCH  EXPIRES  SPIFFE-ID\n");
}

TEST_F(AgentTest, VerifyStopsAtFirstFailedCallWithoutTable) {
  v1::ListAgentsResponse fleet;
  fleet.add_agents()->set_id("a");
  fleet.add_agents()->set_id("b");
  cp->Respond("ControlPlaneService/ListAgents", fleet);
  cp->Respond("ControlPlaneService/VerifyAgent", Reply().Send(Verified("a", true, true)));
  // The first agent has already verified when this reply arrives, yet its row must not be printed,
  // because rendering waits for all replies. The error names agent b, the one whose call failed.
  cp->Respond("ControlPlaneService/VerifyAgent", Reply::Error(apiv1::Code::kInternal, "boom"));
  RunResult r = Run({"verify", "--all"});
  EXPECT_EQ(r.err.Message(), "agent verify b: rpc error: code = Internal desc = boom");
  EXPECT_EQ(r.out, "");
}

TEST_F(AgentTest, VerifyRefusesAServerThatRepeatsItsPageToken) {
  v1::ListAgentsResponse loop;
  loop.add_agents()->set_id("a");
  loop.set_next_page_token("same");
  // This one reply answers both list requests. The first "same" is recorded as new and the second
  // is refused, so the loop ends after two pages.
  cp->Respond("ControlPlaneService/ListAgents", loop);
  RunResult r = Run({"verify", "--all"});
  EXPECT_EQ(r.err.Message(), "agent verify: list agents: server repeated page token \"same\"");
  // Ids are collected completely before verification begins, so a failed listing means no agent
  // was checked.
  EXPECT_TRUE(cp->Calls("ControlPlaneService/VerifyAgent").empty());
}

TEST_F(AgentTest, ServerNotListening) {
  auto dead = testcontrolplane::Server::Start();
  ASSERT_TRUE(dead.ok());
  std::string addr = (*dead)->address();
  // Starting a server and then dropping it yields an address where nothing should be listening any
  // more.
  dead->reset();
  RunResult r = cpclient::testing::Run(NewCommand(), {"list", "--server", addr});
  // Only the start is compared, since the rest of the text comes from the transport. rfind with
  // position 0 matches at the beginning or not at all.
  EXPECT_EQ(r.err.Message().rfind("agent list: rpc error: code = Unavailable desc = ", 0), 0u) << r.err.Message();
  RunResult empty = cpclient::testing::Run(NewCommand(), {"list", "--server", ""});
  EXPECT_EQ(empty.err.Message(), "agent: --server is required");
}

TEST_F(AgentTest, ReplacementDialSeesBearerContextServerAndRawKey) {
  env.Set("ZELTRA_API_KEY", "from-env");
  std::string seen_server, seen_key;
  apiv1::Metadata seen_md;
  // Captures locals by reference, which works because the command runs to completion inside this
  // test.
  Dial dial = [&](const context::Context& ctx, const std::string& server,
                  const std::string& key) -> Result<cpclient::Connection<Client>> {
    seen_server = server;
    seen_key = key;
    seen_md = apiv1::OutgoingMetadata(ctx);
    return Error::New("test dial refused");
  };
  RunResult r = cpclient::testing::Run(NewCommand(dial), {"list", "--server", "h:1"});
  // The dial error comes back without the "agent list:" prefix, which is added only when the RPC
  // itself fails.
  EXPECT_EQ(r.err.Message(), "test dial refused");
  EXPECT_EQ(seen_server, "h:1");
  // The key argument holds only what --api-key gave, so it is empty here. The environment key
  // reaches the dial solely as the authorization entry in the context.
  EXPECT_EQ(seen_key, "");
  ASSERT_EQ(seen_md.size(), 1u);
  EXPECT_EQ(seen_md[0].first, "authorization");
  EXPECT_EQ(seen_md[0].second, "Bearer from-env");
  EXPECT_TRUE(cp->Calls().empty());
}

}  // namespace
}  // namespace zeltra::cli::agent
