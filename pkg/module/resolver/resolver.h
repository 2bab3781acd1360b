// Dependency resolution by minimal version selection: every module needed,
// directly or through other modules, gets the lowest published release
// version that satisfies every constraint any manifest seen along the way
// placed on it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/module/manifest/lockfile.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/semver/semver.h"

namespace zeltra::module::resolver {

// "resolver: unknown module".
inline const Error ErrUnknownModule = Error::New("resolver: unknown module");
// "resolver: dependency cycle".
inline const Error ErrDependencyCycle = Error::New("resolver: dependency cycle");
// "resolver: invalid constraint".
inline const Error ErrInvalidConstraint = Error::New("resolver: invalid constraint");
// "resolver: no version satisfies all constraints".
inline const Error ErrNoSatisfyingVersion = Error::New("resolver: no version satisfies all constraints");

struct ModuleVersion {
  semver::Version Version;
  std::string Hash;  // content hash of the version's package
};

// Where published versions and their manifests come from.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<manifest::Manifest> GetManifest(const context::Context& ctx, const std::string& name,
                                                 const semver::Version& version) = 0;
  virtual Result<std::vector<ModuleVersion>> ListVersions(const context::Context& ctx, const std::string& name) = 0;
};

struct Selected {
  semver::Version Version;
  std::string Hash;
};

class Resolution {
 public:
  // The root manifest's name.
  const std::string& Root() const { return root_; }
  // One entry per module needed; the root only when something depends on it.
  const std::map<std::string, Selected>& Modules() const { return selected_; }
  // Module name to the sorted, distinct names it depends on (the root's
  // under the root's name).
  const std::map<std::string, std::vector<std::string>>& Edges() const { return edges_; }

  // A lock file of the selected modules with their canonical versions.
  // Error: "resolver: <name> hash: <cas error>" for a hash that is not a
  // content hash.
  Result<manifest::LockFile> LockFile() const;

 private:
  friend class Resolver;
  std::string root_;
  std::map<std::string, Selected> selected_;
  std::map<std::string, std::vector<std::string>> edges_;
};

class Resolver {
 public:
  explicit Resolver(std::shared_ptr<Source> source) : source_(std::move(source)) {}

  // Resolves the root manifest's dependencies (the root itself is neither
  // validated nor looked up). Errors, each wrapping its sentinel:
  //   "resolver: nil root manifest"
  //   "resolver: unknown module: <name>: <source error>" (listing)
  //   "resolver: unknown module: <name>@<version>: <source error>" (manifest)
  //   "resolver: invalid constraint: %q on %q: <parser error>"
  //   "resolver: no version satisfies all constraints: <name> (constraints: [..])"
  //   "resolver: dependency cycle: [a b a]"
  // The source's own errors are part of the text only.
  Result<Resolution> Resolve(const context::Context& ctx, const manifest::Manifest* root) const;

  // Prerelease versions are never chosen unless this is set.
  bool allow_prerelease = false;

 private:
  std::shared_ptr<Source> source_;
};

}  // namespace zeltra::module::resolver
