// resolve, publish, install, update, tree and clean: the commands that
// talk to a module registry or manage dependencies.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include "internal/cli/module/commands.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/module/cas/store.h"
#include "pkg/module/manifest/package.h"
#include "pkg/module/registry/errors.h"
#include "pkg/module/verify/trust.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/zip.h"

namespace zeltra::cli::module {

namespace {

namespace cas = ::zeltra::module::cas;
namespace reg = ::zeltra::module::registry;
namespace vf = ::zeltra::module::verify;

// Builds the commands that resolve, publish, fetch and clean up modules. A builder registers flags
// and stores a run function that holds pointers to their values, read only when the command runs.
// The resolving commands share one path: make a client for the registry URL, obtain a root
// manifest, resolve it, then print, download or lock the result. An install admits a package to
// the cache only when its bytes match the resolved hash, and writes the lock file last, so an
// earlier failure leaves no new lock. Cleaning works on the local disk alone and checks a
// directory's entries before removing the first.
constexpr size_t kMaxSignatureBytes = 1 << 20;

// The returned pointer leads to the flag's value, which is settled only once the arguments are
// parsed. Callers therefore capture the pointer and read it inside run, not while building the
// command.
std::string* registryFlag(command::Command& cmd) {
  return cmd.Flags().String("registry", "", std::string(kDefaultRegistry), "registry base URL");
}

// The root of an install by module spec: one dependency, the module asked
// for at the version asked for.
mf::Manifest rootFor(const std::string& name, const std::string& version) {
  mf::Manifest m;
  m.Name = "zeltra-module/root";
  m.Version = "0.0.0";
  m.Type = std::string(mf::kTypeStarlark);
  m.Entrypoint = "main.star";
  m.Dependencies[name] = version;
  return m;
}

// Takes the manifest out of the archive itself, so what is published as the manifest is what the
// package contains. Only an entry at the archive's root counts: sub/manifest.yaml is not found.
// The read is bounded by kMaxManifestBytes, and a larger limit here would have to suit the
// registry too.
Result<std::string> manifestFromZip(const std::string& zip_bytes) {
  auto zr = ::zeltra::zip::Reader::Open(zip_bytes);
  if (!zr.ok()) return Errorf("module: open zip: %w", zr.error());
  const ::zeltra::zip::Entry* e = zr->Find(mf::kManifestFile);
  if (!e) return Error::New("module: zip has no manifest.yaml");
  return zr->Read(*e, mf::kMaxManifestBytes);
}

// Resolves links and ".." so that two spellings of one directory compare equal. When the path
// can't be resolved, for instance because it doesn't exist, the result is only cleaned as text and
// links in it stay as they are.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return pathutil::Clean(p);
  return buf;
}

// Lowercase digits only: a name of 64 'A' characters is refused, and cleanCache then refuses the
// directory that holds it.
bool isBlobName(std::string_view n) {
  if (n.size() != 64) return false;
  for (char c : n) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empties a module cache directory. Only what a cache holds is removed:
// blob directories named by 64 hexadecimal digits and ".put-" temporary
// files; the file system root, the home directory and a directory holding
// anything else are refused, so a mistyped --dir deletes nothing.
Error cleanCache(const std::string& dir) {
  struct stat st;
  // stat follows links, so a link to a cache directory is accepted here. A directory that doesn't
  // exist counts as already clean and is created; any other failure is returned before anything is
  // touched.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fsutil::NewPathError("stat", dir, errno);
    return fsutil::MkdirAll(dir, 0750);
  }
  // The comparison uses resolved paths on both sides, so ~/.zeltra/.. is recognised as the home
  // directory. An unset or empty HOME skips that half of the test, while "/" is still refused.
  std::string real = realPath(dir);
  const char* home = std::getenv("HOME");
  if (real == "/" || (home && *home && real == realPath(home))) {
    return Errorf("module: refusing to clean %s: not a module cache", dir);
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("module: refusing to clean %s: not a directory", dir);

  // Names are collected first, then checked in one loop and removed in another. Merging the loops
  // would delete the entries that come before the first foreign one, and a refusal must leave the
  // directory as it was.
  ZELTRA_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, fsutil::ReadDir(dir));
  std::vector<std::string> names;
  for (fsutil::DirEntry& e : entries) names.push_back(std::move(e.name));
  for (const std::string& n : names) {
    struct stat est;
    std::string p = pathutil::Join({dir, n});
    // lstat looks at the entry itself, so a link with a blob's name is not taken for a blob
    // directory and causes a refusal.
    if (::lstat(p.c_str(), &est) != 0) return fsutil::NewPathError("lstat", p, errno);
    bool blob = isBlobName(n) && S_ISDIR(est.st_mode);
    // The rfind call with position 0 is a prefix test. Name and kind must both fit: a directory
    // called .put-x or a regular file named like a blob is refused.
    bool temp = n.rfind(".put-", 0) == 0 && S_ISREG(est.st_mode);
    if (!blob && !temp) {
      return Errorf("module: refusing to clean %s: %s is not part of a module cache", dir, n);
    }
  }
  for (const std::string& n : names) ZELTRA_TRY(fsutil::RemoveTree(pathutil::Join({dir, n})));
  // A real directory is made anew, as a fresh cache root would be; a link
  // to one is left in place, emptied.
  struct stat lst;
  if (::lstat(dir.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
    // rmdir removes only an empty directory, so an entry that appeared since the listing makes
    // this fail instead of being deleted unchecked.
    if (::rmdir(dir.c_str()) != 0) return fsutil::NewPathError("remove", dir, errno);
    return fsutil::MkdirAll(dir, 0750);
  }
  return {};
}

// Prints the dependencies of one manifest at `depth`, expanding each module
// the first time it is printed.
void printTree(const context::Context& ctx, std::ostream& out, RegistryClient& client, const rs::Resolution& res,
               const std::map<std::string, std::string>& deps, int depth, std::set<std::string>& expanded) {
  for (const auto& [name, constraint] : deps) {
    auto sel = res.Modules().find(name);
    // A dependency without a selected version in the resolution is left out of the tree.
    if (sel == res.Modules().end()) continue;
    // Direct dependencies have depth 0 and are indented by two spaces, theirs by four, and so on.
    out << std::string(2 * (depth + 1), ' ') << name << " " << sel->second.Version.String() << "\n";
    // The name is recorded before its manifest is fetched and its dependencies are visited. This
    // also ends the recursion when modules depend on each other in a cycle.
    if (!expanded.insert(name).second) continue;
    // The tree is only a display, so a manifest that can't be fetched ends this branch quietly and
    // the command still succeeds.
    auto m = client.GetManifest(ctx, name, sel->second.Version);
    if (!m.ok() || m->Dependencies.empty()) continue;
    printTree(ctx, out, client, res, m->Dependencies, depth + 1, expanded);
  }
}

}  // namespace

// Prints the selected versions and touches neither the cache nor module.lock in the module's
// directory. A lock is written only to the path given with --output.
std::unique_ptr<command::Command> newResolve(DepsPtr deps) {
  auto cmd = std::make_unique<command::Command>("resolve [dir]", "Resolve a module's dependency graph");
  cmd->args = command::MaximumNArgs(1);
  auto* registry = registryFlag(*cmd);
  auto* output = cmd->Flags().String("output", "o", "", "write module.lock to this path");
  cmd->run = [deps, registry, output](command::Command& c, const command::Args& args) -> Error {
    auto client = clientFor(*deps, *registry);
    ZELTRA_ASSIGN_OR_RETURN(ManifestFile mfile, readManifest(args.empty() ? "." : args[0]));
    ZELTRA_ASSIGN_OR_RETURN(rs::Resolution res, resolveRoot(c.context(), client, mfile.Manifest));
    for (const auto& [name, sel] : res.Modules()) c.out() << Sprintf("%s %s\n", name, sel.Version.String());
    if (!output->empty()) ZELTRA_TRY(writeLock(res, *output));
    return {};
  };
  return cmd;
}

// Reads the whole package, extracts its manifest and sends both with the signature bytes. An
// archive that can't be opened or has no manifest is rejected before the registry is contacted.
std::unique_ptr<command::Command> newPublish(DepsPtr deps) {
  auto cmd = std::make_unique<command::Command>("publish <module.zip>",
                                                "Upload a built (and optionally signed) module to a registry");
  cmd->args = command::ExactArgs(1);
  auto* registry = registryFlag(*cmd);
  auto* sig_flag = cmd->Flags().String("sig", "", "", "detached signature (default <zip>.sig if present)");
  cmd->run = [deps, registry, sig_flag](command::Command& c, const command::Args& args) -> Error {
    auto client = clientFor(*deps, *registry);
    ZELTRA_ASSIGN_OR_RETURN(std::string zip, fsutil::ReadNamedInput(args[0]));
    ZELTRA_ASSIGN_OR_RETURN(std::string manifest, manifestFromZip(zip));
    // No readable signature file means an unsigned upload.
    std::string sig_path = sig_flag->empty() ? args[0] + ".sig" : *sig_flag;
    // The default path is accepted only as a regular file, whereas a path given with --sig may
    // also be a pipe. Both reads are limited to kMaxSignatureBytes.
    std::string sig = (sig_flag->empty() ? fsutil::ReadRegularFile(sig_path, kMaxSignatureBytes)
                                         : fsutil::ReadNamedInput(sig_path, kMaxSignatureBytes))
                          .value_or("");
    Error err = client->Publish(c.context(), manifest, zip, sig);
    // This test must precede ZELTRA_TRY, which would return the registry's own error. The message
    // shows the URL as typed.
    if (err.Is(reg::ErrVersionExists)) return Errorf("module: version already exists on %s", *registry);
    ZELTRA_TRY(err);
    c.out() << Sprintf("published to %s\n", *registry);
    return {};
  };
  return cmd;
}

// Works on a root manifest, either built from a spec or read from a directory, and from there on
// both forms take the same steps. Modules are handled one at a time, so when a later one fails,
// the earlier ones stay in the cache but no lock is written.
std::unique_ptr<command::Command> newInstall(DepsPtr deps) {
  auto cmd = std::make_unique<command::Command>("install <vendor/pkg@version> | [dir]",
                                                "Resolve, download, verify, and lock a module + its deps");
  cmd->args = command::MaximumNArgs(1);
  auto* registry = registryFlag(*cmd);
  auto* key = cmd->Flags().String("key", "", "", "trusted public key PEM (enables signature verification)");
  auto* dir_flag =
      cmd->Flags().String("dir", "", "", "directory for module.lock when installing a vendor/pkg@ver spec");
  cmd->run = [deps, registry, key, dir_flag](command::Command& c, const command::Args& args) -> Error {
    const context::Context& ctx = c.context();
    auto client = clientFor(*deps, *registry);

    mf::Manifest root;
    std::string lock_dir;
    if (args.size() == 1 && args[0].find('@') != std::string::npos) {
      size_t at = args[0].find('@');
      std::string name = args[0].substr(0, at), version = args[0].substr(at + 1);
      if (!mf::ValidModuleName(name)) return Errorf("module: %q is not a namespaced module", name);
      // The version must be exact: "latest" or a range such as "^1" is no semantic version and is
      // refused here, before resolution.
      if (auto v = semver::Parse(version); !v.ok()) return Errorf("module: bad version %q: %w", version, v.error());
      root = rootFor(name, version);
      lock_dir = dir_flag->empty() ? "." : *dir_flag;
    } else {
      lock_dir = args.empty() ? "." : args[0];
      ZELTRA_ASSIGN_OR_RETURN(ManifestFile mfile, readManifest(lock_dir));
      root = std::move(mfile.Manifest);
    }

    ZELTRA_ASSIGN_OR_RETURN(rs::Resolution res, resolveRoot(ctx, client, root));
    ZELTRA_ASSIGN_OR_RETURN(cas::Store store, cas::New());
    // Stays null without --key, and the loop below uses that to decide whether signatures are
    // required.
    std::shared_ptr<vf::TrustPolicy> policy;
    // The key is read and parsed before the first download, so a bad key file fails with nothing
    // added to the cache.
    if (!key->empty()) {
      ZELTRA_ASSIGN_OR_RETURN(std::string pem, fsutil::ReadNamedInput(*key, 1 << 20));
      policy = vf::NewTrustPolicy();
      ZELTRA_TRY(policy->AddKeyPEM(pem));
    } else if (!res.Modules().empty()) {
      c.err() << "warning: no --key given: module signatures are not verified\n";
    }

    for (const auto& [name, sel] : res.Modules()) {
      std::string version = sel.Version.String();
      ZELTRA_ASSIGN_OR_RETURN(std::string zip, client->FetchZip(ctx, name, sel.Version));
      if (policy) {
        // With a key, a package enters the cache only once its signature
        // has been checked.
        if (Error err = cas::CheckHash(zip, sel.Hash)) {
          return Errorf("module: %s@%s hash gate: %w", name, version, err);
        }
        ZELTRA_ASSIGN_OR_RETURN(auto sig, client->FetchSignature(ctx, name, sel.Version));
        // With a key, a missing signature is an error and not a warning. This applies to
        // dependencies as well as to the module asked for.
        if (!sig) return Errorf("module: %s@%s is unsigned but --key was given", name, version);
        if (Error err = vf::NewVerifier(policy).Verify(zip, *sig)) {
          return Errorf("module: %s@%s signature: %w", name, version, err);
        }
      }
      // The store is given the hash it should find, so this is the hash check for installs without
      // a key.
      if (auto put = store.PutExpected(zip, sel.Hash); !put.ok()) {
        return Errorf("module: %s@%s hash gate: %w", name, version, put.error());
      }
      c.out() << Sprintf("installed %s %s\n", name, version);
    }
    // The directory may not exist yet when --dir names a new one.
    ZELTRA_TRY(fsutil::MkdirAll(lock_dir, 0750));
    return writeLock(res, pathutil::Join({lock_dir, "module.lock"}));
  };
  return cmd;
}

// Resolves as newResolve does but writes module.lock beside the manifest. The old lock is not
// read, and no package is downloaded into the cache.
std::unique_ptr<command::Command> newUpdate(DepsPtr deps) {
  auto cmd = std::make_unique<command::Command>("update [dir]", "Re-resolve from scratch and rewrite module.lock");
  cmd->args = command::MaximumNArgs(1);
  auto* registry = registryFlag(*cmd);
  cmd->run = [deps, registry](command::Command& c, const command::Args& args) -> Error {
    std::string dir = args.empty() ? "." : args[0];
    auto client = clientFor(*deps, *registry);
    ZELTRA_ASSIGN_OR_RETURN(ManifestFile mfile, readManifest(dir));
    ZELTRA_ASSIGN_OR_RETURN(rs::Resolution res, resolveRoot(c.context(), client, mfile.Manifest));
    ZELTRA_TRY(writeLock(res, pathutil::Join({dir, "module.lock"})));
    c.out() << Sprintf("updated module.lock (%d modules)\n", res.Modules().size());
    return {};
  };
  return cmd;
}

// Resolves first, so the versions shown are the selected ones and not the constraints in the
// manifests. The manifests are then fetched again by printTree to find each module's own
// dependencies.
std::unique_ptr<command::Command> newTree(DepsPtr deps) {
  auto cmd = std::make_unique<command::Command>("tree [dir]", "Print the resolved dependency tree");
  cmd->args = command::MaximumNArgs(1);
  auto* registry = registryFlag(*cmd);
  cmd->run = [deps, registry](command::Command& c, const command::Args& args) -> Error {
    auto client = clientFor(*deps, *registry);
    ZELTRA_ASSIGN_OR_RETURN(ManifestFile mfile, readManifest(args.empty() ? "." : args[0]));
    ZELTRA_ASSIGN_OR_RETURN(rs::Resolution res, resolveRoot(c.context(), client, mfile.Manifest));
    c.out() << mfile.Manifest.Name << "\n";
    std::set<std::string> expanded;
    printTree(c.context(), c.out(), *client, res, mfile.Manifest.Dependencies, 0, expanded);
    return {};
  };
  return cmd;
}

// Needs no Deps because no registry is involved. Without --dir the cache root is looked up when
// the command runs.
std::unique_ptr<command::Command> newClean() {
  auto cmd = std::make_unique<command::Command>("clean", "Clear the local module cache");
  cmd->args = command::NoArgs();
  auto* dir_flag = cmd->Flags().String("dir", "", "", "cache directory (default: the module cache root)");
  cmd->run = [dir_flag](command::Command& c, const command::Args&) -> Error {
    std::string dir = dir_flag->empty() ? cas::DefaultRoot() : *dir_flag;
    ZELTRA_TRY(cleanCache(dir));
    c.out() << Sprintf("cleaned %s\n", dir);
    return {};
  };
  return cmd;
}

}  // namespace zeltra::cli::module
