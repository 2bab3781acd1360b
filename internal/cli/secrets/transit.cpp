// zeltra-secrets transit: encryption as a service. The client names a key
// the server holds and passes bytes; ciphertexts and signatures are the
// server's texts, printed and read back unchanged.
#include <ostream>

#include "internal/cli/secrets/program.h"
#include "pkg/base64/base64.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::secrets {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;

namespace {

// Gives 0 to 15, or -1 for a character that is not a hex digit: 'b' and 'B' both give 11.
// DecodeHex uses the -1 as its test for valid input.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Checks all characters first, then the length, then decodes. "abz" is therefore reported for its
// 'z', byte 0x7a, and not for its odd length. White space is trimmed at the ends only; a space
// between digits is refused as 0x20. Empty text decodes to an empty string without an error.
Result<std::string> DecodeHex(std::string_view text) {
  std::string_view s = strutil::TrimSpaceUnicode(text);
  for (char c : s) {
    // The casts in the message go through unsigned char, because char may be signed: a byte such
    // as 0xc3 would otherwise print as 0xffffffc3.
    if (HexNibble(c) < 0)
      return Errorf("invalid hex byte 0x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  // A digit without its partner would otherwise be dropped in silence.
  if (s.size() % 2 != 0) return Error::New("odd length");
  std::string out;
  out.reserve(s.size() / 2);
  // Relies on both checks above: an even size keeps s[i + 1] in range, and no nibble is -1 here.
  // For "4f" the byte is 4 * 16 + 15 = 79.
  for (size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<char>(HexNibble(s[i]) * 16 + HexNibble(s[i + 1])));
  return out;
}

namespace {

struct EncryptFlags {
  // The first three are alternatives, and LoadPlaintext insists on exactly one of them.
  std::string plaintext, plaintext_hex, plaintext_file, context;
};
struct DecryptFlags {
  std::string ciphertext, context;
  bool as_string = false;
};
struct MessageFlags {
  // Sign and verify share this struct. Only verify binds `signature`, so it stays empty for sign.
  std::string message, message_file, signature, algorithm;
};

Result<std::string> LoadPlaintext(const EncryptFlags& f) {
  // Each bool adds 0 or 1, so the sum is the number of sources given. A flag counts as given only
  // when it is not empty: --plaintext "" alone gives 0 and is refused, just like no flag at all.
  int given = !f.plaintext.empty() + !f.plaintext_hex.empty() + !f.plaintext_file.empty();
  if (given != 1) return Error::New("exactly one of --plaintext / --plaintext-hex / --plaintext-file is required");
  if (!f.plaintext.empty()) return f.plaintext;
  if (!f.plaintext_file.empty()) return fsutil::ReadNamedInput(f.plaintext_file);
  // Reached only when the hex flag is the one source.
  auto bytes = DecodeHex(f.plaintext_hex);
  // Puts the flag's name in front, since DecodeHex does not know where its text came from:
  // "--plaintext-hex: odd length".
  if (!bytes.ok()) return Errorf("--plaintext-hex: %w", bytes.error());
  return bytes;
}

// Has separate errors for two sources and for none. As in LoadPlaintext, an empty flag counts as
// not given, so --message "" with --message-file reads the file.
Result<std::string> LoadMessage(const MessageFlags& f) {
  if (!f.message.empty() && !f.message_file.empty()) {
    return Error::New("only one of --message / --message-file may be set");
  }
  if (!f.message.empty()) return f.message;
  if (!f.message_file.empty()) return fsutil::ReadNamedInput(f.message_file);
  return Error::New("--message or --message-file is required");
}

std::unique_ptr<command::Command> NewEncrypt(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("encrypt <key>", "Encrypt a plaintext via the transit key");
  cmd->long_desc =
      "Encrypts the supplied plaintext. Exactly one of --plaintext / --plaintext-hex / --plaintext-file is "
      "required.\n"
      "The returned ciphertext is in Vault wire format `vault:vN:base64\u2026` \u2014 pass it back to `decrypt` "
      "unchanged.";
  cmd->args = command::ExactArgs(1);
  // Held by the closure, because flag parsing fills the struct and `run` reads it after NewEncrypt
  // has returned. The other transit commands do the same.
  auto f = std::make_shared<EncryptFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->plaintext, "plaintext", "", "", "plaintext as a UTF-8 string");
  fl.StringVar(&f->plaintext_hex, "plaintext-hex", "", "", "plaintext as a hex string");
  fl.StringVar(&f->plaintext_file, "plaintext-file", "", "", "path to a file containing the plaintext bytes");
  fl.StringVar(&f->context, "context", "", "", "derivation context (UTF-8) for convergent / derived keys");
  cmd->run = [p, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    // Runs before the request is built, so a missing source, bad hex or a file that cannot be read
    // is refused without a call.
    ZELTRA_ASSIGN_OR_RETURN(std::string plaintext, LoadPlaintext(*f));
    v1::EncryptRequest req;
    req.set_key_name(args[0]);
    // Moved, as the plaintext may be a whole file and is not needed again.
    req.set_plaintext(std::move(plaintext));
    req.set_context(f->context);
    // The label opens the error of a failed call; here it names the subcommand, not the RPC
    // method.
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "transit encrypt", &Client::Encrypt, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // The only copy of the ciphertext: a failed write is an error.
    return cpclient::WriteText(c.out(), resp.ciphertext() + "\n");
  };
  return cmd;
}

std::unique_ptr<command::Command> NewDecrypt(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("decrypt <key>", "Decrypt a transit ciphertext");
  cmd->long_desc =
      "Decrypts the supplied ciphertext (in Vault wire form `vault:vN:base64\u2026`). By default the plaintext is "
      "printed in base64; pass --as-string to print its bytes as they are.";
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<DecryptFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->ciphertext, "ciphertext", "", "", "ciphertext to decrypt (`vault:vN:base64\u2026`)");
  fl.StringVar(&f->context, "context", "", "", "derivation context matching the encrypt-time value");
  fl.BoolVar(&f->as_string, "as-string", "", false, "print the plaintext as its bytes (default: base64)");
  (void)cmd->MarkFlagRequired("ciphertext");
  cmd->run = [p, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::DecryptRequest req;
    req.set_key_name(args[0]);
    // Sent as typed, with no local check of its form; judging it is left to the server.
    req.set_ciphertext(f->ciphertext);
    req.set_context(f->context);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "transit decrypt", &Client::Decrypt, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // A reference into `resp`, which lives until the function returns.
    const std::string& plain = resp.plaintext();
    // Base64 keeps arbitrary bytes printable: "hi" prints as "aGk=". With --as-string the bytes go
    // out raw, and the newline is added all the same, so the output is one byte longer than the
    // plaintext. JSON output has returned by now and ignores the flag.
    return cpclient::WriteText(c.out(), (f->as_string ? plain : base64::Encode(plain)) + "\n");
  };
  return cmd;
}

// Stores pointers into `f`, so the caller must keep the struct alive for as long as the command;
// sign and verify do so by capturing the shared_ptr in `run`. That exactly one source was given is
// checked later, by LoadMessage.
void AddMessageFlags(command::Command& cmd, MessageFlags* f) {
  cmd.Flags().StringVar(&f->message, "message", "", "", "message bytes as a UTF-8 string");
  cmd.Flags().StringVar(&f->message_file, "message-file", "", "", "path to file containing the message bytes");
}

std::unique_ptr<command::Command> NewSign(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("sign <key>", "Sign a message via the transit key");
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<MessageFlags>();
  AddMessageFlags(*cmd, f.get());
  cmd->Flags().StringVar(&f->algorithm, "algorithm", "", "",
                         "signature algorithm (e.g. rsa-pss-sha256, ed25519); empty = Vault default");
  cmd->run = [p, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    // Settled before the request, so that a wrong mix of message flags costs no call.
    ZELTRA_ASSIGN_OR_RETURN(std::string message, LoadMessage(*f));
    v1::SignRequest req;
    req.set_key_name(args[0]);
    req.set_message(std::move(message));
    // Passed on even when empty; no default is filled in on this side.
    req.set_algorithm(f->algorithm);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "transit sign", &Client::Sign, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // The signature is printed just as the server sent it, so that the line can be handed to
    // verify --signature.
    return cpclient::WriteText(c.out(), resp.signature() + "\n");
  };
  return cmd;
}

std::unique_ptr<command::Command> NewVerify(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("verify <key>", "Verify a signature against a message");
  cmd->long_desc =
      "Verifies the supplied signature against the message. A mismatched signature is reported as `valid: false` "
      "\u2014 NOT a non-zero exit code (the verify operation itself succeeded; the signature just didn't match).";
  cmd->args = command::ExactArgs(1);
  auto f = std::make_shared<MessageFlags>();
  AddMessageFlags(*cmd, f.get());
  cmd->Flags().StringVar(&f->signature, "signature", "", "", "signature to verify (`vault:vN:base64\u2026`)");
  cmd->Flags().StringVar(&f->algorithm, "algorithm", "", "", "signature algorithm matching the sign-time value");
  (void)cmd->MarkFlagRequired("signature");
  cmd->run = [p, f](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    // The same loader as in sign, so the same flags give the same bytes to both commands.
    ZELTRA_ASSIGN_OR_RETURN(std::string message, LoadMessage(*f));
    v1::VerifyRequest req;
    req.set_key_name(args[0]);
    req.set_message(std::move(message));
    req.set_signature(f->signature);
    req.set_algorithm(f->algorithm);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "transit verify", &Client::Verify, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    // Either answer is a success of the command, so a script must read the output, not the exit
    // code, to tell a match from a mismatch. An error here means that the output could not be
    // written.
    return cpclient::WriteText(c.out(), resp.valid() ? "valid: true\n" : "valid: false\n");
  };
  return cmd;
}

}  // namespace

// Only a parent for the four subcommands, with no run function of its own. Each one gets its own
// reference to the Program, and so uses the same remote as the rest of the tree.
std::unique_ptr<command::Command> NewTransit(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("transit", "Encryption-as-a-service (Vault transit engine)");
  cmd->long_desc =
      "Subcommands for the TransitBackend surface \u2014 encrypt / decrypt / sign / verify. v1.0 wire format is "
      "singleton-only; batch transit + HMAC + Rewrap + GenerateDataKey are tracked under the v1.x ROADMAP.";
  cmd->AddCommand(NewEncrypt(p));
  cmd->AddCommand(NewDecrypt(p));
  cmd->AddCommand(NewSign(p));
  cmd->AddCommand(NewVerify(p));
  return cmd;
}

}  // namespace zeltra::cli::secrets
