// The `mount` resource module: one mount point's line in the file-system
// table and whether a file system is mounted there now.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::mount {

// The host files the module reads and writes. Fixed on a real host; tests
// point them at their own copies.
struct HostPaths {
  std::string fstab = "/etc/fstab";
  std::string proc_mounts = "/proc/mounts";
};

struct Tools {
  std::string mount;   // "" when not found
  std::string umount;  // "" when not found
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWith(HostPaths paths, Tools tools, kit::CommandRunner run = nullptr);

// A field of the kernel's mount table with its octal escapes decoded.
std::string UnescapeMount(std::string_view field);

}  // namespace zeltra::statemgmt::stdlib::mount
