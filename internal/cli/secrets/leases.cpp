// zeltra-secrets leases: list, show, renew and revoke the leases of dynamic
// credentials.
#include <ostream>

#include "internal/cli/secrets/program.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::secrets {

namespace v1 = zeltrane::core::v1;
using textfmt::Sprintf;

namespace {

// Gives empty text fields a visible placeholder, so a blank cell is not mistaken for lost output.
std::string OrNone(const std::string& s) { return s.empty() ? kNone : s; }

// A null lease stands for a reply that carried none; that is reported in words and counts as
// success.
Error PrintLease(std::ostream& out, const v1::Lease* lease) {
  if (lease == nullptr) return cpclient::WriteText(out, "no lease\n");
  table::Table t({"FIELD", "VALUE"});
  t.AddRow({"id", lease->id()});
  t.AddRow({"secret_path", OrNone(lease->secret_path())});
  t.AddRow({"holder", OrNone(lease->holder())});
  t.AddRow({"renewable", lease->renewable() ? "true" : "false"});
  // Presence is passed separately because protobuf returns a default timestamp for an unset field,
  // which would otherwise read as the start of 1970.
  t.AddRow({"issued_at", FormatTS(lease->has_issued_at(), lease->issued_at())});
  t.AddRow({"expires_at", FormatTS(lease->has_expires_at(), lease->expires_at())});
  return cpclient::WriteTable(out, t);
}

Error PrintLeaseList(std::ostream& out, const v1::ListLeasesResponse& resp) {
  if (resp.leases().empty()) return cpclient::WriteText(out, "no leases\n");
  table::Table t({"ID", "SECRET_PATH", "HOLDER", "RENEWABLE", "EXPIRES"});
  for (const v1::Lease& l : resp.leases()) {
    t.AddRow({l.id(), OrNone(l.secret_path()), OrNone(l.holder()), l.renewable() ? "true" : "false",
              FormatTS(l.has_expires_at(), l.expires_at())});
  }
  return cpclient::WriteTable(out, t);
}

struct ListFlags {
  std::string secret_path, page_token;
  int32_t page_size = 0;
};

std::unique_ptr<command::Command> NewLeaseList(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("list", "List tracked leases");
  // The flag set is given pointers to these fields and the callback reads them after this function
  // has returned. The callback's shared pointer keeps them alive until then.
  auto f = std::make_shared<ListFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->secret_path, "secret-path", "", "", "restrict to leases under this secret-path prefix");
  fl.Int32Var(&f->page_size, "page-size", "", 0, "maximum entries per page (0 = no limit)");
  fl.StringVar(&f->page_token, "page-token", "", "", "opaque pagination cursor from the previous response");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    // Runs inside the callback, when the flags have been parsed, and before the request, so a
    // failure here means that nothing is sent.
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::ListLeasesRequest req;
    req.set_secret_path(f->secret_path);
    req.set_page_size(f->page_size);
    req.set_page_token(f->page_token);
    // The string and the member pointer name the same RPC and have to be changed together.
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "ListLeases", &Client::ListLeases, req));
    // JSON mode writes the response message as it came, so the table's placeholders and the "no
    // leases" text do not appear there.
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return PrintLeaseList(c.out(), resp);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewLeaseGet(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("get <lease-id>", "Get a single lease by ID");
  cmd->args = command::ExactArgs(1);
  cmd->run = [p](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::GetLeaseRequest req;
    req.set_lease_id(args[0]);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "GetLease", &Client::GetLease, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // has_lease must be asked first: lease() on a reply without one returns an empty default
    // object, which would print as a table of blanks instead of "no lease".
    return PrintLease(c.out(), resp.has_lease() ? &resp.lease() : nullptr);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewLeaseRenew(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("renew <lease-id>", "Extend a lease's TTL via the backend");
  // No --increment: the length of the extension is the backend's choice.
  cmd->long_desc =
      "Calls the broker's RenewLease, which dispatches to the backend that issued the lease + emits an audit event. "
      "The new TTL comes from the backend.";
  cmd->args = command::ExactArgs(1);
  cmd->run = [p](command::Command& c, const command::Args& args) -> Error {
    // The order matters more here than in the reading commands: a failure after the call would be
    // reported although the lease had already been extended.
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::RenewLeaseRequest req;
    req.set_lease_id(args[0]);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "RenewLease", &Client::RenewLease, req));
    // Returns before the confirmation line, so JSON output stays a single document that other
    // programs can parse.
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // The ID is echoed as the user typed it. A reply without a lease still counts as a renewal and
    // prints "renewed" followed by "no lease".
    ZELTRA_TRY(cpclient::WriteText(c.out(), Sprintf("renewed %q\n", args[0])));
    return PrintLease(c.out(), resp.has_lease() ? &resp.lease() : nullptr);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewLeaseRevoke(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("revoke <lease-id>", "Revoke a lease (idempotent)");
  cmd->long_desc =
      "Tears the credential down at the backend. Idempotent \u2014 revoking an already-gone lease returns success.";
  cmd->args = command::ExactArgs(1);
  cmd->run = [p](command::Command& c, const command::Args& args) -> Error {
    // Checked before the call because revoking changes state at the backend: a failure at this
    // point leaves the lease untouched.
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::RevokeLeaseRequest req;
    req.set_lease_id(args[0]);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "RevokeLease", &Client::RevokeLease, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // Uses nothing from the reply, so a successful call gives the same line whether the lease
    // still existed or was already gone.
    return cpclient::WriteText(c.out(), Sprintf("revoked %q\n", args[0]));
  };
  return cmd;
}

}  // namespace

// Each subcommand's callback holds its own shared reference to the Program, so the remote settings
// stay valid for as long as the command tree, even after the caller drops its pointer.
std::unique_ptr<command::Command> NewLeases(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("leases", "List + manage dynamic-secret leases");
  cmd->long_desc =
      "Subcommands for the LeaseManager surface \u2014 list / get / renew / revoke. Dynamic secrets are issued by "
      "Vault engines (database, pki, ssh, aws, etc.); the lease manager persists them and runs the renewal "
      "scheduler.";
  cmd->AddCommand(NewLeaseList(p));
  cmd->AddCommand(NewLeaseGet(p));
  cmd->AddCommand(NewLeaseRenew(p));
  cmd->AddCommand(NewLeaseRevoke(p));
  return cmd;
}

}  // namespace zeltra::cli::secrets
