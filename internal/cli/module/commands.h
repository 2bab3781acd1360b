// What the command files of zeltra-module share: the command builders that
// root.cpp lists, and the steps several commands take. Internal to the
// package.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/module/module.h"
#include "pkg/command/command.h"
#include "pkg/errors/errors.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/module/resolver/resolver.h"

namespace zeltra::cli::module {

namespace mf = ::zeltra::module::manifest;
namespace rs = ::zeltra::module::resolver;

using DepsPtr = std::shared_ptr<const Deps>;

// The registry the registry commands talk to unless --registry says
// otherwise: zeltra-registry's default port on this host.
inline constexpr std::string_view kDefaultRegistry = "http://localhost:8181";

// Authoring: authoring.cpp.
std::unique_ptr<command::Command> newInit();
std::unique_ptr<command::Command> newValidate();
std::unique_ptr<command::Command> newBuild();
std::unique_ptr<command::Command> newSign();
std::unique_ptr<command::Command> newVerify();

// Registry and dependencies: dependencies.cpp.
std::unique_ptr<command::Command> newResolve(DepsPtr deps);
std::unique_ptr<command::Command> newPublish(DepsPtr deps);
std::unique_ptr<command::Command> newInstall(DepsPtr deps);
std::unique_ptr<command::Command> newUpdate(DepsPtr deps);
std::unique_ptr<command::Command> newTree(DepsPtr deps);
std::unique_ptr<command::Command> newClean();

// Running modules: test.cpp, run.cpp.
std::unique_ptr<command::Command> newTest(DepsPtr deps);
std::unique_ptr<command::Command> newRun();

struct ManifestFile {
  mf::Manifest Manifest;
  std::string Raw;
};

// <dir>/manifest.yaml, parsed but not validated. Errors: "read manifest:
// <cause>", the parser's.
Result<ManifestFile> readManifest(const std::string& dir);

// The registry client for a URL as typed (see Deps::NewClient).
std::shared_ptr<RegistryClient> clientFor(const Deps& deps, const std::string& url);

// Resolution with the registry as the source; errors unchanged.
Result<rs::Resolution> resolveRoot(const context::Context& ctx, std::shared_ptr<RegistryClient> client,
                                   const mf::Manifest& root);

// The resolution's lock file at `path`, written in place (created 0600).
Error writeLock(const rs::Resolution& res, const std::string& path);

// Writes `data` to `path` in place: created with `mode`, or truncated and
// rewritten keeping its mode. Errors: "open <path>: <reason>", ...
Error writeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace zeltra::cli::module
