// The module loader: from a module archive on disk to a running instance,
// in seven phases, each reported to an optional observer:
//
//   parse             the manifest and the entry script out of the archive
//   verify            the detached signature (unless skipped)
//   policy            the manifest against the policy hook
//   capability_policy each declared capability against the hook
//   capability_lock   no capability of an earlier load may have gone
//   runtime_init      the admitted capabilities built, the script started
//   register          the load is complete
//
// A failing phase ends the load with the error it reported; nothing partial
// is returned.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/byname/byname.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/module/audit/audit.h"
#include "pkg/module/capability/capability.h"
#include "pkg/module/capability/hosts.h"
#include "pkg/module/cas/store.h"
#include "pkg/module/manifest/manifest.h"
#include "pkg/module/verify/signature.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/value/value.h"

namespace zeltra::module::loader {

inline const Error ErrInvalidModuleManifest = Error::New("loader: invalid module manifest");
inline const Error ErrVerificationFailed = Error::New("loader: verification failed");
inline const Error ErrDeniedByPolicy = Error::New("loader: denied by policy");
inline const Error ErrCapabilityRevoked = Error::New("loader: capability revoked since previous load");
inline const Error ErrNoRuntime = Error::New("loader: no runtime for module type");

// The phases, in pipeline order.
inline constexpr std::string_view kPhases[] = {"parse",           "verify",       "policy",  "capability_policy",
                                               "capability_lock", "runtime_init", "register"};

struct ExecuteResult {
  // What main returned.
  value::Map Output;
  // The lines the script printed, in order.
  std::vector<std::string> Logs;
};

// An initialised module.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual Result<ExecuteResult> Execute(const context::Context& ctx, const value::Map& input) = 0;
  virtual Error Close() = 0;
};

// A script runtime, bound to a module type.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Result<std::shared_ptr<Instance>> Init(const context::Context& ctx, const manifest::Manifest& m,
                                                 std::string_view source, const capability::Capabilities& caps) = 0;
};

class RuntimeRegistry {
 public:
  // Binds the type, replacing an earlier binding.
  void Register(const std::string& type, std::shared_ptr<Runtime> rt);
  // The runtime of a type, or null.
  std::shared_ptr<Runtime> For(const std::string& type) const;

 private:
  byname::Registry<std::shared_ptr<Runtime>> rt_;
};

std::shared_ptr<RuntimeRegistry> NewRuntimeRegistry();

// Checks a detached signature over the archive's bytes (the module
// signature Verifier fits).
using SignatureVerifier = std::function<Error(std::string_view data, const verify::Signature& sig)>;

struct PolicyResult {
  bool Allowed = false;
  std::string Detail;
};

struct CapabilityDecision {
  bool Allowed = false;
  std::string Reason;
};

// A host program's say on which modules and capabilities may load.
class PolicyChecker {
 public:
  virtual ~PolicyChecker() = default;
  virtual Result<PolicyResult> CheckManifest(const context::Context& ctx, const manifest::Manifest& m) = 0;
  virtual Result<CapabilityDecision> CheckCapability(const context::Context& ctx, const std::string& module,
                                                     const std::string& capability,
                                                     const manifest::CapabilityConfig& cfg) = 0;
};

struct LoadEvent {
  std::string Phase;
  timeutil::Time At;
  Error Err;
};

// Called on the loading thread, in phase order.
class LoadObserver {
 public:
  virtual ~LoadObserver() = default;
  virtual void OnLoadEvent(const LoadEvent& e) = 0;
};

struct Config {
  // None: every load that does not skip verification fails.
  SignatureVerifier Verifier;
  std::shared_ptr<PolicyChecker> Policy;
  capability::Hosts Hosts;
  std::shared_ptr<RuntimeRegistry> Runtimes;
  // The loader itself records nothing: the run road is not audited.
  std::shared_ptr<audit::Auditor> Auditor;
  std::shared_ptr<LoadObserver> Observer;
  // Only a switch: with a store, an archive verified once by this loader
  // counts as verified at later loads of the same bytes.
  std::shared_ptr<const cas::Store> Cache;
};

struct LoadOptions {
  std::optional<verify::Signature> Signature;
  bool SkipVerification = false;
  // Skips the manifest policy check, never the capability policy.
  bool SkipPolicy = false;
  // Capabilities registered at an earlier load: each must be admitted again.
  std::vector<std::string> PreviousCapabilities;
};

struct VerificationResult {
  // "sha256:" and 64 lower-case hexadecimal digits of the whole archive.
  std::string Hash;
  bool Verified = false;
  std::string KeyID;
  // Taken from the hashes this loader verified before.
  bool Cached = false;
};

struct LoadResult {
  manifest::Manifest Manifest;
  std::shared_ptr<Instance> Runtime;
  VerificationResult Verification;
  PolicyResult Policy;
  std::map<std::string, CapabilityDecision> CapabilityPolicyDecisions;
  // Ascending.
  std::vector<std::string> RegisteredCapabilities;
  std::vector<std::string> DeniedCapabilities;
  std::chrono::nanoseconds LoadDuration{0};
};

// May serve many loads, on several threads at once; its only state across
// loads is the set of verified hashes.
class ModuleLoader {
 public:
  explicit ModuleLoader(Config cfg);

  // Errors, by phase:
  //   parse: ErrInvalidModuleManifest with "read <path>: <reason>", "open
  //     zip: <reason>", an unsafe entry (zip::Reader::CheckEntries: two
  //     entries of one path, a name that is absolute or has "..", a
  //     symbolic link), "\"manifest.yaml\" not found in module zip", the
  //     manifest's parse or validation error, or "entrypoint %q: <reason>"
  //   verify: ErrVerificationFailed with "missing verifier or signature" or
  //     the verifier's error
  //   policy: "loader: policy check: <error>"; ErrDeniedByPolicy with the
  //     hook's detail
  //   capability_policy: "loader: capability policy %q: <error>"
  //   capability_lock: ErrCapabilityRevoked with the quoted name
  //   runtime_init: ErrNoRuntime with the type; "loader: build
  //     capabilities: <error>"; "loader: runtime init: <error>"
  Result<LoadResult> Load(const context::Context& ctx, const std::string& path, const LoadOptions& opts);

  // The instance's answer unchanged. Error: "loader: nil load result /
  // runtime".
  Result<ExecuteResult> Execute(const context::Context& ctx, const LoadResult* res, const value::Map& input);

  // Load, Execute, then Close (whatever Execute gave); the first error.
  Result<ExecuteResult> LoadAndExecute(const context::Context& ctx, const std::string& path, const value::Map& input,
                                       const LoadOptions& opts);

 private:
  Error Emit(std::string_view phase, Error err);
  bool Cached(const std::string& hash);
  void MarkVerified(const std::string& hash);

  Config cfg_;
  std::mutex mu_;
  std::set<std::string> verified_;
};

std::shared_ptr<ModuleLoader> New(Config cfg);

}  // namespace zeltra::module::loader
