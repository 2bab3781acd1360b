/*
 * Builds the zeltra-identity command tree and implements its status command. NewCommand splits the
 * plugin into a root command and a remote, puts the remote and a clock into one Program, and hands
 * that to the token, ca and status commands. Status makes a single GetStatus call and writes the
 * reply as JSON or as a table.
 */
#include "internal/cli/identity/identity.h"

#include <ostream>

#include "internal/cli/cpclient/plugin.h"
#include "internal/cli/cpclient/timestamps.h"
#include "internal/cli/identity/format.h"
#include "internal/cli/identity/program.h"
#include "pkg/api/v1/convert.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::identity {

namespace v1 = zeltrane::core::v1;
using textfmt::Sprintf;

namespace {

// Writes one row per known fact. The time is passed in, so uptime and remaining lifetimes are
// measured from the same instant and tests can fix it.
Error PrintStatus(std::ostream& out, const v1::GetStatusResponse& s, const timeutil::Time& now) {
  google::protobuf::Timestamp now_ts;
  apiv1::ToTimestamp(now, &now_ts);
  table::Table t({"FIELD", "VALUE"});
  t.AddRow({"Status", s.started() ? "running" : "STOPPED \u2014 provider not running"});
  t.AddRow({"TrustDomain", s.trust_domain()});
  // Presence is tested first because an absent timestamp would print as 1970. Without a start time
  // the row shows a dash and the uptime row is left out.
  if (s.has_started_at()) {
    t.AddRow({"StartedAt", FormatTimestamp(s.started_at())});
    t.AddRow({"Uptime", FormatDuration(cpclient::Between(s.started_at(), now_ts))});
  } else {
    t.AddRow({"StartedAt", kNone});
  }
  if (s.has_root_expires_at()) {
    t.AddRow({"RootExpiresAt", FormatTimestamp(s.root_expires_at())});
    // The arguments run from now to the expiry, the reverse of uptime. Once the expiry has passed
    // the span is not positive, and FormatDuration shows a dash.
    t.AddRow({"RootRemaining", FormatDuration(cpclient::Between(now_ts, s.root_expires_at()))});
  }
  if (s.has_signing_expires_at()) {
    t.AddRow({"SigningExpiresAt", FormatTimestamp(s.signing_expires_at())});
    t.AddRow({"SigningRemaining", FormatDuration(cpclient::Between(now_ts, s.signing_expires_at()))});
  }
  t.AddRow({"Watchers", std::to_string(s.watcher_count())});
  t.AddRow({"Tokens total", std::to_string(s.token_total())});
  t.AddRow({"Tokens unused", std::to_string(s.token_unused())});
  t.AddRow({"Tokens expired", std::to_string(s.token_expired())});
  return cpclient::WriteTable(out, t);
}

std::unique_ptr<command::Command> NewStatus(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("status", "Show provider health + token + CA expiry snapshot");
  cmd->long_desc =
      "Single-call summary of the identity provider's state: started flag, trust domain, root + signing expiry, "
      "watcher count, token counts (total / unused / expired).";
  cmd->args = command::ArbitraryArgs();
  // The lambda holds its own reference to the Program, which keeps the remote and clock alive
  // after NewCommand has returned.
  cmd->run = [p](command::Command& c, const command::Args&) -> Error {
    // Checked before the call, so that a bad output format is refused without contacting the
    // server.
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(auto resp,
                            p->remote.Call(c.context(), "GetStatus", &Client::GetStatus, v1::GetStatusRequest()));
    // JSON carries the reply as received; the computed uptime and remaining rows exist only in the
    // table.
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return PrintStatus(c.out(), resp, p->now());
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> NewCommand(Deps deps) {
  auto plugin = cpclient::NewPlugin<v1::IdentityService>(
      kPrefix,
      {.Name = "zeltra-identity",
       .Short = "Zeltrane Core identity operator CLI",
       .Long = Sprintf("Operator surface for the Zeltrane Core identity provider \u2014 mint join tokens, inspect + "
                       "rotate the CA, query provider health.\n\n"
                       "All commands talk to the IdentityService gRPC on the running zeltra-server (default %s).",
                       cpclient::kDefaultServer),
       .ServerHelp = "identity-service gRPC address (host:port)",
       .OutputHelp = "output format: table | json",
       // A failing command shows the parser's "Error:" line and its usage
       // text before the program's own line.
       .Silence = Silence::None},
      deps.Dial);
  std::function<timeutil::Time()> now = deps.Now ? deps.Now : [] { return timeutil::Time::Now(); };
  // The remote is moved out of the plugin here and the root on the next line. The Program is const
  // because all three subcommands share it.
  auto p = std::make_shared<const Program>(Program{std::move(plugin.remote), now});
  auto root = std::move(plugin.root);
  root->AddCommand(NewToken(p));
  root->AddCommand(NewCA(p));
  root->AddCommand(NewStatus(p));
  return root;
}

}  // namespace zeltra::cli::identity
