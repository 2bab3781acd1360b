/*
 * Builds the `agent` command group, whose subcommands turn flags into ControlPlaneService calls
 * and print the replies as a table, a text line or JSON. NewCommand settles the dial function and
 * hands every subcommand a Group, which is copied into its run closure so that global flags and
 * connection setup are shared. A run validates --output and its own flags first, then opens a
 * session, makes its calls and renders the result. That order means bad input fails before a
 * connection is attempted.
 */
#include "internal/cli/agent/agent.h"

#include <cctype>
#include <ostream>
#include <set>
#include <vector>

#include "internal/cli/cpclient/remote.h"
#include "internal/cli/cpclient/timestamps.h"
#include "pkg/json/json.h"
#include "pkg/strutil/strutil.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::agent {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

constexpr char kPrefix[] = "agent";

// Copied by value into each run closure, so it survives the setup callback in NewCommand.
// `globals` is a shared pointer because flags are parsed after the closures are built, and a run
// must see the parsed values rather than a snapshot.
struct Group {
  std::shared_ptr<GroupGlobals> globals;
  cpclient::Remote<Client> remote;
};

// Protobuf enums are open, so a reply may hold a number with no case here. Such a value, 9 for
// instance, reads "unspecified" instead of failing the whole render.
std::string StatusName(v1::AgentStatus s) {
  switch (s) {
    case v1::AGENT_STATUS_PENDING: return "pending";
    case v1::AGENT_STATUS_CONNECTED: return "connected";
    case v1::AGENT_STATUS_STALE: return "stale";
    case v1::AGENT_STATUS_DISABLED: return "disabled";
    default: return "unspecified";
  }
}

// Accepts the names StatusName prints except "unspecified"; no filter is expressed by leaving the
// flag empty, which the caller checks first. Matching uses the folded text, so " Connected "
// works, while the error quotes the text as typed.
Result<v1::AgentStatus> ParseStatusFilter(const std::string& text) {
  std::string s = cpclient::FoldFilter(text);
  if (s == "pending") return v1::AGENT_STATUS_PENDING;
  if (s == "connected") return v1::AGENT_STATUS_CONNECTED;
  if (s == "stale") return v1::AGENT_STATUS_STALE;
  if (s == "disabled") return v1::AGENT_STATUS_DISABLED;
  return Errorf("agent list: unknown --status %q", text);
}

// A protobuf map has no dependable iteration order, so the helper has to order the pairs: role=web
// and env=prod print as `env=prod,role=web`. The "-" is shown for an empty map.
std::string Labels(const google::protobuf::Map<std::string, std::string>& labels) {
  return strutil::JoinKeyValues(labels, "-");
}

// JSON passes the entire response through, page token included. The table has no place for the
// token, which is why the list command reports further pages separately.
Error RenderList(std::ostream& out, const std::string& format, const v1::ListAgentsResponse& resp) {
  if (format == "json") return cpclient::WriteProtoJSON(out, resp);
  if (format != "table") return Errorf("agent: unsupported --output %q", format);
  table::Table t;
  t.Write("ID\tSTATUS\tHOSTNAME\tOS\tLAST-HEARTBEAT\tLABELS\n");
  for (const v1::Agent& a : resp.agents()) {
    // An unset timestamp field reads as zero, which would look like a heartbeat in 1970, so
    // presence is tested first.
    std::string hb = a.has_last_heartbeat_at() ? cpclient::RFC3339(a.last_heartbeat_at()) : "-";
    t.Write(Sprintf("%s\t%s\t%s\t%s\t%s\t%s\n", a.id(), StatusName(a.status()), a.hostname(), a.os(), hb,
                    Labels(a.labels())));
  }
  return cpclient::WriteTable(out, t);
}

json::EncodeOptions CompactJSON() { return json::EncodeOptions{}; }

// Any format other than "json" gets the text line, so the caller must have run ValidateOutput
// first.
Error RenderAction(std::ostream& out, const std::string& format, const std::string& action,
                   const std::string& agent_id, v1::AgentStatus status) {
  if (format == "json") {
    json::Writer w(CompactJSON());
    w.BeginObject();
    w.Key("action").String(action);
    w.Key("agent_id").String(agent_id);
    w.Key("status").String(StatusName(status));
    w.EndObject();
    return cpclient::WriteText(out, w.Finish() + "\n");
  }
  return cpclient::WriteText(out, Sprintf("agent %q %s (status: %s)\n", agent_id, action, StatusName(status)));
}

// Empty `replies` is valid and gives `[]` or a header row alone. As in RenderAction, an unchecked
// format would fall through to the table.
Error RenderVerify(std::ostream& out, const std::string& format, const std::vector<v1::VerifyAgentResponse>& replies) {
  if (format == "json") {
    json::Writer w(CompactJSON());
    w.BeginArray();
    for (const auto& r : replies) {
      w.BeginObject();
      // Keys are written in alphabetical order by hand. Put a new key in its place, since the
      // tests compare the complete text.
      w.Key("agent_id").String(r.agent_id());
      w.Key("chain_valid").Bool(r.chain_valid());
      w.Key("expired").Bool(r.expired());
      if (r.has_expires_at()) w.Key("expires_at").String(cpclient::RFC3339(r.expires_at()));
      w.Key("has_cert").Bool(r.has_cert());
      w.Key("not_yet_valid").Bool(r.not_yet_valid());
      w.Key("ok").Bool(r.ok());
      w.Key("spiffe_id").String(r.spiffe_id());
      w.Key("spiffe_match").Bool(r.spiffe_match());
      w.EndObject();
    }
    w.EndArray();
    return cpclient::WriteText(out, w.Finish() + "\n");
  }
  table::Table t;
  t.Write("AGENT-ID\tOK\tHAS-CERT\tCHAIN\tEXPIRED\tSPIFFE-MATCH\tEXPIRES\tSPIFFE-ID\n");
  for (const auto& r : replies) {
    std::string exp = r.has_expires_at() ? cpclient::RFC3339(r.expires_at()) : "-";
    // not_yet_valid is printed only in the JSON form, so a table row may show OK as false without
    // a column that explains it.
    t.Write(Sprintf("%s\t%v\t%v\t%v\t%v\t%v\t%s\t%s\n", r.agent_id(), r.ok(), r.has_cert(), r.chain_valid(),
                    r.expired(), r.spiffe_match(), exp, r.spiffe_id()));
  }
  return cpclient::WriteTable(out, t);
}

std::unique_ptr<command::Command> NewListCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("list", "List registered agents");
  struct Flags {
    std::string status, label;
    int limit = 50;
  };
  // The flag parser writes through these pointers after this function has returned. The run
  // closure shares ownership, which keeps the storage alive along with the command.
  auto f = std::make_shared<Flags>();
  cmd->Flags().StringVar(&f->status, "status", "", "", "filter: pending | connected | stale | disabled");
  cmd->Flags().StringVar(&f->label, "label", "", "", "filter by single label, format key=value");
  // A 32-bit flag: the request's page_size is int32, so larger values are
  // refused by the parser instead of wrapping.
  cmd->Flags().IntVar(&f->limit, "limit", "", 50, "max rows to return (PageSize)");
  cmd->run = [g, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(cpclient::ValidateOutput(kPrefix, g.globals->Output));
    v1::ListAgentsRequest req;
    // Sent as typed, with no range check here: `--limit -3` reaches the server as page_size -3.
    req.set_page_size(f->limit);
    if (!f->status.empty()) {
      ZELTRA_ASSIGN_OR_RETURN(v1::AgentStatus st, ParseStatusFilter(f->status));
      req.set_status(st);
    }
    if (!f->label.empty()) {
      size_t eq = f->label.find('=');
      // The first `=` is the separator, so `tier=a=b` gives key `tier` and value `a=b`. Neither
      // side may be empty: `=v` has eq 0, and `k=` has eq 1 with size 2.
      if (eq == std::string::npos || eq == 0 || eq + 1 == f->label.size()) {
        return Errorf("agent list: --label must be key=value, got %q", f->label);
      }
      req.set_label_key(f->label.substr(0, eq));
      req.set_label_value(f->label.substr(eq + 1));
    }
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::ListAgents, req);
    if (!resp.ok()) return Errorf("agent list: %w", resp.error());
    ZELTRA_TRY(RenderList(c.out(), g.globals->Output, *resp));
    // Only one page is fetched, and the count is that page's length. The note goes to the error
    // stream so that JSON on standard output stays parseable.
    if (!resp->next_page_token().empty()) {
      c.err() << Sprintf("note: more agents exist than the %d shown; raise --limit to see them\n",
                         resp->agents_size());
    }
    return {};
  };
  return cmd;
}

// One builder serves both directions; `quarantine` selects the help text here and the RPC at run
// time. Only the quarantine form registers --reason, so for the other form the shared string stays
// empty and unused.
std::unique_ptr<command::Command> NewQuarantineCommand(const Group& g, bool quarantine) {
  std::unique_ptr<command::Command> cmd;
  auto reason = std::make_shared<std::string>();
  if (quarantine) {
    cmd = std::make_unique<command::Command>("quarantine <agent-id>",
                                             "Isolate an agent (reject its heartbeats, dispatch no commands)");
    cmd->long_desc =
        "Transitions the agent to DISABLED so the control plane rejects its heartbeats and dispatches no commands "
        "to it — the incident-response isolation step. Reverse with `unquarantine`.";
    cmd->Flags().StringVar(reason.get(), "reason", "", "", "optional note recorded with the action");
  } else {
    cmd = std::make_unique<command::Command>("unquarantine <agent-id>", "Re-admit a quarantined agent");
    cmd->long_desc =
        "Reverses `quarantine`: returns the agent to PENDING so its next heartbeat promotes it back to CONNECTED.";
  }
  // The closure reads args[0] unchecked and depends on this.
  cmd->args = command::ExactArgs(1);
  cmd->run = [g, quarantine, reason](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(cpclient::ValidateOutput(kPrefix, g.globals->Output));
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    if (quarantine) {
      v1::QuarantineAgentRequest req;
      req.set_agent_id(args[0]);
      req.set_reason(*reason);
      auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::QuarantineAgent, req);
      if (!resp.ok()) return Errorf("agent quarantine: %w", resp.error());
      // The id and status come from the reply, not from the argument, so the line shows what the
      // server reported.
      return RenderAction(c.out(), g.globals->Output, "quarantined", resp->agent_id(), resp->status());
    }
    v1::UnquarantineAgentRequest req;
    req.set_agent_id(args[0]);
    auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::UnquarantineAgent, req);
    if (!resp.ok()) return Errorf("agent unquarantine: %w", resp.error());
    return RenderAction(c.out(), g.globals->Output, "unquarantined", resp->agent_id(), resp->status());
  };
  return cmd;
}

std::unique_ptr<command::Command> NewVerifyCommand(const Group& g) {
  auto cmd = std::make_unique<command::Command>("verify [agent-id]",
                                                "Verify an agent's certificate against the trust bundle");
  cmd->long_desc =
      "Re-checks the agent's stored certificate against the control plane's current trust bundle: chains to a "
      "trusted authority, within its validity window, and carries a matching agent SPIFFE identity. Pass an "
      "agent-id, or --all to sweep the fleet. Exits non-zero if any agent with a stored cert fails verification.";
  cmd->args = command::MaximumNArgs(1);
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  auto all = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(all.get(), "all", "", false, "verify every registered agent");
  cmd->run = [g, all](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(cpclient::ValidateOutput(kPrefix, g.globals->Output));
    if (*all && !args.empty()) return Error::New("agent verify: pass an agent-id or --all, not both");
    // Past these two checks exactly one mode is chosen, so args[0] exists whenever --all is off.
    if (!*all && args.empty()) return Error::New("agent verify: provide an agent-id or --all");
    ZELTRA_ASSIGN_OR_RETURN(auto session, g.remote.Open(c.context()));
    const context::Context& ctx = session.context();
    std::vector<std::string> ids;
    if (*all) {
      // Every page: a sweep that stopped at the first page would report a
      // clean fleet while agents were never looked at.
      v1::ListAgentsRequest req;
      std::set<std::string> seen_tokens;
      for (;;) {
        auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::ListAgents, req);
        if (!resp.ok()) return Errorf("agent verify: list agents: %w", resp.error());
        for (const auto& a : resp->agents()) ids.push_back(a.id());
        const std::string& next = resp->next_page_token();
        if (next.empty()) break;
        // The set holds every token received so far, so a longer cycle such as t1, t2, t1 is
        // caught as well as an immediate repeat. Without it such a server would keep this loop
        // running forever.
        if (!seen_tokens.insert(next).second) {
          return Errorf("agent verify: list agents: server repeated page token %q", next);
        }
        // `next` refers into this iteration's reply, so it must be copied into the request before
        // the loop turns. The page size stays unset, leaving it to the server.
        req.set_page_token(next);
      }
    } else {
      ids.push_back(args[0]);
    }
    // Replies are gathered before anything is printed. If the second of three calls fails,
    // standard output stays empty instead of holding a partial table or a broken JSON array.
    std::vector<v1::VerifyAgentResponse> replies;
    for (const auto& id : ids) {
      v1::VerifyAgentRequest req;
      req.set_agent_id(id);
      auto resp = apiv1::CallUnary<Client>(ctx, session.client(), &Client::VerifyAgent, req);
      if (!resp.ok()) return Errorf("agent verify %s: %w", id, resp.error());
      replies.push_back(std::move(*resp));
    }
    // Rendering precedes the failure count, so the rows are visible even when the command then
    // returns an error.
    ZELTRA_TRY(RenderVerify(c.out(), g.globals->Output, replies));
    int failed = 0;
    for (const auto& r : replies) {
      // An agent without a certificate is listed with its `ok` value but does not count as a
      // failure.
      if (r.has_cert() && !r.ok()) ++failed;
    }
    if (failed > 0) return Errorf("%d agent(s) failed certificate verification", failed);
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> NewCommand(Dial dial) {
  // Must happen before the lambda below copies `dial`, or the subcommands would hold an empty
  // function.
  if (!dial) dial = cpclient::DefaultDial<v1::ControlPlaneService>(kPrefix);
  auto group = NewAgentGroup([dial](command::Command& grp, const std::shared_ptr<GroupGlobals>& globals) {
    Group g{globals, cpclient::Remote<Client>(kPrefix, globals, dial, cpclient::DialContext::WithKey)};
    grp.AddCommand(NewListCommand(g));
    grp.AddCommand(NewQuarantineCommand(g, true));
    grp.AddCommand(NewQuarantineCommand(g, false));
    grp.AddCommand(NewVerifyCommand(g));
  });
  group->long_desc =
      "Operator queries against the control plane's ControlPlaneService. v0.x ships `list`; per-agent operations "
      "land as separate tickets.";
  return group;
}

}  // namespace zeltra::cli::agent
