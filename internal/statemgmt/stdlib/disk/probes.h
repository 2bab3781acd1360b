// The file-system size probes and growth commands of the disk module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/statemgmt/kit/kit.h"
#include "internal/statemgmt/stdlib/disk/disk.h"

namespace zeltra::statemgmt::stdlib::disk {

extern const Error& ErrNoResizeTool();

// The value after `label` on the first line that begins with it.
std::optional<uint64_t> ParseDumpe2fsField(std::string_view output, std::string_view label);
// Block size and block count of the data section.
Result<std::pair<uint64_t, uint64_t>> ParseXfsInfoBytes(std::string_view output);
// The size in bytes recorded for `device`.
Result<uint64_t> ParseBtrfsShowBytes(std::string_view output, std::string_view device);

struct F2fsSuper {
  uint32_t log_blocksize, log_blocks_per_seg, segs_per_sec;
  uint64_t block_count;
};
Result<F2fsSuper> ParseF2fsSuperblock(std::string_view bytes);

class SizeProbes {
 public:
  SizeProbes(const Tools& t, const kit::CommandRunner& run, const DeviceReader& read_at)
      : t_(t), run_(run), read_at_(read_at) {}
  Result<bool> FilesystemFillsDevice(const context::Context& ctx, const std::string& device, const std::string& fstype) const;
  Error ResizeFilesystem(const context::Context& ctx, const std::string& device, const std::string& fstype) const;

 private:
  Result<uint64_t> deviceSize(const context::Context& ctx, const std::string& device) const;
  Result<std::string> mountpointOf(const context::Context& ctx, const std::string& device) const;
  Error growByMountpoint(const context::Context& ctx, const std::string& device, const std::string& fstype,
                         const std::string& tool, const std::string& name) const;
  const Tools& t_;
  const kit::CommandRunner& run_;
  const DeviceReader& read_at_;
};

}  // namespace zeltra::statemgmt::stdlib::disk
