// The `config` resource module: one key of a flat key=value file or of an
// INI section, edited line by line so that everything else stays as
// written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::config {

std::unique_ptr<statemgmt::Module> New();

// The text operations, each on the whole file text. `ini` selects the
// sectioned shape; `section` is "" for the top section.
std::optional<std::string> Get(std::string_view text, bool ini, std::string_view section, std::string_view key);
// The new text and whether it changed.
std::pair<std::string, bool> Set(std::string_view text, bool ini, std::string_view section, std::string_view key,
                                 std::string_view value, bool space_around);
std::pair<std::string, bool> Del(std::string_view text, bool ini, std::string_view section, std::string_view key);

}  // namespace zeltra::statemgmt::stdlib::config
