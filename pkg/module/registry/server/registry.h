// The server side of the module registry: published versions kept in a
// storage (internal/registry/storage), one directory of objects per
// version:
//
//   <name>/<version>/manifest.yaml   the manifest as uploaded
//   <name>/<version>/module.zip      the package as uploaded
//   <name>/<version>/module.sig      the detached signature, when signed
//   <name>/<version>/info.json       {"version":..,"time":..,"hash":..}:
//                                    its presence publishes
//
// A publication writes the four objects together (Storage::PutAll): they
// appear at once, and are on stable storage before it succeeds. A version
// directory without info.json (left by a publication that failed under an
// earlier writer, or being written by one) is no version, and a
// publication of that version replaces the whole directory.
//
// The versions of a module are read from the storage once and kept, with
// the stamp of the module's level (Storage::Stamp); each later use checks
// the stamp, and whether version directories that had no info.json have
// one now, and reads again when either changed. So a listing costs the same
// whatever the number of versions, and sees what another process or an
// earlier run stored.
//
// <version> is the canonical text of the manifest's version ("v1.2" is
// kept under 1.2.0). Versions that differ only in build metadata have the
// same precedence and count as one version: once one of them is
// published, the others are refused. Publications of one version are
// serialised within the process: of two that arrive together exactly one
// succeeds and the other finds the version published, so the objects of
// one version always come from one upload. (One server process per
// storage directory.)
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/module/registry/errors.h"
#include "pkg/module/registry/server/storage.h"
#include "pkg/semver/semver.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::module::registry::server {

// Storage keys of a version's objects; `version` is its canonical text.
std::string manifestKey(std::string_view name, std::string_view version);
std::string zipKey(std::string_view name, std::string_view version);
std::string sigKey(std::string_view name, std::string_view version);
std::string infoKey(std::string_view name, std::string_view version);

// The record of one publication, info.json.
struct versionInfo {
  std::string Version;  // as written in the manifest
  timeutil::Time Time;  // when it was published, UTC
  std::string Hash;     // content hash of module.zip
};

// info.json: compact JSON, members version, time (RFC 3339 with up to
// nine fraction digits, none when zero) and hash, no trailing newline.
std::string encodeInfo(const versionInfo& info);
// Missing members stay empty (the time zero); members of the wrong type or
// text that is no JSON object fail.
Result<versionInfo> decodeInfo(std::string_view data);

struct RegistryOptions {
  // The time of a publication; the system clock when unset.
  std::function<timeutil::Time()> Now;
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<storage::Storage> st, RegistryOptions opts = {});

  // Stores one version. The manifest must parse and validate, the package
  // must not be empty and must hold a manifest.yaml that agrees with the
  // uploaded manifest in name, version, capabilities and dependencies,
  // and whose entries are each a file of its own inside the package
  // (zip::Reader::CheckEntries); each refusal wraps ErrInvalidModule
  // ("registry: invalid module: <why>"). A version already published, or
  // one of equal precedence (the same but for build metadata), fails with
  // "registry: version already exists: <name>@<version as written>". Storage failures are
  // returned as they are. An unsigned publication removes a signature that
  // an earlier, failed publication of the version left behind.
  Error PublishSigned(const context::Context& ctx, std::string_view manifest, std::string_view zip,
                      std::string_view signature);

  // The published versions of a module (those with an info.json whose
  // directory name is a version), ascending. Errors: "registry: not found:
  // bad module name %q", "registry: not found: module %q", the storage's.
  Result<std::vector<semver::Version>> versions(const context::Context& ctx, std::string_view name);
  // The list answer: the canonical text of each of versions() and a
  // newline. Errors: versions()'.
  Result<std::string> versionList(const context::Context& ctx, std::string_view name);
  // The version record. Errors: getBytes's, "registry: corrupt info for
  // <name>@<version>: <reason>".
  Result<versionInfo> readInfo(const context::Context& ctx, std::string_view name, std::string_view version);
  // The whole of one object. A missing one fails with "registry: not
  // found: <key>"; other storage errors are returned as they are.
  Result<std::string> getBytes(const context::Context& ctx, std::string_view key);
  // One object, open. Errors: getBytes's.
  Result<std::unique_ptr<storage::Object>> openObject(const context::Context& ctx, std::string_view key);
  // The stored module.sig. Errors: "registry: not found: bad module name
  // %q", getBytes's (an unsigned version is not found).
  Result<std::string> SignatureBytes(const context::Context& ctx, std::string_view name, std::string_view version);
  // The stored module.sig, open. Errors: SignatureBytes's.
  Result<std::unique_ptr<storage::Object>> OpenSignature(const context::Context& ctx, std::string_view name,
                                                         std::string_view version);

 private:
  // Holds the publication lock of one version while alive.
  class VersionLock;

  // The published versions of one module as read from the storage.
  struct ModuleIndex {
    // The module's level when they were read; "" when that could not be
    // told (then it is not kept).
    std::string stamp;
    std::vector<semver::Version> versions;  // ascending
    std::string list;                       // the list answer
    // Version directories without info.json then.
    std::vector<std::string> pending;
  };

  // Whether a version of equal precedence is published.
  Result<bool> hasEqualVersion(const context::Context& ctx, std::string_view name, const semver::Version& v);
  // The module's index: the one kept, when still true, else read anew.
  // Errors: "registry: not found: bad module name %q", the storage's.
  Result<std::shared_ptr<const ModuleIndex>> index(const context::Context& ctx, std::string_view name);
  // Whether the kept index is still true.
  Result<bool> current(const context::Context& ctx, std::string_view name, const ModuleIndex& idx);

  std::shared_ptr<storage::Storage> st_;
  RegistryOptions opts_;
  std::mutex mu_;
  // name@version -> lock and the number of publications holding or
  // waiting for it.
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> publishing_;
  // Module name -> its index, for modules whose level had a stamp.
  std::shared_mutex index_mu_;
  std::unordered_map<std::string, std::shared_ptr<const ModuleIndex>> indexes_;
};

}  // namespace zeltra::module::registry::server
