// The `disk` resource module: the file-system signature of one block
// device, formatted, wiped or grown, with a data-loss gate.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

#include "internal/statemgmt/kit/kit.h"

namespace zeltra::statemgmt::stdlib::disk {

// Reads up to `len` bytes at `offset`; returns the count read and an error
// (both may be set on a short read).
using DeviceReader = std::function<std::pair<size_t, Error>(const std::string& path, off_t offset, char* buf, size_t len)>;

struct Tools {
  std::string blkid, wipefs, blockdev, dumpe2fs, resize2fs, xfs_info, xfs_growfs, btrfs, findmnt, resize_f2fs;
  std::map<std::string, std::string> mkfs;  // type -> program path ("" when missing)
};

std::unique_ptr<statemgmt::Module> New();
std::unique_ptr<kit::BuiltinModule> NewWith(Tools tools, kit::CommandRunner run = nullptr, DeviceReader read_at = nullptr);

// The tools the module looks for, found on the search path.
Tools FindTools();

}  // namespace zeltra::statemgmt::stdlib::disk
