// The lock file, module.lock: the exact version and content hash chosen
// for every dependency of a module. It names modules, versions and hashes
// only, never a path of the machine that wrote it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::module::manifest {

inline constexpr int kLockSchemaVersion = 1;

struct LockedModule {
  std::string Version;  // canonical version text
  std::string Hash;     // "sha256:" + 64 lower-case hex digits

  bool operator==(const LockedModule&) const = default;
};

struct LockFile {
  int SchemaVersion = kLockSchemaVersion;
  std::map<std::string, LockedModule> Modules;

  // The first problem found, or no error: see Validate below.
  Error Validate() const;

  bool operator==(const LockFile&) const = default;
};

// The YAML text: schema_version, then modules sorted by name, each with
// version and hash, indented by four spaces. Error: "lockfile: nil lockfile".
Result<std::string> MarshalLockFile(const LockFile* l);

// Reads module.lock back; versions and hashes stay the texts written.
// Error: "lockfile: parse: <yaml error>".
Result<LockFile> UnmarshalLockFile(std::string_view data);

// Checks, stopping at the first problem (modules in name order):
//   "lockfile: nil lockfile"
//   "lockfile: schema_version %d unsupported (want 1)"
//   "lockfile: module name %q must be namespaced vendor/pkg"
//   "lockfile: %q version %q invalid semver: <parser error>"
//   "lockfile: %q hash %q must be sha256:<64 hex>"
Error Validate(const LockFile* l);

}  // namespace zeltra::module::manifest
