/*
 * Turns a module archive into a running instance and runs it. Load reads the archive into memory
 * once, and the manifest, the entry script, the hash and the signature check all work from those
 * same bytes. Each later phase narrows what the script may get, until the runtime starts with the
 * admitted capabilities alone. Every phase reports through Emit, whether it passed, was skipped or
 * failed. The set of verified hashes is the one thing a load changes in the loader, and a mutex
 * guards it.
 */
#include "pkg/module/loader/loader.h"

#include <algorithm>

#include "pkg/fsutil/fsutil.h"
#include "pkg/module/cas/hash.h"
#include "pkg/module/manifest/package.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/zip.h"

namespace zeltra::module::loader {

void RuntimeRegistry::Register(const std::string& type, std::shared_ptr<Runtime> rt) { rt_.Set(type, std::move(rt)); }

// An unknown type gives null rather than an error; Load turns that into ErrNoRuntime.
std::shared_ptr<Runtime> RuntimeRegistry::For(const std::string& type) const {
  return rt_.Find(type).value_or(nullptr);
}

std::shared_ptr<RuntimeRegistry> NewRuntimeRegistry() { return std::make_shared<RuntimeRegistry>(); }

namespace {

// The two parts of the archive that later phases need, held as copies of their own.
struct Bundle {
  manifest::Manifest Manifest;
  std::string Source;
};

// The manifest and the entry script of an archive.
Result<Bundle> ReadBundle(std::string_view archive) {
  auto zr = zip::Reader::Open(archive);
  if (!zr.ok()) return Errorf("%w: open zip: %v", ErrInvalidModuleManifest, zr.error());
  // What is checked and what runs must be what any reader of the archive
  // would take: one entry per path, every one a file inside the package.
  if (Error err = zr->CheckEntries()) return Errorf("%w: %v", ErrInvalidModuleManifest, err);
  const zip::Entry* me = zr->Find(manifest::kManifestFile);
  if (me == nullptr) return Errorf("%w: %q not found in module zip", ErrInvalidModuleManifest, manifest::kManifestFile);
  // The read is bounded by kMaxManifestBytes, as the script's is by kMaxEntrypointBytes below.
  auto raw = zr->Read(*me, manifest::kMaxManifestBytes);
  if (!raw.ok()) return Errorf("%w: %v", ErrInvalidModuleManifest, raw.error());
  auto m = manifest::UnmarshalManifest(*raw);
  if (!m.ok()) return Errorf("%w: %v", ErrInvalidModuleManifest, m.error());
  // Validation comes before Entrypoint is used to look up the script.
  if (Error err = m->Validate()) return Errorf("%w: %v", ErrInvalidModuleManifest, err);
  const zip::Entry* se = zr->Find(m->Entrypoint);
  if (se == nullptr)
    return Errorf("%w: entrypoint %q: %q not found in module zip", ErrInvalidModuleManifest, m->Entrypoint,
                  m->Entrypoint);
  auto src = zr->Read(*se, manifest::kMaxEntrypointBytes);
  if (!src.ok()) return Errorf("%w: entrypoint %q: %v", ErrInvalidModuleManifest, m->Entrypoint, src.error());
  return Bundle{std::move(*m), std::move(*src)};
}

}  // namespace

ModuleLoader::ModuleLoader(Config cfg) : cfg_(std::move(cfg)) {
  // From here on the auditor is never null.
  if (!cfg_.Auditor) cfg_.Auditor = audit::NewNoopAuditor();
}

std::shared_ptr<ModuleLoader> New(Config cfg) { return std::make_shared<ModuleLoader>(std::move(cfg)); }

// Reports the outcome of a phase and hands the same error back, so a failing phase can report and
// return in one statement. A passing phase gives an empty error and drops the result. The observer
// runs on the calling thread without mu_ held.
Error ModuleLoader::Emit(std::string_view phase, Error err) {
  if (cfg_.Observer) cfg_.Observer->OnLoadEvent(LoadEvent{std::string(phase), timeutil::Time::Now(), err});
  return err;
}

// Without a cache store the answer is false whatever was verified before.
bool ModuleLoader::Cached(const std::string& hash) {
  if (!cfg_.Cache) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return verified_.count(hash) != 0;
}

// The lock is not held between Cached and this call, so two threads may both check the signature
// of one new archive; the set then simply keeps a single entry.
void ModuleLoader::MarkVerified(const std::string& hash) {
  if (!cfg_.Cache) return;
  std::lock_guard<std::mutex> lock(mu_);
  verified_.insert(hash);
}

Result<LoadResult> ModuleLoader::Load(const context::Context& ctx, const std::string& path, const LoadOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  auto archive = fsutil::ReadNamedInput(path);
  if (!archive.ok()) return Emit("parse", Errorf("%w: read %s: %v", ErrInvalidModuleManifest, path, archive.error()));
  auto bundle = ReadBundle(*archive);
  if (!bundle.ok()) return Emit("parse", bundle.error());
  (void)Emit("parse", {});

  LoadResult res;
  res.Manifest = std::move(bundle->Manifest);
  // Hashes the bytes in memory, not the file again, so the hash belongs to what was parsed even if
  // the file changes meanwhile.
  res.Verification.Hash = cas::HashBytes(*archive);

  // verify
  if (!opts.SkipVerification) {
    // Looked up before a verifier or signature is asked for. Bytes verified earlier therefore load
    // with no signature, and one that is given is not checked, which leaves KeyID empty.
    if (Cached(res.Verification.Hash)) {
      res.Verification.Verified = true;
      res.Verification.Cached = true;
    } else if (!cfg_.Verifier || !opts.Signature) {
      // Lacking either one is a failure, never a silent pass; only SkipVerification gets round it.
      return Emit("verify", Errorf("%w: missing verifier or signature", ErrVerificationFailed));
    } else {
      if (Error err = cfg_.Verifier(*archive, *opts.Signature))
        return Emit("verify", Errorf("%w: %v", ErrVerificationFailed, err));
      res.Verification.Verified = true;
      res.Verification.KeyID = opts.Signature->KeyID;
      // Reached only after the verifier accepted, so a failed signature never enters the set.
      MarkVerified(res.Verification.Hash);
    }
  }
  (void)Emit("verify", {});

  // policy
  if (opts.SkipPolicy || !cfg_.Policy) {
    // Allowed is true here although nobody was asked; Detail tells the two apart.
    res.Policy = {true, "skipped"};
  } else {
    auto pr = cfg_.Policy->CheckManifest(ctx, res.Manifest);
    if (!pr.ok()) return Emit("policy", Errorf("loader: policy check: %w", pr.error()));
    res.Policy = *pr;
    if (!pr->Allowed) return Emit("policy", Errorf("%w: %s", ErrDeniedByPolicy, pr->Detail));
  }
  (void)Emit("policy", {});

  // capability_policy: never skipped.
  std::map<std::string, manifest::CapabilityConfig> admitted;
  for (const auto& [name, cfg] : res.Manifest.Capabilities) {
    // Without a policy hook every declared capability is admitted, with an empty reason.
    CapabilityDecision d{true, ""};
    if (cfg_.Policy) {
      auto cd = cfg_.Policy->CheckCapability(ctx, res.Manifest.Name, name, cfg);
      // A hook that cannot answer ends the load, whereas a refusal only leaves the capability out
      // and the load goes on.
      if (!cd.ok()) return Emit("capability_policy", Errorf("loader: capability policy %q: %w", name, cd.error()));
      d = *cd;
    }
    // Recorded for admitted and refused capabilities alike, so the caller can read the reason of
    // either.
    res.CapabilityPolicyDecisions[name] = d;
    if (d.Allowed) {
      admitted.emplace(name, cfg);
      res.RegisteredCapabilities.push_back(name);
    } else {
      res.DeniedCapabilities.push_back(name);
    }
  }
  std::sort(res.RegisteredCapabilities.begin(), res.RegisteredCapabilities.end());
  std::sort(res.DeniedCapabilities.begin(), res.DeniedCapabilities.end());
  (void)Emit("capability_policy", {});

  // capability_lock
  for (const std::string& prev : opts.PreviousCapabilities) {
    // Compares with what was admitted, not with what is declared: a capability fails here if
    // policy refused it now or the manifest no longer names it. With "kv" and "exec" from before
    // and "exec" refused, the load ends at "exec".
    if (admitted.count(prev) == 0) return Emit("capability_lock", Errorf("%w: %q", ErrCapabilityRevoked, prev));
  }
  (void)Emit("capability_lock", {});

  // runtime_init: objects for the admitted capabilities only; the script
  // sees the manifest as it was read.
  std::shared_ptr<Runtime> rt = cfg_.Runtimes ? cfg_.Runtimes->For(res.Manifest.Type) : nullptr;
  // A missing registry and a registry without this type end in the same error.
  if (!rt) return Emit("runtime_init", Errorf("%w: %s", ErrNoRuntime, res.Manifest.Type));
  // A copy, because res.Manifest must keep the full list for the runtime and the caller while this
  // one is cut down to the admitted set.
  manifest::Manifest granted = res.Manifest;
  granted.Capabilities = std::move(admitted);
  auto caps = capability::BuildCapabilities(&granted, cfg_.Hosts);
  if (!caps.ok()) return Emit("runtime_init", Errorf("loader: build capabilities: %w", caps.error()));
  // Only the Manifest member was moved out of the bundle above, so Source is still whole.
  auto inst = rt->Init(ctx, res.Manifest, bundle->Source, *caps);
  if (!inst.ok()) return Emit("runtime_init", Errorf("loader: runtime init: %w", inst.error()));
  res.Runtime = std::move(*inst);
  (void)Emit("runtime_init", {});

  (void)Emit("register", {});
  res.LoadDuration = std::chrono::steady_clock::now() - start;
  return res;
}

Result<ExecuteResult> ModuleLoader::Execute(const context::Context& ctx, const LoadResult* res,
                                            const value::Map& input) {
  // Also covers a default LoadResult, whose Runtime is null.
  if (res == nullptr || !res->Runtime) return Error::New("loader: nil load result / runtime");
  return res->Runtime->Execute(ctx, input);
}

Result<ExecuteResult> ModuleLoader::LoadAndExecute(const context::Context& ctx, const std::string& path,
                                                   const value::Map& input, const LoadOptions& opts) {
  // A failed load returns here, before there is an instance to close.
  ZELTRA_ASSIGN_OR_RETURN(LoadResult res, Load(ctx, path, opts));
  auto out = Execute(ctx, &res, input);
  (void)res.Runtime->Close();
  // The outcome of Execute is returned even if closing failed, since the error of Close is
  // dropped.
  return out;
}

}  // namespace zeltra::module::loader
