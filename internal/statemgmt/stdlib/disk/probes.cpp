/*
 * Decides whether a file system already fills its block device, and grows it when asked. The size
 * check takes the device size from blockdev, then the file system's own size from dumpe2fs,
 * xfs_info, btrfs or the raw f2fs superblock, and compares the two in bytes or blocks. The parsers
 * are free functions over text or bytes, so they work without running a tool. Growing is a
 * separate call that doesn't repeat the size check. A tool with an empty path gives an error
 * wrapping one shared sentinel.
 */
#include "internal/statemgmt/stdlib/disk/probes.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::disk {

using textfmt::Errorf;

// One shared instance that other errors wrap with %w. It is allocated once and not freed, so the
// reference stays valid even during static destruction at exit.
const Error& ErrNoResizeTool() {
  static const Error* e = new Error(Error::New("disk: a filesystem-resize tool was not found on PATH"));
  return *e;
}

namespace {

// Strict: the whole text must be decimal digits. Empty text, a sign, a space, trailing characters
// or a value beyond 64 bits gives nullopt, so "4096," is rejected rather than read as 4096.
std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the digits right after the first occurrence of tag, so "blocks=65536, imaxpct=25" with tag
// "blocks=" gives 65536. A missing tag, no digits and an overflow all give 0, which the caller has
// to treat as a parse failure.
uint64_t TaggedUint(std::string_view line, std::string_view tag) {
  size_t at = line.find(tag);
  if (at == std::string_view::npos) return 0;
  size_t i = at + tag.size(), b = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return ParseUint(line.substr(b, i - b)).value_or(0);
}

// Built byte by byte, so neither alignment nor host byte order matters: 10 20 F5 F2 gives
// 0xF2F52010. The cast comes before the shift because a top byte of 0x80 or more would overflow a
// signed int.
uint32_t LE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// (blocks + 1) × block size; a product beyond 64 bits is larger than any
// device.
uint64_t SafeBytes(uint64_t blocks, uint64_t block_size) {
  // The extra block is the tolerance for a device that doesn't end on a block boundary. With 8192
  // blocks of 4096 bytes the result is 33558528, so a 33554432-byte device is below it and counts
  // as filled, while one with a whole spare block is not.
  uint64_t n = 0, out = 0;
  if (__builtin_add_overflow(blocks, uint64_t(1), &n) || __builtin_mul_overflow(n, block_size, &out)) return UINT64_MAX;
  return out;
}

Error Missing(const char* what) { return Errorf("%w (%s missing)", ErrNoResizeTool(), what); }

}  // namespace

std::optional<uint64_t> ParseDumpe2fsField(std::string_view output, std::string_view label) {
  for (auto line : kit::Split(output, "\n")) {
    auto t = kit::TrimSpace(line);
    // The label must start the trimmed line, so "Block count:" doesn't match "Reserved block
    // count:". The first matching line decides: if its value is no number, the result is nullopt
    // and later lines are not tried.
    if (t.substr(0, label.size()) != label) continue;
    return ParseUint(kit::TrimSpace(t.substr(label.size())));
  }
  return std::nullopt;
}

Result<std::pair<uint64_t, uint64_t>> ParseXfsInfoBytes(std::string_view output) {
  for (auto line : kit::Split(output, "\n")) {
    auto t = kit::TrimSpace(line);
    // Other xfs_info sections, such as the log, also carry bsize= and blocks=, so only the data
    // section may be read.
    if (t.substr(0, 5) != "data " && t.substr(0, 5) != "data=") continue;
    if (t.find("bsize=") == std::string_view::npos || t.find("blocks=") == std::string_view::npos) continue;
    uint64_t bsize = TaggedUint(t, "bsize="), blocks = TaggedUint(t, "blocks=");
    if (bsize == 0 || blocks == 0) return Errorf("xfs_info: could not parse bsize/blocks from %q", t);
    // Block size first, block count second; the caller swaps them for SafeBytes.
    return std::make_pair(bsize, blocks);
  }
  return Error::New("xfs_info: data section line not found");
}

Result<uint64_t> ParseBtrfsShowBytes(std::string_view output, std::string_view device) {
  std::optional<uint64_t> matched, only;
  int count = 0;
  for (auto line : kit::Split(output, "\n")) {
    auto f = kit::Fields(line);
    // Expects the shape "devid 1 size N used N path DEV", which puts the size in field 3 and the
    // path in field 7. Other lines are skipped.
    if (f.size() < 8 || f[0] != "devid" || f[2] != "size" || f[6] != "path") continue;
    auto size = ParseUint(f[3]);
    if (!size) return Errorf("btrfs show: bad size %q: %w", f[3], Error::New("invalid syntax"));
    ++count;
    only = size;
    if (f[7] == device) matched = size;
  }
  if (matched) return *matched;
  // A single device is accepted under another path, since the tool may print a different name for
  // the same device. With several devices a guess could pick the wrong size, so an exact match is
  // required.
  if (count == 1) return *only;
  if (count >= 2) {
    return Errorf("btrfs filesystem show: %d devices, none matching %s (multi-device resize is V1X)", count, device);
  }
  return Errorf("btrfs filesystem show: no devid line for %s", device);
}

Result<F2fsSuper> ParseF2fsSuperblock(std::string_view bytes) {
  // The last field read is four bytes at offset 40, hence 44.
  if (bytes.size() < 44) return Errorf("f2fs superblock too short: %d bytes", bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  uint32_t magic = LE32(p);
  if (magic != 0xF2F52010u) return Errorf("f2fs superblock magic = %#x, want %#x", magic, 0xF2F52010u);
  // The 64-bit block count is stored as two little-endian words, the low half at 36 and the high
  // half at 40.
  F2fsSuper s{LE32(p + 16), LE32(p + 20), LE32(p + 24), LE32(p + 36) | (static_cast<uint64_t>(LE32(p + 40)) << 32)};
  // These limits protect the caller's arithmetic: shifts stay well inside 64 bits, and a non-zero
  // segs_per_sec keeps the section size from being a zero divisor.
  if (s.log_blocksize > 30 || s.log_blocks_per_seg > 30 || s.segs_per_sec == 0) {
    return Errorf("f2fs superblock geometry implausible (log_blocksize=%d log_blocks_per_seg=%d segs_per_sec=%d)",
                  s.log_blocksize, s.log_blocks_per_seg, s.segs_per_sec);
  }
  return s;
}

Result<uint64_t> SizeProbes::deviceSize(const context::Context& ctx, const std::string& device) const {
  if (t_.blockdev.empty()) return Missing("blockdev");
  auto r = run_(ctx, t_.blockdev, {"--getsize64", device});
  if (!r.ok()) return Errorf("blockdev --getsize64 %s: %w", device, r.error());
  std::string_view t = kit::TrimSpace(*r);
  auto v = ParseUint(t);
  if (!v) return Errorf("parse device size %q: %w", t, Error::New("invalid syntax"));
  return *v;
}

Result<std::string> SizeProbes::mountpointOf(const context::Context& ctx, const std::string& device) const {
  if (t_.findmnt.empty()) return Missing("findmnt");
  auto r = run_(ctx, t_.findmnt, {"-n", "-o", "TARGET", "--source", device});
  // findmnt exits non-zero when it finds no mount, so a failed run is returned as an empty
  // mountpoint, not as an error.
  if (!r.ok()) return std::string();
  std::string_view t = kit::TrimSpace(*r);
  // A device mounted in several places gives one line each; the first is used. With no newline,
  // find returns npos and substr keeps the whole text.
  return std::string(t.substr(0, t.find('\n')));
}

Result<bool> SizeProbes::FilesystemFillsDevice(const context::Context& ctx, const std::string& device,
                                               const std::string& fstype) const {
  // Needed for each file system type, so a missing blockdev fails the check before any other tool
  // is tried.
  ZELTRA_ASSIGN_OR_RETURN(uint64_t dev, deviceSize(ctx, device));
  if (fstype == "ext2" || fstype == "ext3" || fstype == "ext4") {
    if (t_.dumpe2fs.empty()) return Missing("dumpe2fs");
    auto r = run_(ctx, t_.dumpe2fs, {"-h", device});
    if (!r.ok()) return Errorf("dumpe2fs -h %s: %w", device, r.error());
    auto count = ParseDumpe2fsField(*r, "Block count:");
    if (!count) return Error::New("dumpe2fs: Block count not found");
    auto bsize = ParseDumpe2fsField(*r, "Block size:");
    if (!bsize || *bsize == 0) return Error::New("dumpe2fs: Block size not found");
    return dev < SafeBytes(*count, *bsize);
  }
  if (fstype == "xfs") {
    if (t_.xfs_info.empty()) return Missing("xfs_info");
    ZELTRA_ASSIGN_OR_RETURN(std::string mp, mountpointOf(ctx, device));
    // A mounted file system is queried by its mountpoint, an unmounted one by its device.
    std::string target = mp.empty() ? device : mp;
    auto r = run_(ctx, t_.xfs_info, {target});
    if (!r.ok()) return Errorf("xfs_info %s: %w", target, r.error());
    ZELTRA_ASSIGN_OR_RETURN(auto geo, ParseXfsInfoBytes(*r));
    return dev < SafeBytes(geo.second, geo.first);
  }
  if (fstype == "btrfs") {
    if (t_.btrfs.empty()) return Missing("btrfs");
    auto r = run_(ctx, t_.btrfs, {"filesystem", "show", "--raw", device});
    if (!r.ok()) return Errorf("btrfs filesystem show %s: %w", device, r.error());
    ZELTRA_ASSIGN_OR_RETURN(uint64_t size, ParseBtrfsShowBytes(*r, device));
    // Compared in raw bytes, without the one-block tolerance used for ext and xfs.
    return size >= dev;
  }
  if (fstype == "f2fs") {
    if (!read_at_) return Errorf("%w (no device reader)", ErrNoResizeTool());
    char buf[64];
    auto [n, err] = read_at_(device, 1024, buf, sizeof buf);
    // A short read may carry both data and an error; the error matters only if the fields the
    // parser needs did not arrive.
    if (err && n < 44) return Errorf("read f2fs superblock on %s: %w", device, err);
    ZELTRA_ASSIGN_OR_RETURN(F2fsSuper s, ParseF2fsSuperblock(std::string_view(buf, n)));
    uint64_t block = uint64_t(1) << s.log_blocksize;
    uint64_t section = static_cast<uint64_t>(s.segs_per_sec) * (uint64_t(1) << s.log_blocks_per_seg);
    uint64_t room = 0;
    if (__builtin_mul_overflow(section, (dev / block) / section, &room)) return false;
    // f2fs is measured in whole sections, so a tail smaller than one section is not room to grow.
    // With 4096-byte blocks and 512-block sections, a device of 1000 blocks has room for 512, and
    // a block count of 512 already fills it.
    return s.block_count >= room;
  }
  return Errorf("resize not supported for fstype %q", fstype);
}

// Shared by xfs and btrfs, which grow while mounted and take the mountpoint instead of the device.
// An unmounted device is an error; nothing is mounted on the caller's behalf.
Error SizeProbes::growByMountpoint(const context::Context& ctx, const std::string& device, const std::string& fstype,
                                   const std::string& tool, const std::string& name) const {
  if (tool.empty()) return Errorf("%w (%s missing)", ErrNoResizeTool(), name);
  ZELTRA_ASSIGN_OR_RETURN(std::string mp, mountpointOf(ctx, device));
  if (mp.empty()) {
    return Errorf("%s resize: %s is not mounted (%s grows a mounted filesystem by mountpoint)", fstype, device, name);
  }
  if (fstype == "xfs") return run_(ctx, tool, {mp}).error();
  return run_(ctx, tool, {"filesystem", "resize", "max", mp}).error();
}

Error SizeProbes::ResizeFilesystem(const context::Context& ctx, const std::string& device,
                                   const std::string& fstype) const {
  if (fstype == "ext2" || fstype == "ext3" || fstype == "ext4") {
    if (t_.resize2fs.empty()) return Missing("resize2fs");
    // Without a size argument resize2fs grows the file system to the size of the device.
    return run_(ctx, t_.resize2fs, {device}).error();
  }
  if (fstype == "xfs") return growByMountpoint(ctx, device, fstype, t_.xfs_growfs, "xfs_growfs");
  if (fstype == "btrfs") return growByMountpoint(ctx, device, fstype, t_.btrfs, "btrfs");
  if (fstype == "f2fs") {
    if (t_.resize_f2fs.empty()) return Missing("resize.f2fs");
    ZELTRA_ASSIGN_OR_RETURN(std::string mp, mountpointOf(ctx, device));
    // The reverse of the xfs and btrfs rule: a mounted f2fs is refused. The mount state must be
    // known first, so a missing findmnt is an error here too.
    if (!mp.empty()) {
      return Errorf("f2fs resize: %s is mounted at %s (resize.f2fs is offline — unmount it first)", device, mp);
    }
    return run_(ctx, t_.resize_f2fs, {device}).error();
  }
  return Errorf("resize not supported for fstype %q", fstype);
}

}  // namespace zeltra::statemgmt::stdlib::disk
