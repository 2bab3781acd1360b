// The ca group: inspect, rotate and export the certificate authority on
// the server, and seal the keys of a CA storage directory on the local disk.
#include <optional>
#include <ostream>
#include <vector>

#include "internal/cli/cpclient/jsonany.h"
#include "internal/cli/identity/format.h"
#include "internal/cli/identity/program.h"
#include "internal/identity/storage.h"
#include "internal/identity/x509.h"
#include "internal/masterkey/masterkey.h"
#include "pkg/api/v1/convert.h"
#include "pkg/pem/pem.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::identity {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// The summary of a certificate as the server would give it.
v1::CACertInfo CertInfoForCLI(const ::zeltra::identity::Certificate& cert) {
  // Fills the same message type the server uses for the root, so both certificates go through the
  // same JSON and table code.
  v1::CACertInfo info;
  info.set_subject(cert.SubjectRFC2253());
  info.set_serial(cert.SerialHex());
  apiv1::ToTimestamp(cert.NotBefore(), info.mutable_not_before());
  apiv1::ToTimestamp(cert.NotAfter(), info.mutable_not_after());
  info.set_key_type(cert.KeyType());
  return info;
}

// Takes the PEM text of an export to a certificate summary. Each failure starts with "parse
// signing cert:", so the user can tell a bad answer from a failed call.
Result<v1::CACertInfo> ParseSigningCert(const std::string& pem_text) {
  std::optional<pem::Block> block = pem::Decode(pem_text);
  // Reached for empty text as well as for text without a PEM block.
  if (!block) return Errorf("parse signing cert: %w", Error::New("expected CERTIFICATE PEM block, got <nil>"));
  if (block->type != "CERTIFICATE") {
    // The block's type only: its bytes may be a key sent by mistake.
    return Errorf("parse signing cert: %w",
                  Error::New(Sprintf("expected CERTIFICATE PEM block, got %q block", block->type)));
  }
  Result<::zeltra::identity::Certificate> cert = ::zeltra::identity::Certificate::ParseDER(block->bytes);
  // Wrapped twice, so the message reads "parse signing cert: parse: ..." and sets a malformed
  // certificate apart from a wrong block type.
  if (!cert.ok()) return Errorf("parse signing cert: %w", Errorf("parse: %w", cert.error()));
  return CertInfoForCLI(*cert);
}

// A timestamp of the CA info record: {seconds, nanos}, each left out when 0.
void WriteTS(json::Writer& w, const google::protobuf::Timestamp& ts) {
  w.BeginObject();
  // For example, 5 seconds and 0 nanos give {"seconds":5}, and the epoch itself gives an empty
  // object.
  if (ts.seconds() != 0) w.Key("seconds").Int(ts.seconds());
  if (ts.nanos() != 0) w.Key("nanos").Int(ts.nanos());
  w.EndObject();
}

// A CACertInfo of the record, or null; empty and absent fields left out.
void WriteCertInfo(json::Writer& w, const v1::CACertInfo* info) {
  // The caller has already written the key, so a value must follow; returning without one would
  // leave the JSON broken.
  if (info == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  if (!info->subject().empty()) w.Key("subject").String(info->subject());
  if (!info->serial().empty()) w.Key("serial").String(info->serial());
  // Tests presence, not value: a date that is set to the epoch is still written, as an empty
  // object, while an unset one has no key.
  if (info->has_not_before()) WriteTS(w.Key("not_before"), info->not_before());
  if (info->has_not_after()) WriteTS(w.Key("not_after"), info->not_after());
  if (!info->key_type().empty()) w.Key("key_type").String(info->key_type());
  w.EndObject();
}

// Unlike the JSON form, empty texts keep their row with a blank value; only dates that are not set
// are dropped.
void AddCertRows(table::Table& t, const std::string& which, const v1::CACertInfo& info) {
  t.AddRow({which + " subject", info.subject()});
  t.AddRow({which + " serial", info.serial()});
  t.AddRow({which + " key type", info.key_type()});
  if (info.has_not_before()) t.AddRow({which + " not-before", FormatTimestamp(info.not_before())});
  if (info.has_not_after()) t.AddRow({which + " not-after", FormatTimestamp(info.not_after())});
}

std::unique_ptr<command::Command> NewInfo(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("info", "Show root + signing CA details + the active JWT kid");
  cmd->long_desc =
      "Reads the provider's GetCAInfo + ExportCA SIGNING. The signing cert details (subject, expiry, key type) are "
      "derived client-side by parsing the PEM that ExportCA returns \u2014 the gRPC GetCAInfo response itself ships "
      "only the root + kid in v0.1.";
  cmd->args = command::ArbitraryArgs();
  cmd->run = [p](command::Command& c, const command::Args&) -> Error {
    // An output format that is refused ends the command here, before a connection is opened.
    ZELTRA_TRY(p->remote.CheckOutput());
    // Both calls below share this session, so the root and signing details are fetched over one
    // connection setup.
    ZELTRA_ASSIGN_OR_RETURN(auto session, p->remote.Open(c.context()));
    ZELTRA_ASSIGN_OR_RETURN(auto info, session.Call("GetCAInfo", &Client::GetCAInfo, v1::GetCAInfoRequest()));
    v1::ExportCARequest req;
    req.set_what(v1::ExportCARequest::WHAT_SIGNING);
    ZELTRA_ASSIGN_OR_RETURN(auto exported, session.Call("ExportCA SIGNING", &Client::ExportCA, req));
    // Parsed before anything is printed: if the signing certificate cannot be read, the command
    // fails without partial output.
    ZELTRA_ASSIGN_OR_RETURN(v1::CACertInfo signing, ParseSigningCert(exported.pem()));
    if (p->remote.JSON()) {
      json::Writer w = cpclient::JSONAnyWriter();
      w.BeginObject().Key("trust_domain").String(info.trust_domain());
      // A root that is not set becomes null in JSON. The table further down reads the default
      // message instead and shows blank cells without date rows.
      WriteCertInfo(w.Key("root"), info.has_root() ? &info.root() : nullptr);
      WriteCertInfo(w.Key("signing"), &signing);
      w.Key("jwt_kid").String(info.jwt_kid()).EndObject();
      return cpclient::WriteJSONAny(c.out(), w);
    }
    table::Table t({"FIELD", "VALUE"});
    t.AddRow({"TrustDomain", info.trust_domain()});
    t.AddRow({"JWT kid", info.jwt_kid()});
    t.AddRow({"", ""});
    AddCertRows(t, "Root", info.root());
    t.AddRow({"", ""});
    AddCertRows(t, "Signing", signing);
    return cpclient::WriteTable(c.out(), t);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewRotateSigning(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("rotate-signing", "Force an immediate signing-CA rotation");
  cmd->long_desc =
      "Calls RotateSigningCA on the live provider \u2014 mints a fresh signing CA, persists it, rebuilds the trust "
      "bundle, and notifies every watcher. Old leaves continue to verify (their chain still includes the old signing "
      "CA cert under the unchanged root).";
  cmd->args = command::ArbitraryArgs();
  cmd->run = [p](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "RotateSigningCA", &Client::RotateSigningCA,
                                                      v1::RotateSigningCARequest()));
    // JSON prints the whole response, while the text form shows only the new kid.
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return cpclient::WriteText(c.out(), Sprintf("signing CA rotated\nnew JWT kid: %s\n", resp.new_jwt_kid()));
  };
  return cmd;
}

// Matches the exact lower-case words; anything else, including an empty value, is an error that
// lists the choices.
Result<v1::ExportCARequest::What> ParseExportWhat(const std::string& what) {
  if (what == "root") return v1::ExportCARequest::WHAT_ROOT;
  if (what == "signing") return v1::ExportCARequest::WHAT_SIGNING;
  if (what == "bundle") return v1::ExportCARequest::WHAT_BUNDLE;
  return Errorf("identity: --what %q must be one of root | signing | bundle", what);
}

std::unique_ptr<command::Command> NewExport(std::shared_ptr<const Program> p) {
  auto cmd =
      std::make_unique<command::Command>("export", "Print CA material \u2014 PEM (root|signing) or JWKS (bundle)");
  cmd->long_desc =
      "Dumps the requested CA material to stdout: --what root or --what signing returns a PEM-encoded certificate; "
      "--what bundle returns the SPIFFE JWKS-format trust bundle (a JSON document, not PEM \u2014 operators that need "
      "PEM derive it via --what root).";
  cmd->args = command::ArbitraryArgs();
  // The flag stores a pointer to this string and the run hook reads it later, after this function
  // has returned, so it lives on the heap and the hook shares ownership.
  auto what = std::make_shared<std::string>();
  cmd->Flags().StringVar(what.get(), "what", "", "root", "material to export: root | signing | bundle");
  cmd->run = [p, what](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    // Checked before the call, so a misspelled --what fails without contacting the server.
    ZELTRA_ASSIGN_OR_RETURN(v1::ExportCARequest::What w, ParseExportWhat(*what));
    v1::ExportCARequest req;
    req.set_what(w);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "ExportCA", &Client::ExportCA, req));
    // Writes the field as received, whichever material was asked for. With --what bundle it holds
    // a JSON document, so the JSON form below carries that document as a string that has to be
    // decoded a second time.
    if (!p->remote.JSON()) return cpclient::WriteText(c.out(), resp.pem());
    json::Writer jw = cpclient::JSONAnyWriter();
    jw.BeginObject().Key("pem").String(resp.pem()).Key("what").String(*what).EndObject();
    return cpclient::WriteJSONAny(c.out(), jw);
  };
  return cmd;
}

struct EncryptFlags {
  std::string storage_path, key;
};

// Takes the program like the other builders but leaves it unnamed, as sealing local files needs no
// server settings.
std::unique_ptr<command::Command> NewEncrypt(std::shared_ptr<const Program>) {
  auto cmd =
      std::make_unique<command::Command>("encrypt", "Encrypt the on-disk CA private keys at rest (in-place migration)");
  cmd->long_desc =
      "Migrate a plaintext CA storage directory to encryption-at-rest: the root + signing private-key files are "
      "sealed under a master key (AES-256-GCM); the public cert files are left untouched. Run this with the server "
      "stopped, then set identity.encryption_key in the server config to the same master-key source. The key source "
      "is scheme-prefixed: env:VAR_NAME, file:/path/to/keyfile, or inline:<hex|base64>. Refuses to run if the keys "
      "are already encrypted.";
  cmd->args = command::ArbitraryArgs();
  auto f = std::make_shared<EncryptFlags>();
  cmd->Flags().StringVar(&f->storage_path, "storage-path", "", "", "CA storage directory (identity.storage_path)");
  cmd->Flags().StringVar(&f->key, "key", "", "", "master-key source: env:VAR | file:/path | inline:<hex|base64>");
  (void)cmd->MarkFlagRequired("storage-path");
  (void)cmd->MarkFlagRequired("key");
  // Local work only: no connection, and the same text whatever -o says.
  cmd->run = [f](command::Command& c, const command::Args&) -> Error {
    // rfind with position 0 tests only the start of the text, so this matches a prefix and not a
    // later "inline:". The warning goes to stderr and the command carries on.
    if (f->key.rfind("inline:", 0) == 0) {
      c.err() << "warning: --key inline: puts the master key in the process list and shell history; prefer "
                 "env:VAR or file:/path\n";
    }
    // The key is resolved before the directory is touched, so a wrong source leaves the files as
    // they are.
    Result<masterkey::Key> key = masterkey::Resolve(f->key);
    if (!key.ok()) return Errorf("resolve key: %w", key.error());
    std::vector<std::string> sealed;
    ZELTRA_TRY(::zeltra::identity::EncryptCADirectory(f->storage_path, *key, &sealed));
    // The fingerprint lets an operator check which key was used without the key itself being
    // printed.
    return cpclient::WriteText(
        c.out(), Sprintf("encrypted %d CA key pair(s) under %s (key fingerprint %s): %v\n", sealed.size(),
                         f->storage_path, key->Fingerprint(), sealed) +
                     "set identity.encryption_key to this same source in the server config to load it.\n");
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> NewCA(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>(
      "ca", "Inspect and manage the embedded CA (info / rotate-signing / export / encrypt)");
  cmd->long_desc =
      "Operator surface for the embedded two-tier CA. `info` shows the root + signing details; `rotate-signing` "
      "forces an immediate signing-CA rotation; `export` dumps PEM (or JWKS for the full trust bundle); `encrypt` "
      "migrates the on-disk CA keys to encryption-at-rest.";
  // The sub-commands that talk to the server share one Program, and each keeps it alive through
  // its own run hook.
  cmd->AddCommand(NewInfo(p));
  cmd->AddCommand(NewRotateSigning(p));
  cmd->AddCommand(NewExport(p));
  cmd->AddCommand(NewEncrypt(p));
  return cmd;
}

}  // namespace zeltra::cli::identity
