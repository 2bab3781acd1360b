// The table of built-in resource modules, from state-file key to factory.
// The table itself is internal/statemgmt/stdlib/modules.inc.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statemgmt/module.h"

namespace zeltra::statemgmt::stdlib {

struct Entry {
  std::string_view key;
  Factory factory;
};

// Every built-in module, in the order of the table file.
const std::vector<Entry>& Table();

// Registers every module of the table into `registry` (the engine's default
// resource-module table, DefaultRegistry(), when null). The first refusal ends the walk with
// "stdlib: register <key>: <cause>"; modules registered before it stay.
Error RegisterAll(Registry* registry);

// Whether the table has a module for the key.
bool Has(std::string_view key);
// The table's keys in byte order.
std::vector<std::string> List();
// The documentation of every built-in module, by key.
std::map<std::string, ModuleDoc> Docs();

namespace detail {
// RegisterAll over any table.
Error RegisterEntries(const std::vector<Entry>& table, Registry* registry);
}  // namespace detail

}  // namespace zeltra::statemgmt::stdlib
