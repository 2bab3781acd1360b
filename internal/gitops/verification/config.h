// Typed readers of a step's Config (pkg/value/field with the setting
// wording). Their errors wrap ErrInvalidStepConfig and name the key:
// `verification: invalid step config: "url" is required`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zeltra::gitops::verification {

// Required text: "%w: %q is required", "%w: %q must be a string, got %T".
errors::Result<std::string> cfgString(const value::Map& cfg, std::string_view key);

// An integer with a default: an integer within the signed 64-bit range, or
// a floating-point number truncated toward zero; otherwise "%w: %q must be
// an integer, got %T".
errors::Result<int64_t> cfgIntOpt(const value::Map& cfg, std::string_view key, int64_t def);

// A list of texts, empty when absent: "%w: %q must be a list",
// "%w: %q[%d] must be a string, got %T".
errors::Result<std::vector<std::string>> cfgStringSlice(const value::Map& cfg, std::string_view key);

// A map of texts, nothing when absent: "%w: %q must be a map",
// "%w: %q[%q] must be a string, got %T".
errors::Result<std::optional<std::map<std::string, std::string>>> cfgStringMap(const value::Map& cfg,
                                                                              std::string_view key);

// Optional settings: a value of another kind counts as absent.
std::string cfgOptString(const value::Map& cfg, std::string_view key);
bool cfgOptBool(const value::Map& cfg, std::string_view key);

}  // namespace zeltra::gitops::verification
