// Capabilities of extension modules: the nine named powers a manifest
// declares, the objects built from them (objects.h), the grants of one
// module (Registry) and the invoker that checks and audits each call.
//
// Two roads lead to a capability object. A module run builds the objects
// of its admitted capabilities and the script calls them directly. A test
// run also builds a Registry and an Invoker, and every call of a test goes
// through Invoke, which records one audit entry per call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/module/audit/audit.h"
#include "pkg/module/capability/hosts.h"
#include "pkg/module/manifest/manifest.h"

namespace zeltra::module::capability {

// "capability: unknown capability name".
inline const Error ErrUnknownCapability = Error::New("capability: unknown capability name");
// "capability: not granted to this module".
inline const Error ErrNotGranted = Error::New("capability: not granted to this module");

// A capability object (objects.h). The built-ins find the kind they need
// by dynamic_pointer_cast.
class Capability {
 public:
  virtual ~Capability() = default;
  // The object's kind for messages: "capability.KV", "capability.FSRead", ...
  virtual std::string_view TypeName() const = 0;
};

// Capability name to object, one entry per declared capability.
using Capabilities = std::map<std::string, std::shared_ptr<Capability>>;

// New objects for every capability the manifest declares, over the hosts:
// a kv store starts empty, a rate limiter full. Errors: "capability: nil
// manifest"; ErrUnknownCapability with the quoted name; "capability %q:
// <constructor error>". A failed build returns no objects.
Result<Capabilities> BuildCapabilities(const manifest::Manifest* m, const Hosts& hosts);

// The capabilities granted to one module. Immutable once made.
class Registry {
 public:
  Registry(std::string module, std::string version, std::set<std::string> granted)
      : module_(std::move(module)), version_(std::move(version)), granted_(std::move(granted)) {}
  const std::string& Module() const { return module_; }
  const std::string& Version() const { return version_; }
  bool Has(std::string_view name) const { return granted_.find(std::string(name)) != granted_.end(); }
  // The granted names, ascending.
  std::vector<std::string> List() const { return {granted_.begin(), granted_.end()}; }

 private:
  std::string module_;
  std::string version_;
  std::set<std::string> granted_;
};

// Every declared name is granted (settings play no part). Errors:
// "capability: nil manifest"; ErrUnknownCapability with the quoted name.
Result<Registry> NewRegistryFromManifest(const manifest::Manifest* m);

using Call = std::function<Error(const context::Context&)>;

// Checks each call against a module's grants and records it. Read-only once made;
// the auditor serialises its own output.
class Invoker {
 public:
  // No Registry grants nothing; no auditor records nothing.
  Invoker(std::shared_ptr<const Registry> reg, std::shared_ptr<audit::Auditor> auditor);

  // A capability that is not granted: `call` does not run, one entry with
  // the operation "denied" (and the operation asked for under
  // "requested_operation") goes to the auditor, and the answer is
  // ErrNotGranted with the quoted capability name. Otherwise `call` runs
  // with `ctx`, one entry records its start, duration and success, and its
  // error comes back unchanged. The operation name is only recorded.
  Error Invoke(const context::Context& ctx, std::string_view capability, std::string_view operation,
               const Call& call) const;

 private:
  std::shared_ptr<const Registry> reg_;
  std::shared_ptr<audit::Auditor> auditor_;
};

std::shared_ptr<Invoker> NewInvoker(std::shared_ptr<const Registry> reg, std::shared_ptr<audit::Auditor> auditor);

}  // namespace zeltra::module::capability
