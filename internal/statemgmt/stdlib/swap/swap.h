// The `swap` resource module: a swap file or device, its line in the
// file-system table and whether it is active now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"
#include "pkg/value/value.h"

namespace zeltra::statemgmt::stdlib::swap {

// The host files the module reads and writes. Fixed on a real host; tests
// point them at their own copies.
struct HostPaths {
  std::string fstab = "/etc/fstab";
  std::string proc_swaps = "/proc/swaps";
};

struct Tools {
  std::string mkswap, swapon, swapoff, dd, blkid;  // "" when not found
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWith(HostPaths paths, Tools tools, kit::CommandRunner run = nullptr);

// "2G", "512m", "1024k": bytes (1024-based units).
Result<int64_t> ParseSize(const value::Value& v);

// Whether the file or device carries a swap-area signature.
bool HasSwapSignature(const std::string& path);

// The swap copy of the file-system table editor.
std::string DesiredFstabLine(std::string_view source, int64_t priority);
std::optional<std::string> FindSwapEntry(std::string_view text, std::string_view source);
std::string UpsertSwapEntry(std::string_view text, std::string_view source, int64_t priority);
std::string RemoveSwapEntry(std::string_view text, std::string_view source);

}  // namespace zeltra::statemgmt::stdlib::swap
