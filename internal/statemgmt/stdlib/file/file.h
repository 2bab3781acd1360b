// The `file` resource module: one path as a regular file, a directory, a
// symbolic link or nothing, with its owner, group and mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::file {

// The host files the module reads. Fixed on a real host; tests point them
// at their own copies.
struct HostPaths {
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWithPaths(HostPaths paths);

// A mode text: octal digits only, below 010000. Errors: "empty",
// "not octal: %q", "out of range: %q".
Result<uint32_t> ParseMode(std::string_view text);

// SHA-256 of a file's bytes, streamed, as 64 lower-case hex digits.
Result<std::string> HashFile(const std::string& path);
std::string HashBytes(std::string_view data);

}  // namespace zeltra::statemgmt::stdlib::file
