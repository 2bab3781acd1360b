// init, validate, build, sign and verify: the commands that work on local
// files only.

#include "internal/cli/module/commands.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/module/manifest/package.h"
#include "pkg/module/verify/keys.h"
#include "pkg/module/verify/package.h"
#include "pkg/module/verify/signature.h"
#include "pkg/module/verify/trust.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::module {

namespace {

namespace vf = ::zeltra::module::verify;

constexpr std::string_view kMainStar =
    "# `main(input)` is the module entrypoint.\n"
    "def main(input):\n"
    "    return {\"ok\": True}\n";

// The last "/"-separated element of a module name.
std::string lastElement(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// A missing directory, or one that cannot be listed, counts as empty.
bool hasEntries(const std::string& dir) {
  auto entries = fsutil::ReadDir(dir);
  return entries.ok() && !entries->empty();
}

// The first PEM block as PKCS #8 (which must be able to sign), SEC 1 EC
// or PKCS #1 RSA, whatever its type line says.
Result<vf::PrivateKey> parsePrivateKey(std::string_view pem) {
  auto der = vf::FirstPEMBlock(pem);
  if (!der) return Error::New("module: no PEM block in key");
  if (auto k = vf::ParsePKCS8PrivateKey(*der); k.ok()) {
    if (k->Kind() == vf::KeyKind::Other) {
      // Kinds that exist only for key agreement cannot sign.
      std::string type = k->TypeName();
      if (type == "X25519" || type == "X448") return Error::New("module: PKCS8 key is not a signer");
    } else {
      return k;
    }
  }
  if (auto k = vf::ParseECPrivateKey(*der); k.ok()) return k;
  if (auto k = vf::ParsePKCS1PrivateKey(*der); k.ok()) return k;
  return Error::New("module: unsupported private key (want PKCS8 / SEC1 EC / PKCS1 RSA PEM)");
}

}  // namespace

std::unique_ptr<command::Command> newInit() {
  auto cmd = std::make_unique<command::Command>("init <vendor/name>", "Scaffold a new Starlark module");
  cmd->args = command::ExactArgs(1);
  auto* dir_flag = cmd->Flags().String("dir", "", "", "target directory (default: base of the module name)");
  cmd->run = [dir_flag](command::Command& c, const command::Args& args) -> Error {
    const std::string& name = args[0];
    if (!mf::ValidModuleName(name)) return Errorf("module: name %q must be namespaced vendor/pkg", name);
    std::string dir = dir_flag->empty() ? lastElement(name) : *dir_flag;
    if (hasEntries(dir)) return Errorf("module: %s is not empty", dir);
    ZELTRA_TRY(fsutil::MkdirAll(dir, 0750));
    mf::Manifest m;
    m.Name = name;
    m.Version = "0.1.0";
    m.Type = std::string(mf::kTypeStarlark);
    m.Entrypoint = "main.star";
    m.Description = "A Zeltrane Core module";
    m.License = "Apache-2.0";
    ZELTRA_ASSIGN_OR_RETURN(std::string text, mf::MarshalManifest(&m));
    ZELTRA_TRY(writeFile(pathutil::Join({dir, mf::kManifestFile}), text, 0600));
    ZELTRA_TRY(writeFile(pathutil::Join({dir, "main.star"}), kMainStar, 0600));
    c.out() << Sprintf("scaffolded %s in %s\n", name, dir);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newValidate() {
  auto cmd = std::make_unique<command::Command>("validate [dir]", "Validate a module manifest");
  cmd->args = command::MaximumNArgs(1);
  cmd->run = [](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(ManifestFile mfile, readManifest(args.empty() ? "." : args[0]));
    ZELTRA_TRY(mfile.Manifest.Validate());
    c.out() << Sprintf("ok: %s@%s\n", mfile.Manifest.Name, mfile.Manifest.Version);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newBuild() {
  auto cmd = std::make_unique<command::Command>("build [dir]", "Package a module directory as a ZIP");
  cmd->args = command::MaximumNArgs(1);
  auto* output = cmd->Flags().String("output", "o", "", "output zip path");
  cmd->run = [output](command::Command& c, const command::Args& args) -> Error {
    std::string dir = args.empty() ? "." : args[0];
    ZELTRA_ASSIGN_OR_RETURN(ManifestFile mfile, readManifest(dir));
    ZELTRA_TRY(mfile.Manifest.Validate());
    std::string out = *output;
    if (out.empty()) out = Sprintf("%s-%s.zip", lastElement(mfile.Manifest.Name), mfile.Manifest.Version);
    ZELTRA_TRY(mf::PackDir(dir, out));
    c.out() << Sprintf("built %s\n", out);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newSign() {
  auto cmd = std::make_unique<command::Command>("sign <module.zip>", "Produce a detached signature for a module ZIP");
  cmd->args = command::ExactArgs(1);
  auto* key = cmd->Flags().String("key", "", "", "PEM private key (PKCS8 / SEC1 / PKCS1)");
  auto* output = cmd->Flags().String("output", "o", "", "signature output path (default <zip>.sig)");
  cmd->run = [key, output](command::Command& c, const command::Args& args) -> Error {
    if (key->empty()) return Error::New("module: --key is required");
    ZELTRA_ASSIGN_OR_RETURN(std::string zip, fsutil::ReadNamedInput(args[0]));
    ZELTRA_ASSIGN_OR_RETURN(std::string pem, fsutil::ReadNamedInput(*key, 1 << 20));
    ZELTRA_ASSIGN_OR_RETURN(vf::PrivateKey priv, parsePrivateKey(pem));
    ZELTRA_ASSIGN_OR_RETURN(vf::Signature sig, vf::Sign(zip, priv));
    std::string path = output->empty() ? args[0] + ".sig" : *output;
    ZELTRA_TRY(writeFile(path, vf::MarshalSignature(sig), 0600));
    c.out() << Sprintf("signed: %s (key %s)\n", path, sig.KeyID);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newVerify() {
  auto cmd =
      std::make_unique<command::Command>("verify <module.zip>", "Verify a module ZIP against a trusted public key");
  cmd->args = command::ExactArgs(1);
  auto* key = cmd->Flags().String("key", "", "", "trusted public key PEM");
  auto* sig_flag = cmd->Flags().String("sig", "", "", "signature file (default <zip>.sig)");
  cmd->run = [key, sig_flag](command::Command& c, const command::Args& args) -> Error {
    if (key->empty()) return Error::New("module: --key (trusted public key PEM) is required");
    ZELTRA_ASSIGN_OR_RETURN(std::string zip, fsutil::ReadNamedInput(args[0]));
    ZELTRA_ASSIGN_OR_RETURN(std::string pem, fsutil::ReadNamedInput(*key, 1 << 20));
    auto policy = vf::NewTrustPolicy();
    ZELTRA_TRY(policy->AddKeyPEM(pem));
    std::string sig_path = sig_flag->empty() ? args[0] + ".sig" : *sig_flag;
    ZELTRA_ASSIGN_OR_RETURN(std::string sig_text, sig_flag->empty() ? fsutil::ReadRegularFile(sig_path, 1 << 20)
                                                                    : fsutil::ReadNamedInput(sig_path, 1 << 20));
    ZELTRA_ASSIGN_OR_RETURN(vf::Signature sig, vf::UnmarshalSignature(sig_text));
    ZELTRA_TRY(vf::CheckPackage(zip));
    ZELTRA_TRY(vf::NewVerifier(policy).Verify(zip, sig));
    c.out() << Sprintf("verified: %s (key %s)\n", args[0], sig.KeyID);
    return {};
  };
  return cmd;
}

}  // namespace zeltra::cli::module
