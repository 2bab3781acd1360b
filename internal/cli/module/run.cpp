// run: load a module (a directory packed on the fly, or a built archive),
// check its signature against trusted keys and print what main returns.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/cli/module/commands.h"
#include "internal/logging/logging.h"
#include "internal/module/module.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "pkg/module/manifest/package.h"
#include "pkg/module/verify/trust.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::module {

namespace {

namespace vf = ::zeltra::module::verify;
namespace ld = ::zeltra::module::loader;

constexpr std::string_view kRunLong =
    "Load a module (a directory is packaged on the fly, or pass a built .zip), verify its signature against "
    "trusted keys, and run main(input), printing the returned object as JSON. Module capability calls (fs_read, "
    "http_get, \xE2\x80\xA6) are gated by the manifest's declared, scope-enforced capabilities.";

// A file in the temporary directory, removed when this goes.
class TempArchive {
 public:
  // path_ stays empty until Create succeeds, so a run that packed nothing, or failed to create the
  // file, removes nothing.
  ~TempArchive() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Leaves an empty, closed file behind: it reserves a unique name, and the packer then fills it
  // by path.
  Error Create() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = pathutil::Join({dir && *dir ? dir : "/tmp", "zeltra-module-XXXXXX.zip"});
    // The 4 is the length of ".zip", which mkstemps keeps while it replaces the six X's before it,
    // in place in pattern.
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) return fsutil::NewPathError("create", pattern, errno);
    ::close(fd);
    path_ = pattern;
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Numbers are decoded as floats, so {"n":1} reaches the module as a float. Valid JSON that is not
// an object is refused by kind, as in "want an object, got list" for [1].
Result<value::Map> ParseInput(const std::string& text) {
  auto v = json::Decode(text, {.numbers_as_float = true});
  if (!v.ok()) return Errorf("input JSON: %w", v.error());
  if (!v->is_map()) return Errorf("input JSON: %w", Errorf("want an object, got %s", value::KindName(v->kind())));
  return v->as_map();
}

}  // namespace

std::unique_ptr<command::Command> newRun() {
  auto cmd = std::make_unique<command::Command>("run <module-dir|module.zip> [input-json]",
                                                "Load, verify, and execute a module");
  cmd->long_desc = std::string(kRunLong);
  cmd->args = command::RangeArgs(1, 2);
  // The flags are held as pointers because parsing fills in their values only after newRun has
  // returned.
  auto* skip =
      cmd->Flags().Bool("skip-verification", "", false, "skip signature verification (local development only)");
  auto* sig_path = cmd->Flags().String("sig", "", "", "detached signature file (.sig)");
  auto* keys = cmd->Flags().StringArray("key", "", {}, "trusted signer public key (PEM); repeatable");
  cmd->run = [skip, sig_path, keys](command::Command& c, const command::Args& args) -> Error {
    // The module: a directory is checked, then packed as `build` packs it.
    const std::string& path = args[0];
    ZELTRA_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Stat(path));
    // Declared outside the branch below so that the packed file outlives it: the loader reads the
    // file later, and each return path then removes it.
    TempArchive tmp;
    std::string archive = path;
    if (info.IsDir()) {
      // The manifest is checked before a temporary file exists and before the signature flags are
      // looked at, so a bad manifest is the first error reported.
      ZELTRA_ASSIGN_OR_RETURN(ManifestFile mfile, readManifest(path));
      ZELTRA_TRY(mfile.Manifest.Validate());
      ZELTRA_TRY(tmp.Create());
      ZELTRA_TRY(mf::PackDir(path, tmp.path()));
      archive = tmp.path();
    }

    // Both stay empty under --skip-verification; the loader is told of the skip through its
    // options as well.
    ld::SignatureVerifier verifier;
    std::optional<vf::Signature> signature;
    if (!*skip) {
      // One flag without the other is refused too, since a signature means nothing without a key
      // to check it against.
      if (sig_path->empty() || keys->empty())
        return Error::New(
            "module run requires a signature: pass --sig <file> and --key <pem> to verify, or "
            "--skip-verification for local development");
      auto trust = vf::NewTrustPolicy();
      // One key that cannot be read or parsed stops the run, even if another key would have
      // matched.
      for (const std::string& key : *keys) {
        auto pem = fsutil::ReadNamedInput(key, 1 << 20);
        if (!pem.ok()) return Errorf("read key %s: %w", key, pem.error());
        if (auto id = trust->AddKeyPEM(*pem); !id.ok()) return Errorf("trust key %s: %w", key, id.error());
      }
      vf::Verifier v = vf::NewVerifier(trust);
      // The verifier is captured by value because v ends with this block, while the loader calls
      // the function later.
      verifier = [v](std::string_view data, const vf::Signature& sig) { return v.Verify(data, sig); };
      auto text = fsutil::ReadNamedInput(*sig_path, 1 << 20);
      if (!text.ok()) return Errorf("read signature: %w", text.error());
      auto sig = vf::UnmarshalSignature(*text);
      if (!sig.ok()) return Errorf("parse signature: %w", sig.error());
      signature = std::move(*sig);
    }

    value::Map input;
    // An empty second argument counts as no input, so main gets an empty object.
    if (args.size() == 2 && !args[1].empty()) {
      ZELTRA_ASSIGN_OR_RETURN(input, ParseInput(args[1]));
    }

    // What the module logs goes to standard error as key=value records.
    logging::Logger logger = logging::NewCLILogger("info", c.err());
    auto loader = ::zeltra::module::BuildLoader(verifier, logger);
    auto res = loader->LoadAndExecute(c.context(), archive, input,
                                      {.Signature = signature, .SkipVerification = *skip, .SkipPolicy = false});
    if (!res.ok()) return Errorf("run module: %w", res.error());
    ZELTRA_ASSIGN_OR_RETURN(std::string out,
                            json::Encode(value::Value(std::move(res->Output)),
                                         {.indent = "  ", .escape_html = true, .trailing_newline = true}));
    c.out() << out;
    return {};
  };
  return cmd;
}

}  // namespace zeltra::cli::module
