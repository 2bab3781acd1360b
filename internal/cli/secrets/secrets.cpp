/*
 * Builds the zeltra-secrets command tree and implements get, put, delete and list. Each run
 * function checks the output format, turns flags and arguments into one request, sends it through
 * the shared Program's remote, and writes the reply as JSON or as text. Bad input is therefore
 * refused before anything is sent, and a failed call returns before anything is printed. Secret
 * values pass through a mask in both output forms unless --show-cleartext is given. NewCommand
 * creates the one Program that these commands and the leases and transit groups hold together.
 */
#include "internal/cli/secrets/secrets.h"

#include <chrono>
#include <map>
#include <ostream>

#include "internal/cli/cpclient/inputs.h"
#include "internal/cli/cpclient/plugin.h"
#include "internal/cli/cpclient/timestamps.h"
#include "internal/cli/secrets/program.h"
#include "pkg/strutil/strutil.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::secrets {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

// Fixes the text for an unset time, so the tables agree on the dash. Fractions of a second are
// dropped: 14:05:09.5Z prints as 14:05:09Z.
std::string FormatTS(bool present, const google::protobuf::Timestamp& ts) {
  return cpclient::FormatTimestamp(present, ts, cpclient::kEmDashWhenUnset);
}

namespace {

// Has the same length for any value, so the output does not give away how long a secret is.
constexpr char kMask[] = "***";

// A protobuf Map iterates in no defined order; the copy into std::map gives output that is the
// same from run to run.
std::map<std::string, std::string> Sorted(const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

// Labels z=1 and a=2 come out as "a=2,z=1", and an empty map as the dash. The dash is seen only in
// the list table, because MetadataTable leaves the row out when there are no labels.
std::string FormatLabels(const google::protobuf::Map<std::string, std::string>& labels) {
  return strutil::JoinKeyValues(labels, kNone);
}

// key=value lines sorted by key, without a newline after the last; the
// values masked unless `cleartext`.
std::string DataLines(const google::protobuf::Map<std::string, std::string>& data, bool cleartext) {
  std::string out;
  for (const auto& [k, v] : Sorted(data)) {
    // The newline goes in front of each line but the first. Testing `out` is enough for that,
    // since even an empty key and value leave an "=" behind.
    if (!out.empty()) out += "\n";
    out += k + "=" + (cleartext ? v : std::string(kMask));
  }
  return out;
}

// --data entries: an entry that is not key=value is named by its place, not
// quoted, since it may be the secret itself.
Result<std::optional<std::map<std::string, std::string>>> ParseData(const std::vector<std::string>& entries) {
  // Success has two forms: no map when there were no entries, and a map otherwise. The caller must
  // test the optional before using it.
  if (entries.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t eq = entries[i].find('=');
    // Only the first '=' separates, so "pass=a=b" gives key "pass" and value "a=b". An empty
    // value, as in "empty=", is accepted; an empty key is not.
    if (eq == std::string::npos || eq == 0) {
      // Places count from 1, after the flag has split its values at commas: "k=v" followed by a
      // bare word reports entry #2.
      return Errorf("invalid --data entry #%d (want key=value; the entry is not shown)", static_cast<int>(i + 1));
    }
    // Assignment lets the last duplicate win: k=1 then k=2 stores 2.
    out[entries[i].substr(0, eq)] = entries[i].substr(eq + 1);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// ---- get ----

struct GetFlags {
  std::string version;
  bool refresh = false;
  bool show_cleartext = false;
};

// A secret's metadata as FIELD/VALUE rows: path, the version and labels
// when it has them, created_at when asked for, updated_at.
table::Table MetadataTable(const v1::SecretMetadata& m, bool with_created) {
  // Version and labels lose their row when empty, but updated_at keeps its row and shows the dash
  // when unset.
  table::Table t({"FIELD", "VALUE"});
  t.AddRow({"path", m.path()});
  if (!m.version().empty()) t.AddRow({"version", m.version()});
  if (!m.labels().empty()) t.AddRow({"labels", FormatLabels(m.labels())});
  // get passes true and put passes false.
  if (with_created) t.AddRow({"created_at", FormatTS(m.has_created_at(), m.created_at())});
  t.AddRow({"updated_at", FormatTS(m.has_updated_at(), m.updated_at())});
  return t;
}

Error PrintGet(std::ostream& out, const v1::GetSecretResponse& resp, bool cleartext) {
  // The metadata decides whether there is a secret at all. A reply with data but no metadata
  // prints only this line, even with --show-cleartext.
  if (!resp.has_metadata()) return cpclient::WriteText(out, "no secret returned\n");
  ZELTRA_TRY(cpclient::WriteTable(out, MetadataTable(resp.metadata(), true)));
  if (resp.data().empty()) return {};
  // DataLines ends without a newline, so one is added here; the hint below brings its own leading
  // newline to leave a blank line.
  std::string text = "\nDATA\n" + DataLines(resp.data(), cleartext) + "\n";
  if (!cleartext) text += "\n(use --show-cleartext to print data values)\n";
  return cpclient::WriteText(out, text);
}

std::unique_ptr<command::Command> NewGet(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("get <path>", "Read a secret");
  cmd->long_desc =
      "Read a secret at the given path. The data values render as '***' in table and JSON output alike; pass "
      "--show-cleartext to print them verbatim.";
  cmd->args = command::ExactArgs(1);
  // The flag parser writes through pointers into this struct, and `run` reads it after NewGet has
  // returned. Shared ownership by the closure keeps the struct alive until then; put and list do
  // the same.
  auto f = std::make_shared<GetFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->version, "version", "", "", "specific version to fetch (KV v2 backends only)");
  fl.BoolVar(&f->refresh, "refresh", "", false,
             "no effect: the request cannot ask the server to bypass its cache (kept for scripts that pass it)");
  fl.BoolVar(&f->show_cleartext, "show-cleartext", "", false, "print data values verbatim instead of '***'");
  cmd->run = [p, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::GetSecretRequest req;
    req.set_path(args[0]);
    req.set_version(f->version);
    // The name passed here becomes the prefix of a call error, as in "GetSecret: rpc error: ...".
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "GetSecret", &Client::GetSecret, req));
    if (p->remote.JSON()) {
      // A secret is never shown unasked, whatever the form.
      if (!f->show_cleartext) {
        // Overwrites the values inside the reply, through references, because the reply itself is
        // serialised next. Masking copies would leave the real values in the JSON. The keys stay
        // readable.
        for (auto& [k, v] : *resp.mutable_data()) v = kMask;
      }
      return cpclient::WriteProtoJSON(c.out(), resp);
    }
    return PrintGet(c.out(), resp, f->show_cleartext);
  };
  return cmd;
}

// ---- put ----

struct PutFlags {
  std::vector<std::string> data, labels;
  std::chrono::nanoseconds ttl{0};
};

Error PrintPut(std::ostream& out, const v1::WriteSecretResponse& resp) {
  // The call has already succeeded, so a reply without metadata is still reported as a write.
  if (!resp.has_metadata()) return cpclient::WriteText(out, "secret written\n");
  return cpclient::WriteTable(out, MetadataTable(resp.metadata(), false));
}

std::unique_ptr<command::Command> NewPut(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("put <path>", "Write a secret");
  cmd->long_desc =
      "Write a secret. Use --data key=value (repeatable) for the payload and --label key=value (repeatable) for "
      "metadata. Optional --ttl applies for backends that honor per-secret expiry (currently propagated as "
      "`ttl_seconds` metadata; the file backend honors it natively in a v1.x ROADMAP entry).";
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<PutFlags>();
  auto& fl = cmd->Flags();
  // A slice flag splits each value at commas, so "a=1,b=2" is two entries. A value that contains a
  // comma needs CSV quotes around the whole entry: "csv=a,b" in double quotes stays one.
  fl.StringSliceVar(&f->data, "data", "", {}, "data entry as key=value (repeatable)");
  fl.StringSliceVar(&f->labels, "label", "", {}, "label entry as key=value (repeatable)");
  fl.DurationVar(&f->ttl, "ttl", "", std::chrono::nanoseconds(0), "per-secret TTL (e.g. 5m); 0 = no expiry");
  (void)cmd->MarkFlagRequired("data");
  cmd->run = [p, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(auto data, ParseData(f->data));
    // This parser quotes the bad entry in its error, which is acceptable for a label but not for a
    // secret; --data therefore goes through ParseData.
    ZELTRA_ASSIGN_OR_RETURN(auto labels, cpclient::ParseKeyValues(f->labels, "--data / --label"));
    // Whole seconds, cut toward zero: 1500ms sends 1 and -90s sends -90. 600000h is 2,160,000,000
    // seconds, above the int32 limit of 2,147,483,647, and is refused.
    ZELTRA_ASSIGN_OR_RETURN(int32_t ttl, cpclient::Int32Seconds("--ttl", f->ttl));
    v1::WriteSecretRequest req;
    req.set_path(args[0]);
    // --data "" satisfies the required flag yet yields no entries; the request then carries an
    // empty map.
    if (data) req.mutable_data()->insert(data->begin(), data->end());
    if (labels) req.mutable_labels()->insert(labels->begin(), labels->end());
    req.set_ttl_seconds(ttl);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "WriteSecret", &Client::WriteSecret, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return PrintPut(c.out(), resp);
  };
  return cmd;
}

// ---- delete ----

std::unique_ptr<command::Command> NewDelete(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("delete <path>", "Delete a secret");
  cmd->long_desc =
      "Delete a secret at the given path. v1.0 wire format does not distinguish soft vs hard delete \u2014 backends "
      "apply their native default (Vault KV v2: soft delete; encrypted-file: hard remove from the in-memory state + "
      "atomic rewrite).";
  cmd->args = command::ExactArgs(1);
  cmd->run = [p](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::DeleteSecretRequest req;
    req.set_path(args[0]);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "DeleteSecret", &Client::DeleteSecret, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // %q escapes as well as quotes: the path app/"db" prints as "app/\"db\"".
    return cpclient::WriteText(c.out(), Sprintf("deleted %q\n", args[0]));
  };
  return cmd;
}

// ---- list ----

struct ListFlags {
  std::string prefix, page_token;
  int32_t page_size = 0;
};

Error PrintList(std::ostream& out, const v1::ListSecretsResponse& resp) {
  // Only the entries count here: an empty page prints this line alone, with or without a
  // next_page_token.
  if (resp.secrets().empty()) return cpclient::WriteText(out, "no secrets\n");
  table::Table t({"PATH", "VERSION", "LABELS", "UPDATED"});
  for (const v1::SecretMetadata& m : resp.secrets()) {
    // Columns are fixed in this table, so a missing version needs a dash where MetadataTable would
    // drop the row.
    t.AddRow({m.path(), m.version().empty() ? kNone : m.version(), FormatLabels(m.labels()),
              FormatTS(m.has_updated_at(), m.updated_at())});
  }
  ZELTRA_TRY(cpclient::WriteTable(out, t));
  if (!resp.next_page_token().empty()) {
    // The token is opaque and may hold quotes or spaces, so it is printed quoted. JSON output has
    // no such hint, as next_page_token is part of the reply.
    ZELTRA_TRY(cpclient::WriteText(out, Sprintf("\n--page-token %q to fetch the next page\n", resp.next_page_token())));
  }
  return {};
}

std::unique_ptr<command::Command> NewList(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("list", "List secrets under a prefix (metadata only)");
  cmd->long_desc =
      "List secrets under the given prefix. Per the v1.0 contract cleartext data is never on a list response \u2014 "
      "only path / version / labels / updated_at.";
  auto f = std::make_shared<ListFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->prefix, "prefix", "", "", "restrict to paths beginning with this prefix");
  fl.Int32Var(&f->page_size, "page-size", "", 0, "maximum entries per page (0 = no limit)");
  fl.StringVar(&f->page_token, "page-token", "", "", "opaque cursor from the previous response's next_page_token");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::ListSecretsRequest req;
    req.set_path_prefix(f->prefix);
    req.set_page_size(f->page_size);
    req.set_page_token(f->page_token);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "ListSecrets", &Client::ListSecrets, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return PrintList(c.out(), resp);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> NewCommand(Deps deps) {
  // kPrefix opens the plugin's own errors, as in: secrets: invalid --output "yaml".
  auto plugin = cpclient::NewPlugin<zeltrane::core::v1::SecretsService>(
      kPrefix,
      {.Name = "zeltra-secrets",
       .Short = "Zeltrane Core secrets operator CLI",
       .Long = Sprintf("Operator surface for the Zeltrane Core secrets domain \u2014 read / write KV secrets, manage "
                       "leases for dynamic credentials, and run transit encrypt/decrypt/sign/verify operations.\n\n"
                       "All commands talk to the SecretsService gRPC on the running zeltra-server (default %s).",
                       cpclient::kDefaultServer),
       .ServerHelp = "secrets-service gRPC address (host:port)",
       .OutputHelp = "output format: table | json",
       .Silence = Silence::None},
      deps.Dial);
  // Const and shared: each command's closure keeps a reference, so the remote lives as long as a
  // command that may call it. The two moves take different members of `plugin`, so their order
  // does not matter.
  auto p = std::make_shared<const Program>(Program{std::move(plugin.remote)});
  auto root = std::move(plugin.root);
  root->AddCommand(NewGet(p));
  root->AddCommand(NewPut(p));
  root->AddCommand(NewDelete(p));
  root->AddCommand(NewList(p));
  root->AddCommand(NewLeases(p));
  root->AddCommand(NewTransit(p));
  return root;
}

}  // namespace zeltra::cli::secrets
