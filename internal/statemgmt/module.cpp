/*
 * Registering stores a factory under a key, and a lookup takes that factory back out and calls it,
 * so callers share the table but not the modules it yields. Failures are built on the four
 * sentinel errors, which lets callers test the kind with Is, while a wrapped one also quotes the
 * key. ModuleView works apart from the table: it filters a declaration's parameters through
 * IsRequisiteKey and copies only when something must go.
 */
#include "internal/statemgmt/module.h"

#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt {

const Error ErrModuleNotFound = Error::New("statemgmt: module not found");
const Error ErrModuleAlreadyRegistered = Error::New("statemgmt: module already registered");
const Error ErrNilModuleFactory = Error::New("statemgmt: nil module factory");
const Error ErrInvalidModuleName = Error::New("statemgmt: invalid module name");

std::string ToString(DriftSeverity s) {
  switch (s) {
    case DriftSeverity::None: return "none";
    case DriftSeverity::Low: return "low";
    case DriftSeverity::Medium: return "medium";
    case DriftSeverity::High: return "high";
    case DriftSeverity::Critical: return "critical";
  }
  // Reached only by a value outside the enumerators, such as a cast 7, which gives
  // "DriftSeverity(7)".
  return textfmt::Sprintf("DriftSeverity(%d)", static_cast<int>(s));
}

Error Registry::Register(std::string_view name, Factory factory) {
  if (name.empty()) return ErrInvalidModuleName;
  if (!factory) return textfmt::Errorf("%w: %q", ErrNilModuleFactory, name);
  // Add refuses a key already present, so the first factory stays; a separate Has check beforehand
  // would let another thread slip in between.
  if (!factories_.Add(name, std::move(factory))) return textfmt::Errorf("%w: %q", ErrModuleAlreadyRegistered, name);
  return {};
}

Result<std::unique_ptr<Module>> Registry::Get(std::string_view name) const {
  // The factory runs outside the registry's lock: it may use the registry.
  std::optional<Factory> factory = factories_.Find(name);
  if (!factory) return textfmt::Errorf("%w: %q", ErrModuleNotFound, name);
  std::unique_ptr<Module> m = (*factory)();
  // A factory that is set but returns null gets the same sentinel as registering a null one.
  if (!m) return textfmt::Errorf("%w: %q", ErrNilModuleFactory, name);
  return m;
}

bool Registry::Has(std::string_view name) const { return factories_.Has(name); }

std::vector<std::string> Registry::List() const { return factories_.Names(); }

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // never destroyed: modules may run during exit
  return *r;
}

bool IsRequisiteKey(std::string_view key) {
  for (auto k : kRequisiteKeys) {
    if (k == key) return true;
  }
  return false;
}

std::shared_ptr<const Declaration> ModuleView(const std::shared_ptr<const Declaration>& decl) {
  if (!decl || decl->params.empty()) return decl;
  bool any = false;
  for (auto k : kRequisiteKeys) {
    if (decl->params.find(k) != decl->params.end()) {
      any = true;
      break;
    }
  }
  if (!any) return decl;
  // A field added to Declaration must be copied here too, or modules would see its default
  // whenever a requisite key is present.
  auto view = std::make_shared<Declaration>();
  view->id = decl->id;
  view->module = decl->module;
  view->state = decl->state;
  view->name = decl->name;
  for (const auto& [k, v] : decl->params) {
    if (!IsRequisiteKey(k)) view->params.emplace(k, v);
  }
  return view;
}

}  // namespace zeltra::statemgmt
