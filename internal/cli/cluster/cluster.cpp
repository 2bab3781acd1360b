/*
 * Builds the zeltra-cluster command tree, in which each subcommand turns its flags and arguments
 * into a ClusterService request and prints the reply. NewClusterCommand creates the root and one
 * shared Program, and every subcommand's run function keeps a reference to that Program for its
 * remote connection. A run checks the output format before it contacts the server, then makes its
 * call and writes either the reply as JSON or a short text. Errors pass up through the ZELTRA_TRY
 * macros, so nothing is printed unless the calls succeeded.
 */
#include "internal/cli/cluster/cluster.h"

#include <ostream>

#include "internal/cli/cluster/program.h"
#include "internal/cli/cpclient/timestamps.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::cluster {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

// Takes the options by value and overwrites the help texts and the silence setting, so whatever a
// caller put in those three fields is lost; name and descriptions pass through.
Root NewRoot(cpclient::PluginRootOptions opts, Deps deps) {
  opts.ServerHelp = "cluster-service gRPC address (host:port)";
  opts.OutputHelp = "output format: table | json";
  // A failing command shows the parser's "Error:" line and its usage text
  // before the program's own line.
  opts.Silence = Silence::None;
  auto plugin = cpclient::NewPlugin<v1::ClusterService>(kPrefix, opts, deps.Dial);
  // The remote moves into a const Program under shared ownership, because several commands use it
  // and none may change it.
  return {std::move(plugin.root), std::make_shared<const Program>(Program{std::move(plugin.remote)})};
}

namespace {

std::string RoleName(v1::ClusterMemberRole role) {
  switch (role) {
    case v1::CLUSTER_MEMBER_ROLE_LEADER: return "leader";
    case v1::CLUSTER_MEMBER_ROLE_FOLLOWER: return "follower";
    case v1::CLUSTER_MEMBER_ROLE_LEARNER: return "learner";
    // Also catches numbers this build does not know, which proto3 enums let through, so a newer
    // server cannot break the table.
    default: return "unspecified";
  }
}

std::string StatusName(v1::ClusterMemberStatus status) {
  switch (status) {
    case v1::CLUSTER_MEMBER_STATUS_HEALTHY: return "healthy";
    case v1::CLUSTER_MEMBER_STATUS_DEGRADED: return "degraded";
    case v1::CLUSTER_MEMBER_STATUS_UNREACHABLE: return "unreachable";
    case v1::CLUSTER_MEMBER_STATUS_LEFT: return "left";
    default: return "unspecified";
  }
}

// Empty strings stay empty here; an absent member is a row of empty cells.
table::Table MemberTable(const google::protobuf::RepeatedPtrField<v1::ClusterMember>& members) {
  table::Table t({"ID", "NAME", "ADDRESS", "ROLE", "STATUS", "VERSION"});
  for (const v1::ClusterMember& m : members) {
    // Cells follow the order of the header above; a new column has to be added in both places.
    t.AddRow({m.id(), m.name(), m.address(), RoleName(m.role()), StatusName(m.status()), m.version()});
  }
  return t;
}

// Wraps one member in a list so that single and listed members share one layout. A member missing
// from the reply reads as the default message: its text cells are empty, and role and status fall
// to "unspecified".
table::Table OneMember(const v1::ClusterMember& m) {
  google::protobuf::RepeatedPtrField<v1::ClusterMember> one;
  *one.Add() = m;
  return MemberTable(one);
}

// An unset timestamp reads as the default message, the same as a real time of zero seconds, so the
// caller passes the has_ flag along to tell them apart.
std::string FormatTS(bool present, const google::protobuf::Timestamp& ts) {
  return cpclient::FormatTimestamp(present, ts, cpclient::kDashWhenUnset);
}

// --status of `members`, case-sensitive; 0 sends no filter.
Result<v1::ClusterMemberStatus> ParseStatusFilter(const std::string& text) {
  // A missing --status and an explicit empty one both end here and mean every status. "Healthy"
  // with a capital matches no line below and is refused.
  if (text.empty()) return v1::CLUSTER_MEMBER_STATUS_UNSPECIFIED;
  if (text == "healthy") return v1::CLUSTER_MEMBER_STATUS_HEALTHY;
  if (text == "degraded") return v1::CLUSTER_MEMBER_STATUS_DEGRADED;
  if (text == "unreachable") return v1::CLUSTER_MEMBER_STATUS_UNREACHABLE;
  if (text == "left") return v1::CLUSTER_MEMBER_STATUS_LEFT;
  return Errorf("--status: unknown value %q", text);
}

std::unique_ptr<command::Command> NewStatus(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("status", "Show cluster status: members, leader, health, quorum");
  cmd->args = command::NoArgs();
  cmd->run = [p](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    // One session carries both calls below, so they share what Open set up.
    ZELTRA_ASSIGN_OR_RETURN(auto session, p->remote.Open(c.context()));
    ZELTRA_ASSIGN_OR_RETURN(auto status,
                            session.Call("GetClusterStatus", &Client::GetClusterStatus, v1::GetClusterStatusRequest()));
    ZELTRA_ASSIGN_OR_RETURN(auto members, session.Call("ListMembers", &Client::ListMembers, v1::ListMembersRequest()));
    // JSON prints the status reply alone, yet the member list has been fetched by now, so a
    // failing ListMembers fails the command in this format as well.
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), status);
    std::string text = Sprintf("cluster:   %s\n", status.cluster_id());
    text += Sprintf("leader:    %s\n", status.leader_id().empty() ? "-" : status.leader_id());
    // The counts come from the status reply, not from the member list, so they may differ from the
    // rows below if the cluster changes between the two calls.
    text += Sprintf("members:   %d (healthy %d)\n", status.member_count(), status.healthy_count());
    text += Sprintf("quorum:    %t\n", status.quorum());
    text += Sprintf("election:  %s\n", FormatTS(status.has_last_election_at(), status.last_election_at()));
    // With no members the table is left out altogether, header and blank line included.
    if (members.members_size() > 0) text += "\n" + MemberTable(members.members()).Render();
    return cpclient::WriteText(c.out(), text);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewMembers(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("members [id]", "List cluster members, or show one by ID");
  cmd->args = command::MaximumNArgs(1);
  // The flag parser writes through the raw pointer after this function has returned. The copy
  // captured by the run function keeps the string alive for as long as the command can run; the
  // other commands hold their flags the same way.
  auto status = std::make_shared<std::string>();
  cmd->Flags().StringVar(status.get(), "status", "", "", "filter by status: healthy | degraded | unreachable | left");
  cmd->run = [p, status](command::Command& c, const command::Args& args) -> Error {
    // Parsed first, so a bad --status is reported before a bad --output and before any call, even
    // when an id is given.
    ZELTRA_ASSIGN_OR_RETURN(v1::ClusterMemberStatus filter, ParseStatusFilter(*status));
    ZELTRA_TRY(p->remote.CheckOutput());
    if (!args.empty()) {
      // One member by id; the filter was checked but has nothing to filter.
      v1::GetMemberRequest req;
      req.set_member_id(args[0]);
      ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "GetMember", &Client::GetMember, req));
      if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
      return cpclient::WriteTable(c.out(), OneMember(resp.member()));
    }
    v1::ListMembersRequest req;
    req.set_status(filter);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "ListMembers", &Client::ListMembers, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // The total is the server's own count rather than the number of rows printed.
    return cpclient::WriteText(c.out(),
                               MemberTable(resp.members()).Render() + Sprintf("total: %d\n", resp.total_count()));
  };
  return cmd;
}

std::unique_ptr<command::Command> NewLeader(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("leader", "Show the current cluster leader");
  cmd->args = command::NoArgs();
  cmd->run = [p](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(auto resp,
                            p->remote.Call(c.context(), "GetLeader", &Client::GetLeader, v1::GetLeaderRequest()));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // Without this check an absent leader would print as an empty id with a row of defaults.
    if (!resp.has_leader()) return cpclient::WriteText(c.out(), "leader: -  (no leader elected)\n");
    return cpclient::WriteText(c.out(), Sprintf("leader: %s  term: %d\n", resp.leader().id(), resp.term()) +
                                            OneMember(resp.leader()).Render());
  };
  return cmd;
}

struct AddFlags {
  std::string name, address;
};

std::unique_ptr<command::Command> NewAdd(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>(
      "add", "Add a member (passthrough \u2014 members self-register; server returns Unimplemented)");
  cmd->args = command::NoArgs();
  auto f = std::make_shared<AddFlags>();
  cmd->Flags().StringVar(&f->name, "name", "", "", "member name");
  cmd->Flags().StringVar(&f->address, "address", "", "", "member address (host:port)");
  // Neither flag is required: missing values go out as empty strings, and judging them is left to
  // the server.
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::AddMemberRequest req;
    req.set_name(f->name);
    req.set_address(f->address);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "AddMember", &Client::AddMember, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return cpclient::WriteTable(c.out(), OneMember(resp.member()));
  };
  return cmd;
}

std::unique_ptr<command::Command> NewRemove(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("remove <id>", "Remove (evict) a member by ID");
  // Guarantees that args[0] exists when the run function reads it.
  cmd->args = command::ExactArgs(1);
  auto force = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(force.get(), "force", "", false, "force eviction even if the member appears healthy");
  cmd->run = [p, force](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::RemoveMemberRequest req;
    req.set_member_id(args[0]);
    req.set_force(*force);
    ZELTRA_TRY(p->remote.Call(c.context(), "RemoveMember", &Client::RemoveMember, req));
    // The reply has no fields: the line is the answer in either format.
    return cpclient::WriteText(c.out(), Sprintf("removed: %s\n", args[0]));
  };
  return cmd;
}

std::unique_ptr<command::Command> NewTransferLeader(std::shared_ptr<const Program> p) {
  auto cmd =
      std::make_unique<command::Command>("transfer-leader", "Transfer leadership (optionally to a target member)");
  cmd->args = command::NoArgs();
  auto target = std::make_shared<std::string>();
  cmd->Flags().StringVar(target.get(), "target", "", "", "target member ID (optional)");
  // Without --target the request carries an empty id; no member is picked on this side.
  cmd->run = [p, target](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::TransferLeaderRequest req;
    req.set_target_member_id(*target);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "TransferLeader", &Client::TransferLeader, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // A reply may succeed without naming a new leader. The text then claims only that the transfer
    // has begun, instead of printing an empty id.
    if (!resp.has_new_leader()) return cpclient::WriteText(c.out(), "transfer initiated\n");
    return cpclient::WriteText(c.out(), Sprintf("transferred: new leader %s\n", resp.new_leader().id()));
  };
  return cmd;
}

std::unique_ptr<command::Command> NewRebalance(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("rebalance", "Trigger a shard rebalance");
  cmd->args = command::NoArgs();
  auto dry_run = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(dry_run.get(), "dry-run", "", false, "preview only (server returns Unimplemented in v1.0)");
  cmd->run = [p, dry_run](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::RebalanceRequest req;
    req.set_dry_run(*dry_run);
    // The label becomes the prefix of a failed call's message, so errors here start with
    // "rebalance rpc:", unlike the other commands, which use the method name.
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "rebalance rpc", &Client::Rebalance, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    std::string text = Sprintf("reassigned agents: %d\n", resp.reassigned_agents());
    if (!resp.detail().empty()) text += Sprintf("detail: %s\n", resp.detail());
    return cpclient::WriteText(c.out(), text);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> NewClusterCommand(Deps deps) {
  Root root =
      NewRoot({.Name = "zeltra-cluster",
               .Short = "Zeltrane Core cluster operator CLI",
               .Long = Sprintf("Operator surface for the Zeltrane Core clustering control plane.\n\n"
                               "Talks to the ClusterService gRPC on a running zeltra-server (default %s). `add` is a "
                               "contract passthrough \u2014 members self-register on start, so the server returns "
                               "Unimplemented.",
                               cpclient::kDefaultServer)},
              std::move(deps));
  // Each constructor gets its own shared reference to the Program, so it outlives the local Root
  // for as long as any of these commands exists.
  root.cmd->AddCommand(NewStatus(root.program));
  root.cmd->AddCommand(NewMembers(root.program));
  root.cmd->AddCommand(NewLeader(root.program));
  root.cmd->AddCommand(NewAdd(root.program));
  root.cmd->AddCommand(NewRemove(root.program));
  root.cmd->AddCommand(NewTransferLeader(root.program));
  root.cmd->AddCommand(NewRebalance(root.program));
  root.cmd->AddCommand(NewBackup(root.program));
  root.cmd->AddCommand(NewRestore(root.program));
  // The move is needed: cmd is a member of a local, not a local itself, so it would not be moved
  // implicitly, and a unique_ptr cannot be copied.
  return std::move(root.cmd);
}

}  // namespace zeltra::cli::cluster
