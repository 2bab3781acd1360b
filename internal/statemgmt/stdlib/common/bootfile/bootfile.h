#pragma once

// Small file helpers shared by the modules that keep boot-time files
// (sysctl drop-ins, module-load entries, the static hostname, timer units):
// each must leave either the old file or the whole new one after a crash,
// and must not be made to swallow an endless line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zeltra::statemgmt::stdlib::common::bootfile {

// Longest line the scanners accept before giving up.
inline constexpr size_t kMaxLine = 64 * 1024;

// Writes a boot-time file: exclusive temporary sibling, flushed to disk,
// then one rename. Fails with "rename <path>: …" when only the rename
// failed, "write tmp: …" otherwise.
Error Write(const std::string& path, std::string_view data);

// The whole file, or the errno of the failed open or read. Reading stops
// once more than max bytes are in, so a file that should hold one short
// value cannot make its reader swallow without end.
struct ReadOutcome {
  int open_err = 0;
  int read_err = 0;
  std::string data;

  int err() const { return open_err != 0 ? open_err : read_err; }
};
ReadOutcome ReadAll(const std::string& path, size_t max = SIZE_MAX);

// Where creating a directory chain stopped.
struct MkdirFailure {
  std::string path;  // the element whose mkdir failed, or the target itself
  int err = 0;
};
// Creates dir and its missing parents (mode 0755). A target that exists but
// is not a directory is reported as ENOTDIR on the target.
std::optional<MkdirFailure> MakeDirs(const std::string& dir);

// Calls fn with each line of data, blanks trimmed, until fn returns true.
// A line longer than kMaxLine fails with "scan <path>: token too long".
Error ScanLines(std::string_view data, const std::string& path, const std::function<bool(std::string_view)>& fn);

// ReadAll and ScanLines in one: a failed open fails as "open <path>: …"
// (a missing file, when missing_ok, is an empty one), a failed read as
// "scan <path>: …".
Error ScanFile(const std::string& path, const std::function<bool(std::string_view)>& fn, bool missing_ok = false);

}  // namespace zeltra::statemgmt::stdlib::common::bootfile
