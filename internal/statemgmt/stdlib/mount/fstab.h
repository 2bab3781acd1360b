// The editor of the file-system table, owned by the mount module and used
// by swap as well: finds, renders, replaces and removes the line of one
// entry and writes the file back atomically. Lines it does not own are
// written back as read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::mount {

struct fstabEntry {
  std::string device;
  std::string mount_point;
  std::string fstype;
  std::string options;
  long long dump = 0;
  long long pass = 0;
};

std::vector<std::string> SplitOpts(std::string_view options);
bool OptsSetEqual(std::string_view a, std::string_view b);

std::optional<fstabEntry> ParseFstabLine(std::string_view line);
std::string Render(const fstabEntry& e);
bool MatchesDesired(const fstabEntry& have, const fstabEntry& want);
std::optional<fstabEntry> FindEntry(std::string_view text, std::string_view mount_point);
std::string UpsertEntry(std::string_view text, const fstabEntry& want);
std::string RemoveEntry(std::string_view text, std::string_view mount_point);

// The line-level edits behind the ones above, for modules that key the
// table's lines differently (swap matches by source and type). Comments,
// blank and short lines never match and are kept as they are.
using EntryMatch = std::function<bool(const fstabEntry&)>;
// Replaces the first matching line with `line`, or appends it.
std::string UpsertLine(std::string_view text, const EntryMatch& match, const std::string& line);
// Drops every matching line.
std::string RemoveLines(std::string_view text, const EntryMatch& match);

// The whole file; "" when it does not exist. Error "read %s: %w".
Result<std::string> ReadFstab(const std::string& path);
// Replaces the file, keeping its permission bits (0644 for a new file),
// through an exclusively created temporary sibling that is flushed to
// disk before the rename. Errors "write tmp: %w", "chmod tmp: %w",
// "rename %s → %s: %w".
Error WriteFstab(const std::string& path, std::string_view text);

}  // namespace zeltra::statemgmt::stdlib::mount
