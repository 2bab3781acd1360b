// The token group: mint, list, revoke and sweep join tokens.
#include <chrono>
#include <map>
#include <optional>
#include <ostream>

#include "internal/cli/cpclient/jsonany.h"
#include "internal/cli/identity/format.h"
#include "internal/cli/identity/program.h"
#include "pkg/api/v1/convert.h"
#include "pkg/api/v1/status.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::identity {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// --metadata entries: split at the first "=", the key not empty; a later
// entry replaces an earlier one with the same key. None leaves the request
// field unset.
Result<std::optional<std::map<std::string, std::string>>> ParseMetadataFlag(const std::vector<std::string>& entries) {
  if (entries.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    // For "q=a=b" eq is 1, which gives key "q" and value "a=b". "novalue" has no "=" and "=x" has
    // it at 0, so both are refused, while "e=" passes with an empty value. One bad entry fails the
    // whole flag.
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) return Errorf("identity: --metadata %q must be key=value", e);
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// Where the flag parser stores the values of `create`. The zero defaults are sent as they are, so
// zero in the request means the operator gave no value or gave zero.
struct CreateFlags {
  std::string agent_id;
  std::chrono::nanoseconds ttl{0};
  int32_t max_uses = 0;
  std::vector<std::string> metadata;
};

// Prints the cleartext in the Token row, under a notice that it will not be shown again. Notice
// and table are joined into one string, so they go out in a single write. A ttl of 300 seconds
// reads 5m0s; an unset time reads as the 1970 epoch.
Error PrintCreatedToken(std::ostream& out, const v1::JoinToken& t) {
  table::Table tbl({"FIELD", "VALUE"});
  tbl.AddRow({"ID", t.id()});
  tbl.AddRow({"Token", t.token()});
  tbl.AddRow({"Prefix", t.prefix()});
  tbl.AddRow({"AgentID", t.agent_id()});
  tbl.AddRow({"TTL", FormatSeconds(t.ttl_seconds())});
  tbl.AddRow({"MaxUses", std::to_string(t.max_uses())});
  tbl.AddRow({"Created", FormatTimestamp(t.created_at())});
  tbl.AddRow({"Expires", FormatTimestamp(t.expires_at())});
  tbl.AddRow({"Metadata", FormatMetadata(t.metadata())});
  return cpclient::WriteText(out,
                             "Join token created \u2014 the cleartext below is shown ONCE.\n"
                             "Pass it to the new agent's bootstrap configuration; the\n"
                             "server keeps only the salted hash.\n\n" +
                                 tbl.Render());
}

std::unique_ptr<command::Command> NewCreate(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("create", "Mint a new join token (cleartext returned once)");
  cmd->long_desc =
      "Mints a join token via the IdentityService. The cleartext value is printed exactly once \u2014 copy it to the "
      "new agent's bootstrap configuration. Subsequent `token list` calls return everything EXCEPT the cleartext.";
  // Stray positional arguments are accepted, and the run function ignores them.
  cmd->args = command::ArbitraryArgs();
  // The flag set keeps raw pointers into this struct and parsing happens after this function has
  // returned. The run closure holds a shared reference, which keeps the struct alive as long as
  // the command.
  auto f = std::make_shared<CreateFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->agent_id, "agent-id", "", "", "agent identifier to bind the token to (required)");
  fl.DurationVar(&f->ttl, "ttl", "", std::chrono::nanoseconds(0), "token lifetime (default 5m; max 24h)");
  fl.Int32Var(&f->max_uses, "max-uses", "", 0, "how many agents may use this token (default 1)");
  fl.StringSliceVar(&f->metadata, "metadata", "", {},
                    "operator metadata, repeatable: --metadata role=web --metadata env=prod");
  (void)cmd->MarkFlagRequired("agent-id");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    // This must stay ahead of the call. A bad --output found afterwards would leave a token minted
    // on the server whose cleartext nobody saw.
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(auto metadata, ParseMetadataFlag(f->metadata));
    v1::CreateJoinTokenRequest req;
    req.set_agent_id(f->agent_id);
    // Whole seconds, the fraction dropped; the server applies its defaults
    // and ceiling to zero and to what is sent.
    req.set_ttl_seconds(std::chrono::duration_cast<std::chrono::seconds>(f->ttl).count());
    req.set_max_uses(f->max_uses);
    // Leaves the map untouched when no --metadata was given.
    if (metadata) req.mutable_metadata()->insert(metadata->begin(), metadata->end());
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "CreateJoinToken", &Client::CreateJoinToken, req));
    // JSON writes the whole response, cleartext included and without the notice.
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return PrintCreatedToken(c.out(), resp.token());
  };
  return cmd;
}

// Filters of `list`. With the defaults the request carries no agent, unused is false and no expiry
// cutoff is set.
struct ListFlags {
  std::string agent_id;
  bool unused = false;
  bool unexpired = false;
};

// Takes a response that the caller has already checked for cleartext. An empty listing prints one
// plain line in place of a lone header. USED joins two counts, so a token used once out of three
// reads 1/3.
Error PrintTokenList(std::ostream& out, const v1::ListJoinTokensResponse& resp) {
  if (resp.tokens().empty()) return cpclient::WriteText(out, "no join tokens\n");
  table::Table t({"ID", "PREFIX", "AGENT", "EXPIRES", "USED", "METADATA"});
  for (const v1::JoinToken& tok : resp.tokens()) {
    t.AddRow({tok.id(), tok.prefix(), tok.agent_id(), FormatTimestamp(tok.expires_at()),
              Sprintf("%d/%d", tok.used_count(), tok.max_uses()), FormatMetadata(tok.metadata())});
  }
  return cpclient::WriteTable(out, t);
}

std::unique_ptr<command::Command> NewList(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("list", "List join tokens (no cleartext)");
  cmd->long_desc =
      "Lists join-token records. The cleartext Token field is NEVER returned by this command \u2014 only ID, Prefix, "
      "AgentID, expiry, use-count, and metadata.";
  cmd->args = command::ArbitraryArgs();
  auto f = std::make_shared<ListFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->agent_id, "agent-id", "", "", "restrict to tokens bound to this agent");
  fl.BoolVar(&f->unused, "unused", "", false, "show only tokens whose UsedCount < MaxUses");
  fl.BoolVar(&f->unexpired, "unexpired", "", false, "show only tokens whose ExpiresAt > now");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::ListJoinTokensRequest req;
    req.set_agent_id(f->agent_id);
    req.set_unused(f->unused);
    // The flag travels as a point in time taken from the program's clock, not as a boolean.
    // Without the flag the field stays unset, which the request can tell apart from a cutoff at
    // the epoch.
    if (f->unexpired) apiv1::ToTimestamp(p->now(), req.mutable_unexpired_at());
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "ListJoinTokens", &Client::ListJoinTokens, req));
    // A listing never shows a token's secret, whatever the server sends.
    for (const v1::JoinToken& tok : resp.tokens()) {
      // A single offending record fails the whole listing. The check runs before both output forms
      // because JSON would write the response unfiltered, and the error names the token's ID,
      // never its secret.
      if (!tok.token().empty()) {
        return Errorf("identity: ListJoinTokens returned cleartext Token for %q \u2014 refusing to print", tok.id());
      }
    }
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return PrintTokenList(c.out(), resp);
  };
  return cmd;
}

// Treats a token that is already gone as success, so a repeated revoke does not fail a script. The
// text and JSON forms both say which of the two outcomes happened.
std::unique_ptr<command::Command> NewRevoke(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("revoke <id>", "Delete a join token by ID");
  cmd->long_desc =
      "Revokes (deletes) a join token by its server-assigned ID. Returns success even if the token was already gone "
      "\u2014 the call is idempotent from the operator's perspective (NotFound is mapped to exit code 0 with a "
      "warning).";
  cmd->args = command::ExactArgs(1);
  cmd->run = [p](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    const std::string& id = args[0];
    // An empty string still counts as one argument, so ExactArgs(1) lets `revoke ""` through and
    // it has to be stopped here, before a request goes out.
    if (id.empty()) return Error::New("identity: token id is required");
    v1::DeleteJoinTokenRequest req;
    req.set_id(id);
    // The result is kept instead of being returned through the usual macro, because the NotFound
    // case below needs to look at the error first.
    auto resp = p->remote.Call(c.context(), "DeleteJoinToken", &Client::DeleteJoinToken, req);
    json::Writer w = cpclient::JSONAnyWriter();
    if (!resp.ok()) {
      // Other failures go back unchanged; the message already starts with the method name, as in
      // "DeleteJoinToken: rpc error: ...".
      if (apiv1::CodeOf(resp.error()) != apiv1::Code::kNotFound) return resp.error();
      if (!p->remote.JSON())
        return cpclient::WriteText(c.out(), Sprintf("token %q not found (already revoked?)\n", id));
      // The keys are written by hand in alphabetical order: id, note, status. The status value
      // "not_found" is what a script can test, since the command itself succeeds.
      w.BeginObject()
          .Key("id")
          .String(id)
          .Key("note")
          .String("token already absent \u2014 DeleteJoinToken is idempotent")
          .Key("status")
          .String("not_found")
          .EndObject();
      return cpclient::WriteJSONAny(c.out(), w);
    }
    if (!p->remote.JSON()) return cpclient::WriteText(c.out(), Sprintf("revoked: %s\n", id));
    // Same shape as the not-found object but without a note, so a reader can rely on id and status
    // in both.
    w.BeginObject().Key("id").String(id).Key("status").String("revoked").EndObject();
    return cpclient::WriteJSONAny(c.out(), w);
  };
  return cmd;
}

// Sends an empty request and reports the count that the server returns. A sweep that finds nothing
// is still a success and prints "removed 0 expired join token(s)".
std::unique_ptr<command::Command> NewCleanup(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>(
      "cleanup", "Delete every expired join token (ad-hoc; the hourly loop does this automatically)");
  cmd->long_desc =
      "Runs the server's sweep of expired join tokens once. The server's background loop already does this every "
      "hour; use this after a long pause or for an emergency clean-up.";
  cmd->args = command::ArbitraryArgs();
  cmd->run = [p](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "CleanupJoinTokens", &Client::CleanupJoinTokens,
                                                      v1::CleanupJoinTokensRequest()));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return cpclient::WriteText(c.out(), Sprintf("removed %d expired join token(s)\n", resp.removed()));
  };
  return cmd;
}

}  // namespace

// Passes the same shared Program to the four subcommands. Their closures hold their own
// references, so it stays valid after the caller has dropped its pointer.
std::unique_ptr<command::Command> NewToken(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("token", "Manage join tokens (create / list / revoke / cleanup)");
  cmd->long_desc =
      "Operator surface for cluster-join tokens. `create` mints a new cleartext token (returned ONCE); the rest "
      "operate on stored records by ID or prefix.";
  cmd->AddCommand(NewCreate(p));
  cmd->AddCommand(NewList(p));
  cmd->AddCommand(NewRevoke(p));
  cmd->AddCommand(NewCleanup(p));
  return cmd;
}

}  // namespace zeltra::cli::identity
