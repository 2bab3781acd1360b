// The `lvm` resource module: one physical volume, volume group or logical
// volume per declaration, through the LVM command-line tools.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::lvm {

// Tool name -> absolute path ("" when missing).
using Bins = std::map<std::string, std::string>;
// Resolves symbolic links in a device path; the path unchanged on failure.
using Canonicalizer = std::function<std::string(const std::string&)>;

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWith(Bins bins, kit::CommandRunner run = nullptr, Canonicalizer canon = nullptr);

// "10G", "500m", "1024" (MiB): bytes. Errors "empty size", "invalid size
// %q: %w".
Result<uint64_t> SizeToBytes(std::string_view size);

}  // namespace zeltra::statemgmt::stdlib::lvm
