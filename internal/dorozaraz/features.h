// Feature switches, entrypoint templates and multi-instance namespacing:
// the steps between a loaded manifest and the ordered declarations the
// engine runs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dorozaraz/manifest.h"
#include "internal/statemgmt/types.h"
#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::dorozaraz {

// Every declared feature, on or off.
using FeatureSwitches = std::map<std::string, bool>;

// Defaults, then the disable list, then the enable list. Undeclared names
// and a name in both lists are refused.
Result<FeatureSwitches> EvaluateFeatures(const Manifest& m, const std::vector<std::string>& enable,
                                         const std::vector<std::string>& disable);

// Drops the declarations whose gating features are all off; declarations no
// feature gates always stay. Declaration records and variables are shared
// with the input.
statemgmt::StateFilePtr FilterStateFile(const statemgmt::StateFilePtr& file, const Manifest& m,
                                        const FeatureSwitches& switches);

// Renders template text with .Params and .Features; a reference to a
// missing parameter or feature fails.
Result<std::string> RenderState(std::string_view text, const value::Map& params, const FeatureSwitches& switches);

struct Entrypoint {
  std::string path;     // as written in the manifest
  std::string content;
};

// "" is the default entrypoint, "rollback" the rollback one, any other
// name an entry of entrypoints.named.
Result<Entrypoint> resolveEntrypoint(const Manifest& m, std::string_view name);

// Moves every declaration ID into the namespace and rewrites requisites
// that point at declarations of the same file.
Result<statemgmt::StateFilePtr> Namespace(const statemgmt::StateFilePtr& file, std::string_view ns);

std::string namespaceID(std::string_view id, std::string_view ns);
value::Map rewriteParams(const value::Map& params, const std::map<std::string, std::string>& ids);

}  // namespace zeltra::dorozaraz
