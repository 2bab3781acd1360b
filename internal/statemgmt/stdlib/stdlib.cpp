/*
 * Turns one list, modules.inc, into code twice: first into a declaration of New() in each module's
 * namespace, then into table rows that pair a key with that factory. Registration, lookup, listing
 * and documentation all read the one table, which is built on first use.
 */
#include "internal/statemgmt/stdlib/stdlib.h"

#include <algorithm>
#include <memory>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/textfmt/textfmt.h"

#define ZELTRA_MODULE(key, dir)                  \
  namespace zeltra::statemgmt::stdlib::dir {     \
  std::unique_ptr<::zeltra::statemgmt::Module> New(); \
  }
#include "internal/statemgmt/stdlib/modules.inc"
#undef ZELTRA_MODULE

namespace zeltra::statemgmt::stdlib {

const std::vector<Entry>& Table() {
  // Allocated once and not freed, so the table can still be read while other statics are destroyed
  // at exit.
  static const std::vector<Entry>* table = new std::vector<Entry>{
#define ZELTRA_MODULE(key, dir) Entry{key, &::zeltra::statemgmt::stdlib::dir::New},
#include "internal/statemgmt/stdlib/modules.inc"
#undef ZELTRA_MODULE
  };
  return *table;
}

Error RegisterAll(Registry* registry) { return detail::RegisterEntries(Table(), registry); }

Error detail::RegisterEntries(const std::vector<Entry>& table, Registry* registry) {
  Registry& r = registry ? *registry : DefaultRegistry();
  for (const auto& e : table) {
    if (Error err = r.Register(e.key, e.factory)) return textfmt::Errorf("stdlib: register %s: %w", e.key, err);
  }
  return {};
}

bool Has(std::string_view key) {
  const auto& t = Table();
  return std::any_of(t.begin(), t.end(), [&](const Entry& e) { return e.key == key; });
}

std::vector<std::string> List() {
  std::vector<std::string> keys;
  for (const auto& e : Table()) keys.emplace_back(e.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::map<std::string, ModuleDoc> Docs() {
  std::map<std::string, ModuleDoc> docs;
  for (const auto& e : Table()) {
    // Builds a throwaway instance just to read its documentation. A module that does not derive
    // from kit::BuiltinModule is left out of the map.
    auto m = e.factory();
    if (const auto* b = dynamic_cast<const kit::BuiltinModule*>(m.get())) docs.emplace(std::string(e.key), b->Doc());
  }
  return docs;
}

}  // namespace zeltra::statemgmt::stdlib
