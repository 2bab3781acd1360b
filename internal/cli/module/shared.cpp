/*
 * Helpers that take a module from its manifest on disk to its lock file. readManifest loads and
 * parses the manifest, clientFor picks the registry client, resolveRoot runs the resolver over
 * that client, and writeLock turns the resolution into text that writeFile puts on disk. Failures
 * come back as errors along the same path, and nothing is kept between calls. DefaultClient only
 * forwards, so the commands depend on the RegistryClient interface and a supplied factory can
 * replace it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/cli/module/commands.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/module/manifest/lockfile.h"
#include "pkg/module/manifest/package.h"
#include "pkg/module/registry/client.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::module {

namespace {

namespace reg = ::zeltra::module::registry;

// The registry package's client behind the commands' interface.
class DefaultClient final : public RegistryClient {
 public:
  explicit DefaultClient(std::shared_ptr<reg::Client> c) : c_(std::move(c)) {}
  Result<mf::Manifest> GetManifest(const context::Context& ctx, const std::string& name,
                                   const semver::Version& version) override {
    return c_->GetManifest(ctx, name, version);
  }
  Result<std::vector<rs::ModuleVersion>> ListVersions(const context::Context& ctx, const std::string& name) override {
    return c_->ListVersions(ctx, name);
  }
  Result<std::optional<::zeltra::module::verify::Signature>> FetchSignature(const context::Context& ctx,
                                                                            const std::string& name,
                                                                            const semver::Version& version) override {
    return c_->FetchSignature(ctx, name, version);
  }
  Result<std::string> FetchZip(const context::Context& ctx, const std::string& name,
                               const semver::Version& version) override {
    return c_->FetchZip(ctx, name, version);
  }
  Error Publish(const context::Context& ctx, std::string_view manifest, std::string_view zip,
                std::string_view signature) override {
    return c_->Publish(ctx, manifest, zip, signature);
  }

 private:
  std::shared_ptr<reg::Client> c_;
};

}  // namespace

Result<ManifestFile> readManifest(const std::string& dir) {
  // The read is capped at kMaxManifestBytes, and a failure here gains the "read manifest" prefix,
  // while a parse failure below is returned as it is.
  auto raw = fsutil::ReadRegularFile(pathutil::Join({dir, mf::kManifestFile}), mf::kMaxManifestBytes);
  if (!raw.ok()) return Errorf("read manifest: %w", raw.error());
  ZELTRA_ASSIGN_OR_RETURN(mf::Manifest m, mf::UnmarshalManifest(*raw));
  // The bytes as read travel with the parsed form, so a caller can use the exact file content
  // without marshalling it again.
  return ManifestFile{std::move(m), std::move(*raw)};
}

std::shared_ptr<RegistryClient> clientFor(const Deps& deps, const std::string& url) {
  // A supplied factory wins outright: the environment is not consulted for a token then.
  if (deps.NewClient) return deps.NewClient(url);
  reg::ClientOptions opts;
  // An unset variable leaves Token at its default; one set to nothing assigns an empty string.
  if (const char* token = std::getenv("ZELTRA_REGISTRY_TOKEN")) opts.Token = token;
  return std::make_shared<DefaultClient>(reg::NewClient(url, std::move(opts)));
}

Result<rs::Resolution> resolveRoot(const context::Context& ctx, std::shared_ptr<RegistryClient> client,
                                   const mf::Manifest& root) {
  rs::Resolver r(std::move(client));
  return r.Resolve(ctx, &root);
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode counts only when the file is created, less the umask; an existing file keeps its
  // permissions and is emptied before the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fsutil::NewPathError("open", path, errno);
  Error err = fsutil::WriteAll(fd, data, path);
  // The descriptor is closed even after a failed write, and the first error is the one reported: a
  // close error counts only if the write succeeded.
  if (::close(fd) != 0 && !err) err = fsutil::NewPathError("close", path, errno);
  return err;
}

Error writeLock(const rs::Resolution& res, const std::string& path) {
  // Both conversions finish before writeFile truncates the path, so a failure in either leaves an
  // existing lock file untouched.
  ZELTRA_ASSIGN_OR_RETURN(mf::LockFile lock, res.LockFile());
  ZELTRA_ASSIGN_OR_RETURN(std::string text, mf::MarshalLockFile(&lock));
  return writeFile(path, text, 0600);
}

}  // namespace zeltra::cli::module
