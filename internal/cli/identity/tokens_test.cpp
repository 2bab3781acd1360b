/*
 * Checks the token commands from both sides: the text or JSON they print and the request that
 * reached the test control plane. The tables pair an argument list with a planted reply and the
 * expected output, and the loops reset the control plane between rows so that the first recorded
 * request belongs to the current row. Refusals are checked too, along with the proof that nothing
 * was sent. Listings get an extra pass in which the server returns a secret that must not be
 * printed.
 */
#include "internal/cli/identity/identity.h"
#include "internal/cli/identity/identity_testing.h"
#include "zeltrane/core/v1/identity.pb.h"

namespace zeltra::cli::identity {
namespace {

namespace v1 = zeltrane::core::v1;
using testcontrolplane::Reply;
using testing::IdentityTest;
using testing::TS;

// The full text ahead of the table, closing blank line included. The JSON row of TokenCreate
// expects none of it.
const char kNotice[] =
    "Join token created \u2014 the cleartext below is shown ONCE.\n"
    "Pass it to the new agent's bootstrap configuration; the\n"
    "server keeps only the salted hash.\n"
    "\n";

// A reply with all printed fields filled. Its metadata is inserted as role, env, a, b but expected
// in the output as a, b, env, role, which pins the sorting by key.
v1::CreateJoinTokenResponse Created() {
  v1::CreateJoinTokenResponse r;
  v1::JoinToken* t = r.mutable_token();
  t->set_id("jt-1");
  t->set_token("zjt_s3cr3t");
  t->set_prefix("zjt_s3");
  t->set_agent_id("web-1");
  t->set_ttl_seconds(300);
  t->set_max_uses(3);
  *t->mutable_created_at() = TS("2025-03-01T12:00:00Z");
  *t->mutable_expires_at() = TS("2025-03-01T12:05:00Z");
  (*t->mutable_metadata())["role"] = "web";
  (*t->mutable_metadata())["env"] = "prod";
  (*t->mutable_metadata())["a"] = "1";
  (*t->mutable_metadata())["b"] = "2";
  return r;
}

TEST_F(IdentityTest, TokenCreate) {
  // Used to show what a sparse reply looks like: the times print as the epoch, the missing
  // metadata as a dash, and the JSON form drops the unset fields.
  v1::CreateJoinTokenResponse bare;  // no times, no metadata
  bare.mutable_token()->set_id("jt-2");
  bare.mutable_token()->set_token("t");
  bare.mutable_token()->set_agent_id("db-1");
  // ttl, max_uses and metadata are the values expected in the request, not in the reply. The two
  // can differ: the first row sends a ttl of 1 and prints 5m0s, which is the 300 seconds of the
  // reply.
  struct Case {
    std::vector<std::string> args;
    v1::CreateJoinTokenResponse resp;
    int64_t ttl;
    int32_t max_uses;
    std::map<std::string, std::string> metadata;
    std::string out;
  };
  // Durations are cut towards zero: 1500ms goes out as 1 and -2.5s as -2, so a negative ttl is
  // passed on and not refused by the client. A comma inside one --metadata value separates
  // entries, so "a=1,b=2" gives two keys.
  const Case cases[] = {
      {{"token", "create", "--agent-id", "web-1", "--ttl", "1500ms", "--max-uses", "3", "--metadata", "role=web",
        "--metadata", "env=prod", "--metadata", "a=1,b=2"},
       Created(),
       1,
       3,
       {{"role", "web"}, {"env", "prod"}, {"a", "1"}, {"b", "2"}},
       std::string(kNotice) + "FIELD     VALUE\n"
                              "ID        jt-1\n"
                              "Token     zjt_s3cr3t\n"
                              "Prefix    zjt_s3\n"
                              "AgentID   web-1\n"
                              "TTL       5m0s\n"
                              "MaxUses   3\n"
                              "Created   2025-03-01T12:00:00Z\n"
                              "Expires   2025-03-01T12:05:00Z\n"
                              "Metadata  a=1,b=2,env=prod,role=web\n"},
      // Defaults go out as zero; absent times print as the epoch; a later
      // entry for a key wins, and a value may be empty or hold "=".
      {{"token", "create", "--agent-id", "db-1", "--metadata", "k=1,k=2,e=,q=a=b", "ignored"},
       bare,
       0,
       0,
       {{"k", "2"}, {"e", ""}, {"q", "a=b"}},
       std::string(kNotice) + "FIELD     VALUE\n"
                              "ID        jt-2\n"
                              "Token     t\n"
                              "Prefix    \n"
                              "AgentID   db-1\n"
                              "TTL       0s\n"
                              "MaxUses   0\n"
                              "Created   1970-01-01T00:00:00Z\n"
                              "Expires   1970-01-01T00:00:00Z\n"
                              "Metadata  \u2014\n"},
      {{"token", "create", "--agent-id", "db-1", "--ttl", "-2.5s", "-o", "json"},
       bare,
       -2,
       0,
       {},
       "{\n"
       "  \"token\": {\n"
       "    \"id\": \"jt-2\",\n"
       "    \"token\": \"t\",\n"
       "    \"agentId\": \"db-1\"\n"
       "  }\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    cp->Reset();
    cp->Respond("IdentityService/CreateJoinToken", c.resp);
    auto r = Run(c.args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.out);
    auto reqs = cp->Requests<v1::CreateJoinTokenRequest>("IdentityService/CreateJoinToken");
    // This must be an ASSERT, since the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    // Index 3 is the value after --agent-id, so new rows must begin with token, create, --agent-id
    // and the agent.
    EXPECT_EQ(reqs[0].agent_id(), c.args[3]);
    EXPECT_EQ(reqs[0].ttl_seconds(), c.ttl);
    EXPECT_EQ(reqs[0].max_uses(), c.max_uses);
    // Copied into an ordered map because a protobuf map has no fixed iteration order.
    const std::map<std::string, std::string> sent(reqs[0].metadata().begin(), reqs[0].metadata().end());
    EXPECT_EQ(sent, c.metadata);
  }
}

// Mistakes caught on the client. The metadata rows fail inside the command, while the other two
// fail earlier, in flag handling: a missing --agent-id, and a --max-uses of 99999999999, which is
// beyond the int32 limit of 2147483647. In "ok=1,novalue" the good entry does not save the bad
// one.
TEST_F(IdentityTest, TokenCreateRefusals) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"token", "create", "--agent-id", "a", "--metadata", "=x"}, "identity: --metadata \"=x\" must be key=value"},
      {{"token", "create", "--agent-id", "a", "--metadata", "ok=1,novalue"},
       "identity: --metadata \"novalue\" must be key=value"},
      {{"token", "create"}, "required flag(s) \"agent-id\" not set"},
      {{"token", "create", "--agent-id", "a", "--max-uses", "99999999999"},
       "invalid argument \"99999999999\" for \"--max-uses\" flag: strconv.ParseInt: parsing \"99999999999\": value out "
       "of range"},
  };
  for (const auto& [args, err] : cases) {
    cp->Reset();
    auto r = Run(args);
    ASSERT_TRUE(r.err) << err;
    EXPECT_EQ(r.err.Message(), err);
    // For a command that creates something, the error text alone is not enough; the request must
    // not have left.
    EXPECT_TRUE(cp->Calls().empty()) << err;
  }
}

// Covers the table, the filters and the refusal to show cleartext. The first token has been used
// once out of three and prints 1/3; the second leaves used_count and its expiry unset and prints
// 0/1 and the epoch.
TEST_F(IdentityTest, TokenList) {
  v1::ListJoinTokensResponse two;
  v1::JoinToken* a = two.add_tokens();
  a->set_id("jt-1");
  a->set_prefix("zjt_s3");
  a->set_agent_id("web-1");
  *a->mutable_expires_at() = TS("2025-03-01T12:05:00Z");
  a->set_used_count(1);
  a->set_max_uses(3);
  // The table has no column for the hash, so the expected text shows that it is left out.
  a->set_hash("h");
  (*a->mutable_metadata())["role"] = "web";
  (*a->mutable_metadata())["env"] = "prod";
  v1::JoinToken* b = two.add_tokens();
  b->set_id("jt-2");
  b->set_prefix("zjt_9q");
  b->set_agent_id("db-1");
  b->set_max_uses(1);
  // agent, unused and unexpired are the filters expected in the request. The replies are planted,
  // so these rows test what is asked of the server, not any filtering of the result.
  struct Case {
    std::vector<std::string> args;
    v1::ListJoinTokensResponse resp;
    std::string agent;
    bool unused, unexpired;
    std::string out;
  };
  const Case cases[] = {
      {{"token", "list"},
       two,
       "",
       false,
       false,
       "ID    PREFIX  AGENT  EXPIRES               USED  METADATA\n"
       "jt-1  zjt_s3  web-1  2025-03-01T12:05:00Z  1/3   env=prod,role=web\n"
       "jt-2  zjt_9q  db-1   1970-01-01T00:00:00Z  0/1   \u2014\n"},
      {{"token", "list", "--agent-id", "web-1", "--unused", "--unexpired"},
       v1::ListJoinTokensResponse(),
       "web-1",
       true,
       true,
       "no join tokens\n"},
      {{"token", "list", "-o", "json"}, v1::ListJoinTokensResponse(), "", false, false, "{}\n"},
  };
  for (const auto& c : cases) {
    cp->Reset();
    cp->Respond("IdentityService/ListJoinTokens", c.resp);
    auto r = Run(c.args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.out);
    // at() throws when no request was recorded, so a command that sent nothing fails here and does
    // not read past the end.
    auto req = cp->Requests<v1::ListJoinTokensRequest>("IdentityService/ListJoinTokens").at(0);
    EXPECT_EQ(req.agent_id(), c.agent);
    EXPECT_EQ(req.unused(), c.unused);
    EXPECT_EQ(req.has_unexpired_at(), c.unexpired);
    // The cutoff must be the fixture's clock in Unix seconds; the wall clock would give a
    // different number on each run.
    if (c.unexpired) {
      EXPECT_EQ(req.unexpired_at().seconds(), testing::Now().Unix());
    }
  }

  // A listing that carries a secret prints nothing of it, in either form.
  two.mutable_tokens(1)->set_token("zjt_9q_secret");
  // The secret sits on the second token, so the check has to go past the first one. Both formats
  // are run because they are printed by different code.
  for (const char* format : {"table", "json"}) {
    cp->Reset();
    cp->Respond("IdentityService/ListJoinTokens", two);
    auto r = Run({"token", "list", "-o", format});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(),
              "identity: ListJoinTokens returned cleartext Token for \"jt-2\" \u2014 refusing to print");
    // Even the harmless first row must not appear, which shows that the check is made before
    // printing starts.
    EXPECT_EQ(r.out, "");
  }
}

// An empty err means that success is expected. The two NotFound rows are successes with their own
// output, whereas PermissionDenied must come through as a failure.
TEST_F(IdentityTest, TokenRevokeAndCleanup) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    Reply reply;
    std::string out, err;
  };
  v1::CleanupJoinTokensResponse removed;
  removed.set_removed(3);
  const Case cases[] = {
      {{"token", "revoke", "t1"}, "DeleteJoinToken", Reply(), "revoked: t1\n", ""},
      {{"token", "revoke", "t1", "-o", "json"},
       "DeleteJoinToken",
       Reply(),
       "{\n  \"id\": \"t1\",\n  \"status\": \"revoked\"\n}\n",
       ""},
      {{"token", "revoke", "t1"},
       "DeleteJoinToken",
       Reply::Error(apiv1::Code::kNotFound, "no such token"),
       "token \"t1\" not found (already revoked?)\n",
       ""},
      {{"token", "revoke", "t1", "-o", "json"},
       "DeleteJoinToken",
       Reply::Error(apiv1::Code::kNotFound, "no such token"),
       "{\n"
       "  \"id\": \"t1\",\n"
       "  \"note\": \"token already absent \u2014 DeleteJoinToken is idempotent\",\n"
       "  \"status\": \"not_found\"\n"
       "}\n",
       ""},
      {{"token", "revoke", "t1"},
       "DeleteJoinToken",
       Reply::Error(apiv1::Code::kPermissionDenied, "admin only"),
       "",
       "DeleteJoinToken: rpc error: code = PermissionDenied desc = admin only"},
      {{"token", "revoke", ""}, "DeleteJoinToken", Reply(), "", "identity: token id is required"},
      {{"token", "revoke", "a", "b"}, "DeleteJoinToken", Reply(), "", "accepts 1 arg(s), received 2"},
      {{"token", "cleanup", "extra"},
       "CleanupJoinTokens",
       Reply().Send(removed),
       "removed 3 expired join token(s)\n",
       ""},
      {{"token", "cleanup", "-o", "json"}, "CleanupJoinTokens", Reply().Send(removed), "{\n  \"removed\": 3\n}\n", ""},
  };
  for (const auto& c : cases) {
    cp->Reset();
    cp->Respond("IdentityService/" + c.method, c.reply);
    auto r = Run(c.args);
    // A result without an error has an empty message, so one comparison serves the good and the
    // bad rows.
    EXPECT_EQ(r.err.Message(), c.err) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    // Rows that expect an error are skipped, since the empty ID and the surplus argument stop
    // before a request exists. The NotFound rows are kept: their request did go out.
    if (c.err.empty() && c.method == "DeleteJoinToken") {
      EXPECT_EQ(cp->Requests<v1::DeleteJoinTokenRequest>("IdentityService/DeleteJoinToken").at(0).id(), "t1");
    }
  }
}

}  // namespace
}  // namespace zeltra::cli::identity
