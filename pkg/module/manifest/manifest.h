// The manifest of an extension module, manifest.yaml: what the module is,
// what it may touch and what it needs. The module registry's server validates every
// published manifest with the same code, so a module that passes here is
// accepted there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::module::manifest {

// "starlark" is the only type a module may have; "wasm" is reserved.
using ModuleType = std::string;
inline constexpr std::string_view kTypeStarlark = "starlark";
inline constexpr std::string_view kTypeWasm = "wasm";

// The settings of one capability; every key is optional.
struct CapabilityConfig {
  std::vector<std::string> Paths;
  std::vector<std::string> DeniedPaths;
  std::string MaxFileSize;  // size text
  std::vector<std::string> Domains;
  std::string MaxRequestSize;   // size text
  std::string MaxResponseSize;  // size text
  std::vector<std::string> Commands;
  std::string WorkingDir;
  // Names of the caller's environment variables that commands receive
  // besides PATH and LANG; nothing else of the caller's environment
  // reaches them.
  std::vector<std::string> Env;
  std::vector<std::string> SecretPaths;
  std::string RateLimit;  // rate text
  std::string Timeout;    // duration text

  bool operator==(const CapabilityConfig&) const = default;
};

struct Limits {
  std::string Timeout;  // duration text
  std::string Memory;   // size text; validated, not enforced
  double CPU = 0;       // validated, not enforced

  bool operator==(const Limits&) const = default;
};

struct Manifest {
  std::string Name;  // vendor/pkg
  std::string Version;
  ModuleType Type;
  std::string Entrypoint;
  std::string Description;
  std::string Author;
  std::string License;
  // Listing a capability grants it, with or without settings.
  std::map<std::string, CapabilityConfig> Capabilities;
  manifest::Limits Limits;
  // Module name to version constraint.
  std::map<std::string, std::string> Dependencies;

  // The first problem found, or no error: see Validate below.
  Error Validate() const;

  bool operator==(const Manifest&) const = default;
};

// The nine capability names.
inline constexpr std::string_view kCapabilityNames[] = {
    "kv", "log", "exec", "fs.read", "fs.write", "http.get", "http.post", "secrets.read", "secrets.write"};

// Whether `name` matches ^[a-z0-9][a-z0-9._-]*/[a-z0-9][a-z0-9._-]*$.
bool ValidModuleName(std::string_view name);
// Whether `name` is one of the nine capability names, exactly.
bool KnownCapability(std::string_view name);

// Decodes manifest.yaml; keys the record does not know are ignored and
// nothing is validated. Error: "manifest: parse: <yaml error>".
Result<Manifest> UnmarshalManifest(std::string_view data);

// The YAML text of a manifest: keys in field order, empty optional keys
// left out, capability names sorted, four-space indentation.
// Error: "manifest: nil manifest".
Result<std::string> MarshalManifest(const Manifest* m);

// Checks, in this order, stopping at the first problem:
//   "manifest: nil manifest"
//   "manifest: name %q must be namespaced lowercase vendor/pkg"
//   "manifest: version %q is not valid semver: <parser error>"
//   "manifest: type %q is reserved for v1.1; v1.0 is starlark-only" (wasm)
//   "manifest: type %q unknown (want \"starlark\")"
//   "manifest: entrypoint is required"
//   "manifest: unknown capability %q"
//   "manifest: capability %q: <setting error>"
//   "manifest: limits: <limits error>"
//   "manifest: dependency name %q must be namespaced vendor/pkg"
//   "manifest: dependency %q constraint %q invalid: <parser error>"
// Capabilities and dependencies are examined in name order.
Error Validate(const Manifest* m);

// The settings check of one capability: "max_file_size: <size error>"
// (likewise max_request_size, max_response_size), "rate_limit: <rate
// error>", "timeout: <duration error>".
Error ValidateCapabilityConfig(const CapabilityConfig& c);
// "timeout: ...", "memory: ...", "cpu %g must be >= 0".
Error ValidateLimits(const Limits& l);

}  // namespace zeltra::module::manifest
