/*
 * Runs zeltra-cluster commands in-process against a test control plane and compares both sides:
 * the requests the server recorded and the exact text the command returned. The tests are mostly
 * tables. For each row the loop resets the server, installs replies, runs the command and only
 * then looks at output and requests, so that order must be kept. One table covers successful
 * commands, one covers errors the server answers, one covers errors found before any call, and the
 * last test covers where the bearer key comes from. The message builders at the top supply the
 * replies and match the expected text constants beside them.
 */
#include "internal/cli/cluster/cluster.h"

#include <functional>

#include "internal/cli/cluster/cluster_testing.h"
#include "zeltrane/core/v1/cluster.pb.h"

namespace zeltra::cli::cluster {
namespace {

namespace v1 = zeltrane::core::v1;
using testcontrolplane::Reply;
using testing::ClusterTest;
using testing::TS;

// Role and status come in as plain ints and are cast, so a caller can also pass a number the enum
// has no name for. FourMembers does this with role 9.
v1::ClusterMember Member(std::string id, std::string name, std::string addr, int role, int status,
                         std::string version) {
  v1::ClusterMember m;
  m.set_id(id);
  m.set_name(name);
  m.set_address(addr);
  m.set_role(static_cast<v1::ClusterMemberRole>(role));
  m.set_status(static_cast<v1::ClusterMemberStatus>(status));
  m.set_version(version);
  *m.mutable_joined_at() = TS("2025-01-01T00:00:00Z");  // never shown in text
  return m;
}

// The four rows are chosen for their edge cases: m2 has no version, m-3 has neither name nor
// address, and m4 has role 9, which must print as "unspecified". The total is a parameter because
// it need not match the rows: FourMembers(40) still holds four members, and `members` must print
// "total: 40".
v1::ListMembersResponse FourMembers(int total) {
  v1::ListMembersResponse r;
  *r.add_members() = Member("m1", "cp-1", "10.0.0.1:5397", 1, 1, "1.4.0");
  *r.add_members() = Member("m2", "cp-2", "10.0.0.2:5397", 2, 2, "");
  *r.add_members() = Member("m-3", "", "", 3, 3, "1.3.9");
  *r.add_members() = Member("m4", "cp-4", "10.0.0.4:5397", 9, 4, "1.4.0");
  r.set_total_count(total);
  return r;
}

// Columns as wide as their widest cell plus two blanks; the last cell as it is.
const char kFourMembers[] =
    "ID   NAME  ADDRESS        ROLE         STATUS       VERSION\n"
    "m1   cp-1  10.0.0.1:5397  leader       healthy      1.4.0\n"
    "m2   cp-2  10.0.0.2:5397  follower     degraded     \n"
    "m-3                       learner      unreachable  1.3.9\n"
    "m4   cp-4  10.0.0.4:5397  unspecified  left         1.4.0\n";
// The first member alone. Column widths follow the rows shown, so ROLE and STATUS are narrower
// here than in kFourMembers and the two texts cannot share a row.
const char kLeaderRow[] =
    "ID  NAME  ADDRESS        ROLE    STATUS   VERSION\n"
    "m1  cp-1  10.0.0.1:5397  leader  healthy  1.4.0\n";

// The election time carries half a second on purpose: the text form drops it and prints 08:30:00Z,
// while JSON keeps it as 08:30:00.500Z.
v1::GetClusterStatusResponse Status() {
  v1::GetClusterStatusResponse s;
  s.set_cluster_id("prod");
  s.set_leader_id("m1");
  s.set_member_count(4);
  s.set_healthy_count(1);
  s.set_quorum(true);
  *s.mutable_last_election_at() = TS("2025-03-01T08:30:00.5Z");
  return s;
}

// One command: what the server answers, what it must have been asked, and
// what the command prints.
struct Case {
  std::string name;
  std::vector<std::string> args;
  // Pairs of method and reply. The pointers are to the protobuf base class because one command may
  // need replies of different message types, as `status` does.
  std::vector<std::pair<std::string, std::shared_ptr<google::protobuf::Message>>> replies;
  // Left null where the output alone proves enough; the loop tests it before calling.
  std::function<void(const testcontrolplane::Server&)> check_requests;
  // Compared whole, so column blanks and the final newline count. In a table, an empty last cell
  // leaves its two separating blanks at the end of the line.
  std::string out;
};

// Moves a message of a concrete type into a shared pointer to the protobuf base, so that replies
// of unlike types fit in one list. T is deduced from the argument, and the object is still created
// as T, so it keeps its full type behind the base pointer.
template <class T>
std::shared_ptr<google::protobuf::Message> Msg(T m) {
  return std::make_shared<T>(std::move(m));
}

TEST_F(ClusterTest, CommandsAskAndPrint) {
  v1::GetClusterStatusResponse bare;  // no leader, no members, no election
  v1::GetClusterStatusResponse zero_election = Status();
  // These are the seconds of 0001-01-01T00:00:00Z counted from the Unix epoch. The field is
  // therefore present but holds the zero time, and the output must be "-" just as when the field
  // is absent.
  zero_election.mutable_last_election_at()->set_seconds(-62135596800);
  // Status() left half a second in the nanos. Without clearing them the time would lie just after
  // the zero time instead of on it.
  zero_election.mutable_last_election_at()->set_nanos(0);
  zero_election.set_quorum(false);
  v1::GetLeaderResponse leader;
  *leader.mutable_leader() = FourMembers(0).members(0);
  leader.set_term(7);
  v1::GetMemberResponse one;
  *one.mutable_member() = FourMembers(0).members(0);
  v1::TransferLeaderResponse moved;
  moved.mutable_new_leader()->set_id("m2");
  v1::RebalanceResponse rebalanced;
  rebalanced.set_reassigned_agents(4);
  rebalanced.set_detail("moved 4 agents to m2");
  v1::RebalanceResponse nothing;

  // The expected requests and texts stand next to the replies that lead to them. Two rows may run
  // the same command with different replies, so the row name, not the command, identifies a
  // failure.
  const Case cases[] = {
      {"status",
       {"status"},
       {{"ClusterService/GetClusterStatus", Msg(Status())}, {"ClusterService/ListMembers", Msg(FourMembers(4))}},
       [](const auto& cp) {
         // Asserted rather than expected, because the next line indexes into the list. The two
         // calls also have an order: the cluster status is asked for first, then the members.
         ASSERT_EQ(cp.Calls().size(), 2u);
         EXPECT_EQ(cp.Calls()[0].method, "/zeltrane.core.v1.ClusterService/GetClusterStatus");
         // `template` is required here: cp has a deduced type, so without the keyword the `<`
         // after Requests would be parsed as a comparison. Status 0 means that no filter was sent.
         EXPECT_EQ(cp.template Requests<v1::ListMembersRequest>("ClusterService/ListMembers")[0].status(), 0);
       },
       std::string("cluster:   prod\n"
                   "leader:    m1\n"
                   "members:   4 (healthy 1)\n"
                   "quorum:    true\n"
                   "election:  2025-03-01T08:30:00Z\n"
                   "\n") +
           kFourMembers},
      {"status of an empty cluster",
       {"status"},
       {{"ClusterService/GetClusterStatus", Msg(bare)}, {"ClusterService/ListMembers", Msg(v1::ListMembersResponse())}},
       nullptr,
       "cluster:   \n"
       "leader:    -\n"
       "members:   0 (healthy 0)\n"
       "quorum:    false\n"
       "election:  -\n"},
      {"status with the zero election time",
       {"status"},
       {{"ClusterService/GetClusterStatus", Msg(zero_election)},
        {"ClusterService/ListMembers", Msg(v1::ListMembersResponse())}},
       nullptr,
       "cluster:   prod\n"
       "leader:    m1\n"
       "members:   4 (healthy 1)\n"
       "quorum:    false\n"
       "election:  -\n"},
      {"status as JSON is the status alone",
       {"status", "-o", "json"},
       {{"ClusterService/GetClusterStatus", Msg(Status())}, {"ClusterService/ListMembers", Msg(FourMembers(4))}},
       [](const auto& cp) { EXPECT_EQ(cp.Calls("ClusterService/ListMembers").size(), 1u); },
       "{\n"
       "  \"clusterId\": \"prod\",\n"
       "  \"leaderId\": \"m1\",\n"
       "  \"memberCount\": 4,\n"
       "  \"healthyCount\": 1,\n"
       "  \"quorum\": true,\n"
       "  \"lastElectionAt\": \"2025-03-01T08:30:00.500Z\"\n"
       "}\n"},
      {"members with the server's total",
       {"members"},
       {{"ClusterService/ListMembers", Msg(FourMembers(40))}},
       [](const auto& cp) {
         // With no flags the request must go out with its filter and paging fields at their
         // defaults. The total of 40 in the output can only come from the reply, since just four
         // rows are returned.
         auto reqs = cp.template Requests<v1::ListMembersRequest>("ClusterService/ListMembers");
         ASSERT_EQ(reqs.size(), 1u);
         EXPECT_EQ(reqs[0].status(), 0);
         EXPECT_EQ(reqs[0].page_size(), 0);
         EXPECT_EQ(reqs[0].page_token(), "");
       },
       std::string(kFourMembers) + "total: 40\n"},
      {"members filtered",
       {"members", "--status", "unreachable"},
       {{"ClusterService/ListMembers", Msg(v1::ListMembersResponse())}},
       [](const auto& cp) {
         // The word given to --status arrives as the enum value. Indexing [0] relies on the loop,
         // which runs this check only after the command has succeeded. The empty reply also shows
         // that the header and "total: 0" are printed without any rows.
         EXPECT_EQ(cp.template Requests<v1::ListMembersRequest>("ClusterService/ListMembers")[0].status(),
                   v1::CLUSTER_MEMBER_STATUS_UNREACHABLE);
       },
       "ID  NAME  ADDRESS  ROLE  STATUS  VERSION\n"
       "total: 0\n"},
      {"one member by id; the filter is not sent",
       {"members", "m1", "--status", "left"},
       {{"ClusterService/GetMember", Msg(one)}},
       [](const auto& cp) {
         // An id switches the command from ListMembers to GetMember, and this is the only call
         // made. The --status value is accepted but has no effect: the filter says "left", yet the
         // healthy member is printed.
         ASSERT_EQ(cp.Calls().size(), 1u);
         EXPECT_EQ(cp.template Requests<v1::GetMemberRequest>("ClusterService/GetMember")[0].member_id(), "m1");
       },
       kLeaderRow},
      {"leader",
       {"leader"},
       {{"ClusterService/GetLeader", Msg(leader)}},
       nullptr,
       std::string("leader: m1  term: 7\n") + kLeaderRow},
      {"no leader",
       {"leader"},
       {{"ClusterService/GetLeader", Msg(v1::GetLeaderResponse())}},
       nullptr,
       "leader: -  (no leader elected)\n"},
      {"add",
       {"add", "--name", "cp-9", "--address", "10.0.0.9:5397"},
       {{"ClusterService/AddMember", Msg(v1::AddMemberResponse())}},
       [](const auto& cp) {
         // The reply to this request carries no member, and the command still prints a row: blank
         // text cells and "unspecified" for both role and status.
         auto req = cp.template Requests<v1::AddMemberRequest>("ClusterService/AddMember")[0];
         EXPECT_EQ(req.name(), "cp-9");
         EXPECT_EQ(req.address(), "10.0.0.9:5397");
         // The command line gave no join token, so the field must be empty rather than filled with
         // something made up.
         EXPECT_EQ(req.join_token(), "");
       },
       "ID  NAME  ADDRESS  ROLE         STATUS       VERSION\n"
       "                   unspecified  unspecified  \n"},
      {"remove prints its line even as JSON",
       {"remove", "m4", "--force", "-o", "json"},
       {{"ClusterService/RemoveMember", Msg(v1::RemoveMemberResponse())}},
       [](const auto& cp) {
         // The flag -o json is accepted here but does not change the output; the reply is an empty
         // message and the result stays a plain line.
         auto req = cp.template Requests<v1::RemoveMemberRequest>("ClusterService/RemoveMember")[0];
         EXPECT_EQ(req.member_id(), "m4");
         EXPECT_TRUE(req.force());
       },
       "removed: m4\n"},
      {"transfer-leader to a target",
       {"transfer-leader", "--target", "m2"},
       {{"ClusterService/TransferLeader", Msg(moved)}},
       [](const auto& cp) {
         // The target goes into the request, but the printed id is taken from new_leader in the
         // reply. Here both are m2.
         EXPECT_EQ(
             cp.template Requests<v1::TransferLeaderRequest>("ClusterService/TransferLeader")[0].target_member_id(),
             "m2");
       },
       "transferred: new leader m2\n"},
      {"transfer-leader without an answer",
       {"transfer-leader"},
       {{"ClusterService/TransferLeader", Msg(v1::TransferLeaderResponse())}},
       [](const auto& cp) {
         // Without --target the command still calls the server, with an empty id. The reply names
         // no new leader, so the text says only that the transfer was initiated.
         EXPECT_EQ(
             cp.template Requests<v1::TransferLeaderRequest>("ClusterService/TransferLeader")[0].target_member_id(),
             "");
       },
       "transfer initiated\n"},
      {"rebalance",
       {"rebalance", "--dry-run"},
       {{"ClusterService/Rebalance", Msg(rebalanced)}},
       [](const auto& cp) {
         // Both the count and the detail line are printed from the reply; a dry run differs in the
         // request, not in the form of the output.
         EXPECT_TRUE(cp.template Requests<v1::RebalanceRequest>("ClusterService/Rebalance")[0].dry_run());
       },
       "reassigned agents: 4\n"
       "detail: moved 4 agents to m2\n"},
      {"rebalance without detail",
       {"rebalance"},
       {{"ClusterService/Rebalance", Msg(nothing)}},
       [](const auto& cp) {
         // Pairs with the row above to show that dry_run follows the flag and is off by default.
         // With an empty detail the "detail:" line is left out, while a count of 0 is still
         // printed.
         EXPECT_FALSE(cp.template Requests<v1::RebalanceRequest>("ClusterService/Rebalance")[0].dry_run());
       },
       "reassigned agents: 0\n"},
      {"rebalance as JSON",
       {"rebalance", "-o", "json"},
       {{"ClusterService/Rebalance", Msg(rebalanced)}},
       nullptr,
       "{\n  \"reassignedAgents\": 4,\n  \"detail\": \"moved 4 agents to m2\"\n}\n"},
  };
  for (const auto& c : cases) {
    // Drops the replies and recorded calls of the previous row. Otherwise the checks that count
    // calls, such as the one expecting exactly one ListMembers, would also see those of earlier
    // rows.
    cp->Reset();
    for (const auto& [method, msg] : c.replies) cp->Respond(method, *msg);
    auto r = Run(c.args);
    // Ends the whole test at the first command that fails, so the request checks below, which
    // index the first recorded request, are not reached without a successful run.
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.out, c.out) << c.name;
    // An ASSERT that fails inside the check returns from the check alone, so the loop then goes on
    // with the next row.
    if (c.check_requests) c.check_requests(*cp);
  }
}

// The error text is a prefix for the call followed by the gRPC status. The prefix is the method
// name, except for `rebalance`, which uses "rebalance rpc: ".
TEST_F(ClusterTest, FailuresNameTheCall) {
  const std::string down = "rpc error: code = Unavailable desc = down";
  struct Fail {
    std::vector<std::string> args;
    std::string failing;  // the method answering an error; others answer empty
    std::string err;
  };
  const Fail cases[] = {
      {{"status"}, "ClusterService/GetClusterStatus", "GetClusterStatus: " + down},
      {{"status"}, "ClusterService/ListMembers", "ListMembers: " + down},
      {{"members"}, "ClusterService/ListMembers", "ListMembers: " + down},
      {{"members", "m1"}, "ClusterService/GetMember", "GetMember: " + down},
      {{"leader"}, "ClusterService/GetLeader", "GetLeader: " + down},
      {{"add"}, "ClusterService/AddMember", "AddMember: " + down},
      {{"remove", "m1"}, "ClusterService/RemoveMember", "RemoveMember: " + down},
      {{"transfer-leader"}, "ClusterService/TransferLeader", "TransferLeader: " + down},
      {{"rebalance"}, "ClusterService/Rebalance", "rebalance rpc: " + down},
  };
  for (const auto& c : cases) {
    cp->Reset();
    // `status` makes two calls, so the one that is not under test must answer. For the second row
    // GetClusterStatus gets an empty reply, and only then can the ListMembers failure be reached.
    for (const char* m : {"ClusterService/GetClusterStatus", "ClusterService/ListMembers"}) {
      if (c.failing != m) cp->Respond(m, Reply());
    }
    cp->Respond(c.failing, Reply::Error(apiv1::Code::kUnavailable, "down"));
    auto r = Run(c.args);
    ASSERT_TRUE(r.err) << c.args[0];
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0];
    // Nothing may be printed on failure, not even the part already known: when ListMembers fails
    // after GetClusterStatus has succeeded, the output is still empty.
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  cp->Reset();
  // A code other than Unavailable, with the server's own words, must pass through in the same
  // form.
  cp->Respond("ClusterService/AddMember", Reply::Error(apiv1::Code::kUnimplemented, "members self-register"));
  EXPECT_EQ(Run({"add"}).err.Message(), "AddMember: rpc error: code = Unimplemented desc = members self-register");
}

// Every row must fail from its arguments alone. A working server address is supplied, and the
// recorded calls are checked afterwards, so an error that came only after a request would be
// noticed.
TEST_F(ClusterTest, LocalChecksComeBeforeAnyCall) {
  struct Check {
    std::vector<std::string> args;
    std::string err;
  };
  const Check cases[] = {
      {{"-o", "yaml", "status"}, "cluster: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"members", "-o", "JSON"}, "cluster: invalid --output \"JSON\" (want \"table\" or \"json\")"},
      // The filter is checked first, and case matters.
      {{"members", "--status", "Healthy", "-o", "yaml"}, "--status: unknown value \"Healthy\""},
      {{"remove", "m1", "-o", "text"}, "cluster: invalid --output \"text\" (want \"table\" or \"json\")"},
      {{"status", "--server", ""}, "cluster: --server is required"},
      {{"remove"}, "accepts 1 arg(s), received 0"},
      {{"members", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"leader", "x"}, "unknown command \"x\" for \"zeltra-cluster leader\""},
  };
  for (const auto& c : cases) {
    cp->Reset();
    // The address goes in front of the row's arguments so that a row can override it: with `status
    // --server ""` the later, empty value wins and the command reports that --server is required.
    std::vector<std::string> args = {"--server", cp->address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Uses the free Run with a fresh command, because the fixture's own Run supplies --server
    // itself and this test needs control over where the flag stands.
    auto r = cpclient::testing::Run(NewClusterCommand(), args);
    ASSERT_TRUE(r.err) << c.args[0];
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0];
    EXPECT_TRUE(cp->Calls().empty()) << c.args[0];
  }
}

// Each entry gives the key flag, the environment value and the expected header. The flag wins when
// both are set ("k" and "e" send "Bearer k"), an empty flag falls back to the environment, and
// with neither the header is empty.
TEST_F(ClusterTest, BearerKeyFromFlagOrEnvironment) {
  const cpclient::testing::CommandCall leader[] = {{{"leader"}, "ClusterService/GetLeader"}};
  ExpectKeysSent(
      leader, {{"k", std::nullopt, "Bearer k"}, {"", "e", "Bearer e"}, {"k", "e", "Bearer k"}, {"", std::nullopt, ""}});
}

}  // namespace
}  // namespace zeltra::cli::cluster
