/*
 * Runs the size parsers on literal tool output and the SizeProbes methods against a scripted
 * command runner, so no real device or tool is touched. The fixture fills a Tools table with
 * made-up paths, and handlers keyed by those paths answer from fields that the tests change
 * between calls. The tests then check the yes/no answer, the exact error text and the recorded
 * command lines, which show what was run and with which argument.
 */
#include "internal/statemgmt/stdlib/disk/probes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/statemgmt/stdlib/disk/fake_runner_test.h"

namespace zeltra::statemgmt::stdlib::disk {
namespace {

TEST(DiskProbes, Dumpe2fsFields) {
  const std::string out = "Filesystem volume name:   <none>\nBlock count:              2048\nBlock size:    4096\n";
  EXPECT_EQ(ParseDumpe2fsField(out, "Block count:"), std::optional<uint64_t>(2048));
  EXPECT_EQ(ParseDumpe2fsField(out, "Block size:"), std::optional<uint64_t>(4096));
  // The first line with the label decides: its value x is not a number, so the result is empty
  // even though the next line holds 5.
  EXPECT_EQ(ParseDumpe2fsField("Block count: x\nBlock count: 5\n", "Block count:"), std::nullopt);
}

TEST(DiskProbes, XfsInfo) {
  auto g = ParseXfsInfoBytes("meta-data=/dev/x isize=512\ndata     = bsize=4096   blocks=262144, imaxpct=25\n");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->first, 4096u);
  EXPECT_EQ(g->second, 262144u);
  // A data line without bsize is passed over and the next one supplies 512 and 10, while a data
  // line whose bsize is not a number gives the parse error.
  auto later = ParseXfsInfoBytes("data = sunit=0\ndata=bsize=512 blocks=10\n");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->second, 10u);
  EXPECT_EQ(ParseXfsInfoBytes("data = bsize=x blocks=3").error().Message(),
            "xfs_info: could not parse bsize/blocks from \"data = bsize=x blocks=3\"");
  EXPECT_EQ(ParseXfsInfoBytes("naming =version 2").error().Message(), "xfs_info: data section line not found");
}

TEST(DiskProbes, BtrfsShow) {
  const std::string one = "Label: none  uuid: u\n\tTotal devices 1 FS bytes used 1\n\tdevid    1 size 1073741824 used 0 path /dev/mapper/vg-lv\n";
  // The output names the volume /dev/mapper/vg-lv and the caller /dev/vg/lv; the size must be
  // found all the same.
  EXPECT_EQ(*ParseBtrfsShowBytes(one, "/dev/vg/lv"), 1073741824u);
  // With two devid lines the path picks the size: /dev/b gives 20, and /dev/c, which is on neither
  // line, is an error.
  const std::string two = "\tdevid 1 size 10 used 0 path /dev/a\n\tdevid 2 size 20 used 0 path /dev/b\n";
  EXPECT_EQ(*ParseBtrfsShowBytes(two, "/dev/b"), 20u);
  EXPECT_EQ(ParseBtrfsShowBytes(two, "/dev/c").error().Message(),
            "btrfs filesystem show: 2 devices, none matching /dev/c (multi-device resize is V1X)");
  EXPECT_EQ(ParseBtrfsShowBytes("", "/dev/c").error().Message(), "btrfs filesystem show: no devid line for /dev/c");
}

// Lays out the fields the parser reads in a zeroed 64-byte buffer, in host byte order. The last
// field starts at 36 and takes 8 bytes, so 44 bytes are the least that hold them all; the 43-byte
// case below is one short.
std::string F2fsBlock(uint32_t magic, uint32_t logbs, uint32_t logseg, uint32_t segs, uint64_t blocks) {
  std::string b(64, '\0');
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
  put32(0, magic);
  put32(16, logbs);
  put32(20, logseg);
  put32(24, segs);
  std::memcpy(&b[36], &blocks, 8);
  return b;
}

TEST(DiskProbes, F2fsSuperblock) {
  EXPECT_TRUE(ParseF2fsSuperblock(F2fsBlock(0xF2F52010, 12, 9, 1, 1000)).ok());
  EXPECT_EQ(ParseF2fsSuperblock(std::string(43, '\0')).error().Message(), "f2fs superblock too short: 43 bytes");
  EXPECT_EQ(ParseF2fsSuperblock(F2fsBlock(0x1234, 12, 9, 1, 1)).error().Message(),
            "f2fs superblock magic = 0x1234, want 0xf2f52010");
  // Two values are bad at once here, 31 and 0, so this case alone does not show which of them is
  // refused.
  EXPECT_EQ(ParseF2fsSuperblock(F2fsBlock(0xF2F52010, 31, 9, 0, 1)).error().Message(),
            "f2fs superblock geometry implausible (log_blocksize=31 log_blocks_per_seg=9 segs_per_sec=0)");
}

// The handlers capture `this`, so a test can change dev_size_ or mountpoint_ after construction
// and the next command sees it. Tests also add tools after run_ was made, which relies on the
// runner looking in script_ when a command runs.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    t_.blockdev = "/t/blockdev";
    t_.dumpe2fs = "/t/dumpe2fs";
    t_.findmnt = "/t/findmnt";
    t_.xfs_info = "/t/xfs_info";
    t_.xfs_growfs = "/t/xfs_growfs";
    t_.resize_f2fs = "/t/resize.f2fs";
    script_.tools["/t/blockdev"] = [this](auto&) { return Script::Answer{std::to_string(dev_size_) + "\n"}; };
    // An empty mountpoint_ stands for a device that is not mounted.
    script_.tools["/t/findmnt"] = [this](auto&) { return mountpoint_.empty() ? Script::Answer{"", 1} : Script::Answer{mountpoint_ + "\n"}; };
    run_ = script_.Runner();
  }
  Tools t_;
  Script script_;
  kit::CommandRunner run_;
  DeviceReader reader_;
  uint64_t dev_size_ = 0;
  std::string mountpoint_;
  context::Context ctx_ = context::Context::Background();
};

TEST_F(ProbeTest, ExtFillsWithinOneBlock) {
  script_.tools["/t/dumpe2fs"] = [](auto&) { return Script::Answer{"Block count: 1000\nBlock size: 4096\n"}; };
  // SizeProbes keeps references to these three members, so they must outlive it.
  SizeProbes p(t_, run_, reader_);
  // 4095 spare bytes are less than one 4096-byte block, so the filesystem still counts as full;
  // one byte more makes room for a block.
  dev_size_ = 1000 * 4096 + 4095;
  EXPECT_TRUE(*p.FilesystemFillsDevice(ctx_, "/dev/x", "ext4"));
  dev_size_ = 1000 * 4096 + 4096;
  EXPECT_FALSE(*p.FilesystemFillsDevice(ctx_, "/dev/x", "ext4"));
}

TEST_F(ProbeTest, XfsUnmountedProbesDeviceAndRefusesGrowth) {
  script_.tools["/t/xfs_info"] = [](auto&) { return Script::Answer{"data = bsize=4096 blocks=100\n"}; };
  SizeProbes p(t_, run_, reader_);
  dev_size_ = 4096 * 200;
  EXPECT_FALSE(*p.FilesystemFillsDevice(ctx_, "/dev/x", "xfs"));
  EXPECT_EQ(script_.calls.back(), "/t/xfs_info /dev/x");
  EXPECT_EQ(p.ResizeFilesystem(ctx_, "/dev/x", "xfs").Message(),
            "xfs resize: /dev/x is not mounted (xfs_growfs grows a mounted filesystem by mountpoint)");
  // Once a mount point is known, growth is run on /srv and not on the device.
  mountpoint_ = "/srv";
  EXPECT_FALSE(p.ResizeFilesystem(ctx_, "/dev/x", "xfs"));
  EXPECT_EQ(script_.calls.back(), "/t/xfs_growfs /srv");
}

TEST_F(ProbeTest, F2fsSectionsAndMountedRefusal) {
  std::string sb = F2fsBlock(0xF2F52010, 12, 9, 1, 512 * 10);  // 10 sections of 512 blocks
  reader_ = [&](const std::string&, off_t off, char* buf, size_t len) {
    EXPECT_EQ(off, 1024);
    std::memcpy(buf, sb.data(), std::min(len, sb.size()));
    return std::make_pair(std::min(len, sb.size()), Error());
  };
  SizeProbes p(t_, run_, reader_);
  // A section is 4096 * 512 = 2097152 bytes. This size is one block short of 11 sections and still
  // counts as full; the next one, exactly 11, does not.
  dev_size_ = uint64_t(4096) * 512 * 10 + 4096 * 511;  // room for part of one more section
  EXPECT_TRUE(*p.FilesystemFillsDevice(ctx_, "/dev/x", "f2fs"));
  dev_size_ = uint64_t(4096) * 512 * 11;
  EXPECT_FALSE(*p.FilesystemFillsDevice(ctx_, "/dev/x", "f2fs"));
  mountpoint_ = "/data";
  size_t before = script_.calls.size();
  EXPECT_EQ(p.ResizeFilesystem(ctx_, "/dev/x", "f2fs").Message(),
            "f2fs resize: /dev/x is mounted at /data (resize.f2fs is offline — unmount it first)");
  EXPECT_EQ(script_.calls.size(), before + 1);  // only the mount-point lookup ran
}

TEST_F(ProbeTest, MissingTools) {
  Tools none;
  // With no tools set, even the unsupported vfat gets the missing-blockdev error, so that check
  // comes before the one on the type. Only `r`, with its tools in place, reaches the type error.
  SizeProbes p(none, run_, reader_);
  EXPECT_EQ(p.FilesystemFillsDevice(ctx_, "/dev/x", "ext4").error().Message(),
            "disk: a filesystem-resize tool was not found on PATH (blockdev missing)");
  EXPECT_EQ(p.ResizeFilesystem(ctx_, "/dev/x", "btrfs").Message(),
            "disk: a filesystem-resize tool was not found on PATH (btrfs missing)");
  Tools no_findmnt = t_;
  no_findmnt.findmnt.clear();
  SizeProbes q(no_findmnt, run_, reader_);
  EXPECT_EQ(q.ResizeFilesystem(ctx_, "/dev/x", "xfs").Message(),
            "disk: a filesystem-resize tool was not found on PATH (findmnt missing)");
  EXPECT_EQ(p.FilesystemFillsDevice(ctx_, "/dev/x", "vfat").error().Message(),
            "disk: a filesystem-resize tool was not found on PATH (blockdev missing)");
  SizeProbes r(t_, run_, reader_);
  EXPECT_EQ(r.FilesystemFillsDevice(ctx_, "/dev/x", "vfat").error().Message(), "resize not supported for fstype \"vfat\"");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::disk
