// The `archive` resource module: extracts a tar, tar.gz, tar.bz2 or zip
// file into a target directory once, remembered by a sentinel file that
// records the archive's size and modification time (or by a `creates`
// path).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::archive {

std::unique_ptr<statemgmt::Module> New();

// The components of an entry's destination below the target (empty when
// the entry is skipped): the name as the shared extraction policy admits it
// under this module's options (see HACKING, Archives), less `strip` leading
// components. Errors: "archive entry %q contains a '..' path component",
// "archive entry %q escapes the target directory".
Result<std::vector<std::string>> SanitizeEntryPath(std::string_view target, std::string_view name, int64_t strip);

// The sentinel file of `archive_path` inside `target`.
std::string SentinelPath(std::string_view target, std::string_view archive_path);

struct SentinelData {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool valid = false;
};
SentinelData ParseSentinel(std::string_view text);

}  // namespace zeltra::statemgmt::stdlib::archive
