// The client side of the module registry protocol: listing the published
// versions of a module with their content hashes, fetching a version's
// manifest, package and detached signature, and publishing a version.
// It is the resolver's source of versions and manifests.
//
// Every response body is read up to 64 MiB; a longer one, a body cut off
// and a connection that fails all end the call with an error. Packages
// downloaded only to learn their content hash are remembered for the
// client's life, so that a resolution's repeated listings download each
// version at most once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/module/registry/errors.h"
#include "pkg/module/resolver/resolver.h"
#include "pkg/module/verify/signature.h"
#include "pkg/semver/semver.h"

namespace zeltra::module::registry {

inline constexpr int64_t kMaxResponseBytes = int64_t(64) << 20;

struct ClientOptions {
  // The HTTP client of every request; a default one when unset. Requests
  // have no overall time-out: they end with the caller's context.
  std::shared_ptr<httpclient::Client> HTTP;
  // Sent as "Authorization: Bearer <token>" with publish requests when not
  // empty. It never appears in an error.
  std::string Token;
};

class Client final : public resolver::Source {
 public:
  // `base` without its trailing "/" characters.
  Client(std::string_view base, ClientOptions opts = {});

  const std::string& Base() const { return base_; }

  // The published versions in the registry's order: GET <name>/@v/list,
  // then each listed version's .info for its hash; a version whose .info
  // carries none is downloaded and hashed. Fields of the list that are no
  // version are skipped. Errors: "registry: not found: <name>" (404),
  // "registry: not found: <name> (no versions)", "registry: list <name>:
  // status %d", "registry: info <name>@<field>: status %d" (0 without an
  // answer), FetchZip's.
  Result<std::vector<resolver::ModuleVersion>> ListVersions(const context::Context& ctx,
                                                            const std::string& name) override;
  // GET <name>/@v/<version>.mod, parsed (not validated). Errors: "registry:
  // not found: <name>@<version>" (404), "registry: mod <name>@<version>:
  // status %d", the manifest parser's.
  Result<manifest::Manifest> GetManifest(const context::Context& ctx, const std::string& name,
                                         const semver::Version& version) override;
  // GET <name>/@v/<version>.zip. Errors: "registry: not found:
  // <name>@<version> zip" (404), "registry: zip <name>@<version>: status %d".
  Result<std::string> FetchZip(const context::Context& ctx, const std::string& name, const semver::Version& version);
  // GET <name>/@v/<version>.sig: the signature, or nothing when the
  // registry has none (404). Errors: "registry: sig <name>@<version>:
  // status %d", the signature parser's.
  Result<std::optional<verify::Signature>> FetchSignature(const context::Context& ctx, const std::string& name,
                                                          const semver::Version& version);
  // POST /publish as multipart/form-data with the parts manifest, module
  // and (when `signature` is not empty) signature. Errors: "registry:
  // invalid module: <server message>" (400), "registry: version already
  // exists (remote)" (409), "registry: publish status %d".
  Error Publish(const context::Context& ctx, std::string_view manifest, std::string_view zip,
                std::string_view signature);

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Result<Answer> Do(const context::Context& ctx, httpclient::Request req) const;
  Result<Answer> Get(const context::Context& ctx, const std::string& path) const;

  std::string base_;
  ClientOptions opts_;
  mutable std::mutex mu_;
  // Content hashes of packages downloaded while listing, by name@version.
  std::map<std::string, std::string> hashes_;
};

std::shared_ptr<Client> NewClient(std::string_view base, ClientOptions opts = {});

}  // namespace zeltra::module::registry
