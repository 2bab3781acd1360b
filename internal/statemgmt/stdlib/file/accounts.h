// Look-ups in the local account files only ("name:x:id:..." lines), with
// no other name service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::file {

struct AccountEntry {
  std::string name;
  std::string id;  // the third field as written
};

// The first entry whose name (field 1) equals `name`. Errors: the file
// cannot be read; "unknown <kind> <name>" when there is no such entry.
Result<AccountEntry> LookupByName(const std::string& file, std::string_view kind, std::string_view name);
// The name of the first entry whose id field reads as `id`; nullopt when
// none does or the file cannot be read.
std::optional<std::string> NameOfId(const std::string& file, long long id);

}  // namespace zeltra::statemgmt::stdlib::file
