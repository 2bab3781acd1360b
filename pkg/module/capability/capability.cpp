/*
 * Turns a manifest's declared capabilities into callable objects and into a set of grants, and
 * guards calls with those grants. BuildCapabilities and NewRegistryFromManifest read the same
 * manifest independently: the first needs the settings and hosts, the second only the names. An
 * Invoker then checks the registry before running a call and sends one audit entry to its auditor,
 * whether the call was refused or returned.
 */
#include "pkg/module/capability/capability.h"

#include <chrono>

#include "pkg/module/capability/objects.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::capability {

namespace {

// The object of one capability over its host.
Result<std::shared_ptr<Capability>> Build(const std::string& name, const manifest::CapabilityConfig& cfg,
                                          const Hosts& hosts) {
  // The New functions return different Result types, so this generic step passes an error on or
  // converts the pointer to the base class.
  auto up = [](auto r) -> Result<std::shared_ptr<Capability>> {
    if (!r.ok()) return r.error();
    return std::shared_ptr<Capability>(std::move(*r));
  };
  if (name == "kv") return up(KV::New(cfg));
  if (name == "log") return up(Log::New(hosts.Logger, cfg));
  if (name == "exec") return up(Exec::New(hosts.Exec, cfg));
  if (name == "fs.read") return up(FSRead::New(hosts.FS, cfg));
  if (name == "fs.write") return up(FSWrite::New(hosts.FS, cfg));
  if (name == "http.get") return up(HTTPCap::New("GET", hosts.HTTP, cfg));
  if (name == "http.post") return up(HTTPCap::New("POST", hosts.HTTP, cfg));
  if (name == "secrets.read") return up(SecretsRead::New(hosts.Secrets, cfg));
  if (name == "secrets.write") return up(SecretsWrite::New(hosts.Secrets, cfg));
  return Errorf("%w: %q", ErrUnknownCapability, name);
}

}  // namespace

Result<Capabilities> BuildCapabilities(const manifest::Manifest* m, const Hosts& hosts) {
  if (m == nullptr) return Error::New("capability: nil manifest");
  Capabilities out;
  for (const auto& [name, cfg] : m->Capabilities) {
    auto obj = Build(name, cfg, hosts);
    if (!obj.ok()) {
      // This error already quotes the name. Wrapping it as well would name the capability twice,
      // as in: capability "net": capability: unknown capability name: "net".
      if (obj.error().Is(ErrUnknownCapability)) return obj.error();
      return Errorf("capability %q: %w", name, obj.error());
    }
    out.emplace(name, std::move(*obj));
  }
  return out;
}

Result<Registry> NewRegistryFromManifest(const manifest::Manifest* m) {
  if (m == nullptr) return Error::New("capability: nil manifest");
  std::set<std::string> granted;
  for (const auto& [name, cfg] : m->Capabilities) {
    // Names are checked here by KnownCapability but in Build by its own chain of comparisons, so a
    // new capability has to be added to both.
    if (!manifest::KnownCapability(name)) return Errorf("%w: %q", ErrUnknownCapability, name);
    granted.insert(name);
  }
  return Registry(m->Name, m->Version, std::move(granted));
}

Invoker::Invoker(std::shared_ptr<const Registry> reg, std::shared_ptr<audit::Auditor> auditor)
    : reg_(std::move(reg)), auditor_(auditor ? std::move(auditor) : audit::NewNoopAuditor()) {}

Error Invoker::Invoke(const context::Context& ctx, std::string_view capability, std::string_view operation,
                      const Call& call) const {
  audit::Entry e;
  e.Module = reg_ ? reg_->Module() : "";
  e.Version = reg_ ? reg_->Version() : "";
  e.Capability = std::string(capability);
  if (!reg_ || !reg_->Has(capability)) {
    e.Timestamp = timeutil::Time::Now().UTC();
    e.Operation = "denied";
    e.Details = std::map<std::string, std::string>{{"requested_operation", std::string(operation)}};
    auditor_->Emit(ctx, e);
    return Errorf("%w: %q", ErrNotGranted, capability);
  }
  e.Timestamp = timeutil::Time::Now().UTC();
  e.Operation = std::string(operation);
  // The duration comes from the steady clock, because the wall clock used for the timestamp can be
  // adjusted while the call runs.
  auto start = std::chrono::steady_clock::now();
  Error err = call(ctx);
  e.Duration = std::chrono::steady_clock::now() - start;
  e.Success = !err;
  auditor_->Emit(ctx, e);
  return err;
}

std::shared_ptr<Invoker> NewInvoker(std::shared_ptr<const Registry> reg, std::shared_ptr<audit::Auditor> auditor) {
  return std::make_shared<Invoker>(std::move(reg), std::move(auditor));
}

}  // namespace zeltra::module::capability
