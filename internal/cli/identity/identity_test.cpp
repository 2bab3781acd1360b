/*
 * Runs the identity program in-process against a test control plane and checks what the status,
 * token and ca commands print, what they call and how they fail. The tests are tables of argument
 * lists with the expected result; the loop body resets the control plane, plants a reply and runs
 * the command. The reset has to come first, because the call counts and the empty-call checks
 * would otherwise see calls of the row before. Times are measured against the fixture's fixed
 * clock of 12:00:00 on 2025-03-01, so uptime and remaining times can be compared as exact text.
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

// The times are picked to show rounding. A start at 09:29:45 is 2h30m15s before the fixed clock
// and prints as 2h30m0s; a root expiry 3 days, 5 hours and 10 minutes ahead prints as 3d5h; a
// signing expiry exactly one day ahead stays in hours, as 24h0m0s.
TEST_F(IdentityTest, StatusTable) {
  v1::GetStatusResponse running;
  running.set_started(true);
  running.set_trust_domain("zeltra.test");
  *running.mutable_started_at() = TS("2025-03-01T09:29:45Z");
  *running.mutable_root_expires_at() = TS("2025-03-04T17:10:00Z");
  *running.mutable_signing_expires_at() = TS("2025-03-02T12:00:00Z");
  running.set_watcher_count(3);
  running.set_token_total(10);
  running.set_token_unused(4);
  running.set_token_expired(2);
  // The signing expiry set below lies a day before the fixed clock, so its date is still printed
  // but the remaining time becomes the placeholder. In JSON the unset fields are left out
  // altogether.
  v1::GetStatusResponse stopped;
  *stopped.mutable_signing_expires_at() = TS("2025-02-28T12:00:00Z");
  struct Case {
    v1::GetStatusResponse resp;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {running,
       {"status"},
       "FIELD             VALUE\n"
       "Status            running\n"
       "TrustDomain       zeltra.test\n"
       "StartedAt         2025-03-01T09:29:45Z\n"
       "Uptime            2h30m0s\n"
       "RootExpiresAt     2025-03-04T17:10:00Z\n"
       "RootRemaining     3d5h\n"
       "SigningExpiresAt  2025-03-02T12:00:00Z\n"
       "SigningRemaining  24h0m0s\n"
       "Watchers          3\n"
       "Tokens total      10\n"
       "Tokens unused     4\n"
       "Tokens expired    2\n"},
      // No start time: a placeholder and no uptime; no root expiry: no rows.
      {stopped,
       {"status", "extra", "args"},
       "FIELD             VALUE\n"
       "Status            STOPPED \u2014 provider not running\n"
       "TrustDomain       \n"
       "StartedAt         \u2014\n"
       "SigningExpiresAt  2025-02-28T12:00:00Z\n"
       "SigningRemaining  \u2014\n"
       "Watchers          0\n"
       "Tokens total      0\n"
       "Tokens unused     0\n"
       "Tokens expired    0\n"},
      {stopped,
       {"status", "-o", "json"},
       "{\n"
       "  \"signingExpiresAt\": \"2025-02-28T12:00:00Z\"\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    cp->Reset();
    cp->Respond("IdentityService/GetStatus", c.resp);
    auto r = Run(c.args);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(cp->Calls("IdentityService/GetStatus").size(), 1u);
  }
}

TEST_F(IdentityTest, EveryRemoteCommandChecksOutputFirstAndSendsTheKey) {
  const std::pair<std::vector<std::string>, std::string> commands[] = {
      {{"status"}, "IdentityService/GetStatus"},
      {{"token", "create", "--agent-id", "a"}, "IdentityService/CreateJoinToken"},
      {{"token", "list"}, "IdentityService/ListJoinTokens"},
      {{"token", "revoke", "t1"}, "IdentityService/DeleteJoinToken"},
      {{"token", "cleanup"}, "IdentityService/CleanupJoinTokens"},
      {{"ca", "rotate-signing"}, "IdentityService/RotateSigningCA"},
      {{"ca", "export"}, "IdentityService/ExportCA"},
  };
  for (const auto& [args, method] : commands) {
    cp->Reset();
    // A good reply is planted although no call is expected, so the error below can come only from
    // the output check.
    cp->Respond(method, Reply());
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-o", "yaml"});
    auto r = Run(a);
    ASSERT_TRUE(r.err) << method;
    EXPECT_EQ(r.err.Message(), "identity: invalid --output \"yaml\" (want \"table\" or \"json\")") << method;
    EXPECT_TRUE(cp->Calls().empty()) << method;

    // The fixture's Run adds its own --server, so this case goes through the plain helper with an
    // explicit empty one.
    std::vector<std::string> no_server = {"--server", ""};
    no_server.insert(no_server.begin(), args.begin(), args.end());
    EXPECT_EQ(cpclient::testing::Run(NewCommand(), no_server).err.Message(), "identity: --server is required");
  }
  ExpectKeysSent(commands, {{"k", std::nullopt, "Bearer k"}, {std::nullopt, std::nullopt, ""}});
}

// The message is the bare method name, a colon and the status text, as in "GetStatus: rpc error:
// code = Unavailable desc = down". Standard output must stay empty, so a script never reads half a
// result.
TEST_F(IdentityTest, FailuresNameTheCall) {
  const std::string down = "rpc error: code = Unavailable desc = down";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"status"}, "GetStatus"},
      {{"token", "create", "--agent-id", "a"}, "CreateJoinToken"},
      {{"token", "list"}, "ListJoinTokens"},
      {{"token", "revoke", "t1"}, "DeleteJoinToken"},
      {{"token", "cleanup"}, "CleanupJoinTokens"},
      {{"ca", "rotate-signing"}, "RotateSigningCA"},
      {{"ca", "export"}, "ExportCA"},
      {{"ca", "info"}, "GetCAInfo"},
  };
  for (const auto& [args, method] : cases) {
    cp->Reset();
    cp->Respond("IdentityService/" + method, Reply::Error(apiv1::Code::kUnavailable, "down"));
    auto r = Run(args);
    ASSERT_TRUE(r.err) << method;
    EXPECT_EQ(r.err.Message(), method + ": " + down);
    EXPECT_EQ(r.out, "") << method;
  }
}

}  // namespace
}  // namespace zeltra::cli::identity
