/*
 * Drives the disk module against scripted tools, so no real device is touched. A table test checks
 * parameter validation alone. The fixture tests call Check and Apply, then compare the reported
 * diff, the exact error text and the log of command lines. That log shows which tool ran last, or
 * that no formatting or wiping tool ran at all. The scripted blkid stands for the state of the
 * device, and a test changes its answer between calls to move from blank to formatted.
 */
#include "internal/statemgmt/stdlib/disk/disk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/statemgmt/stdlib/disk/fake_runner_test.h"
#include "internal/statemgmt/testing/decl.h"

namespace zeltra::statemgmt::stdlib::disk {
namespace {

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("disk", "data").State(std::move(state)).Params(params).Build();
}

// Validation needs no tools: the module is built from an empty Tools and still gives a verdict on
// each case. Messages are compared whole, so a change of wording in the module must be matched
// here.
TEST(DiskParams, Validation) {
  auto m = NewWith(Tools{});
  const std::string catalog = "btrfs, exfat, ext2, ext3, ext4, f2fs, swap, vfat, xfs";
  value::List opts{"-L", "data"};
  struct Case {
    std::string state;
    value::Map params;
    // Empty means the declaration must pass. The first case uses this to show that a trailing
    // space in the device and an upper-case fstype are accepted.
    std::string err;
  } cases[] = {
      {"present", {{"device", "/dev/sdb1 "}, {"fstype", "EXT4"}, {"mkfs_options", opts}}, ""},
      {"present", {}, "device: empty"},
      {"present", {{"device", "/srv/disk.img"}, {"fstype", "ext4"}},
       "device: \"/srv/disk.img\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"device", "/dev/../etc/passwd"}, {"fstype", "ext4"}},
       "device: \"/dev/../etc/passwd\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"device", "/dev/./sda"}, {"fstype", "ext4"}},
       "device: \"/dev/./sda\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"device", "/dev/sda"}}, "fstype: required for state=present (catalog: " + catalog + ")"},
      {"present", {{"device", "/dev/sda"}, {"fstype", "ntfs"}},
       "fstype: \"ntfs\" is not in the v1.0 catalog (allowed: " + catalog + ")"},
      {"absent", {{"device", "/dev/sda"}, {"mkfs_options", opts}}, "mkfs_options is only valid with state=present"},
      {"absent", {{"device", "/dev/sda"}, {"resize_fs", true}}, "resize_fs is only valid with state=present"},
      {"present", {{"device", "/dev/sda"}, {"fstype", "vfat"}, {"resize_fs", true}},
       "resize_fs is supported for ext2/3/4, xfs, btrfs, f2fs (got fstype \"vfat\")"},
      {"present", {{"device", "/dev/sda"}, {"fstype", "ext4"}, {"mkfs_options", value::List{"-L", "my data"}}},
       "mkfs_options[1]: \"my data\" contains an unsafe character (whitespace / control / shell metacharacter not "
       "allowed; use mkfs flags + values only)"},
      {"present", {{"device", "/dev/sda"}, {"fstype", "ext4"}, {"mkfs_options", value::List{"-L", ""}}},
       "mkfs_options: element 1: empty"},
      {"present", {{"device", "/dev/sda"}, {"fstype", "ext4"}, {"mkfs_options", "-L"}},
       "mkfs_options: expected a list of strings, got string"},
      {"present", {{"device", "/dev/sda"}, {"force", "true"}}, "force: expected bool, got string"},
      {"formatted", {{"device", "/dev/sda"}}, "invalid state \"formatted\""},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.err;
  }
}

// Member order matters. The runner given to m_ holds a pointer to script_, so script_ is declared
// first and outlives the module. NewWith takes Tools by value, so changing t_ after construction
// doesn't reach m_, whereas script_.tools is looked up on every call and can be replaced in the
// middle of a test.
class DiskTest : public ::testing::Test {
 protected:
  DiskTest() {
    t_.blkid = "/t/blkid";
    t_.wipefs = "/t/wipefs";
    t_.mkfs["ext4"] = "/t/mkfs.ext4";
    t_.mkfs["xfs"] = "/t/mkfs.xfs";
    // An empty path marks a program that was not found; the missing-program test relies on this
    // entry.
    t_.mkfs["vfat"] = "";
    script_.tools["/t/blkid"] = [this](auto&) {
      // Read at call time, so assigning current_ changes the next probe. Exit 2 with no output is
      // blkid's way of saying it found nothing.
      return current_.empty() ? Script::Answer{"", 2} : Script::Answer{current_ + "\n"};
    };
    m_ = NewWith(t_, script_.Runner());
  }
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }
  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }

  Tools t_;
  Script script_;
  // Signature the scripted blkid reports; empty stands for a blank device.
  std::string current_;
  context::Context ctx_ = context::Context::Background();
  std::unique_ptr<kit::BuiltinModule> m_;
};

TEST_F(DiskTest, BlankDeviceIsFormattedWithoutForce) {
  Declaration d = Decl("present", {{"device", "/dev/sdb"}, {"fstype", "ext4"}, {"mkfs_options", value::List{"-L", "d"}}});
  EXPECT_EQ(Check(d).result->diff, "/dev/sdb: <none> → ext4");
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "/dev/sdb: <none> → ext4");
  // Options come before the device, in the order they were declared.
  EXPECT_EQ(script_.calls.back(), "/t/mkfs.ext4 -L d /dev/sdb");
  // The scripted mkfs changes nothing, so the test itself has to record that the device now holds
  // ext4.
  current_ = "ext4";
  EXPECT_TRUE(Check(d).result->matches);
  EXPECT_EQ(Apply(d).result->comment, "already converged");
  Declaration gone = Decl("absent", {{"device", "/dev/sdc"}});
  current_ = "";
  EXPECT_TRUE(Check(gone).result->matches);
}

TEST_F(DiskTest, DataLossGate) {
  current_ = "ext4";
  Declaration d = Decl("present", {{"device", "/dev/sdb"}, {"fstype", "xfs"}});
  EXPECT_EQ(Check(d).result->diff, "/dev/sdb: ext4 → xfs");
  // Counted after Check, whose own probe is already in the log, so the difference covers the
  // refused Apply alone.
  size_t before = script_.calls.size();
  auto a = Apply(d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(),
            "/dev/sdb has filesystem \"ext4\"; want \"xfs\" — re-formatting would destroy data; set `force: true` to "
            "proceed");
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(script_.calls.size(), before + 1);  // only the probe
  ASSERT_FALSE(Apply(Decl("present", {{"device", "/dev/sdb"}, {"fstype", "xfs"}, {"force", true}})).error);
  EXPECT_EQ(script_.calls.back(), "/t/mkfs.xfs /dev/sdb");

  // A signature outside the fstype catalog is still data: the gate protects whatever blkid names,
  // not just file systems the module can create.
  current_ = "LVM2_member";
  auto w = Apply(Decl("absent", {{"device", "/dev/sdb"}}));
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error.Message(),
            "/dev/sdb has filesystem \"LVM2_member\"; wiping would destroy data; set `force: true` to proceed");
  auto wiped = Apply(Decl("absent", {{"device", "/dev/sdb"}, {"force", true}}));
  ASSERT_FALSE(wiped.error);
  EXPECT_EQ(wiped.result->diff, "/dev/sdb: LVM2_member → <none>");
  EXPECT_EQ(script_.calls.back(), "/t/wipefs -a /dev/sdb");
}

// The device is probed itself, never through blkid's cache: a cache entry
// written before the device was formatted must not make it look blank, or
// it would be formatted again without `force`.
TEST_F(DiskTest, ProbesTheDeviceNotBlkidsCache) {
  // Tells a direct probe from a cached lookup by the -p flag.
  auto probed = [](const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "-p") != args.end();
  };
  // The cache still says blank; the device holds ext4.
  script_.tools["/t/blkid"] = [&](const std::vector<std::string>& args) {
    // If the module dropped -p it would get the blank answer, and the ext4 diff and both refusals
    // below would fail.
    return probed(args) ? Script::Answer{"ext4\n"} : Script::Answer{"", 2};
  };
  Declaration fmt = Decl("present", {{"device", "/dev/sdb"}, {"fstype", "xfs"}});
  EXPECT_EQ(Check(fmt).result->diff, "/dev/sdb: ext4 → xfs");
  EXPECT_EQ(script_.calls.back(), "/t/blkid -p -o value -s TYPE /dev/sdb");
  struct Case {
    Declaration decl;
    std::string error;
  } cases[] = {
      {fmt,
       "/dev/sdb has filesystem \"ext4\"; want \"xfs\" — re-formatting would destroy data; set `force: true` to "
       "proceed"},
      {Decl("absent", {{"device", "/dev/sdb"}}),
       "/dev/sdb has filesystem \"ext4\"; wiping would destroy data; set `force: true` to proceed"},
  };
  for (const auto& c : cases) {
    auto a = Apply(c.decl);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error.Message(), c.error);
  }
  // Two signatures at once cannot be told apart: an error, not blank.
  script_.tools["/t/blkid"] = [&](const std::vector<std::string>& args) {
    // Exit 8 is how blkid reports an ambivalent probe. It must stop Apply even though the
    // declaration asks for a format and the device has no single known type.
    return probed(args) ? Script::Answer{"ambivalent result (probably more filesystems on the device)", 8}
                        : Script::Answer{"", 2};
  };
  auto a = Apply(Decl("present", {{"device", "/dev/sdb"}, {"fstype", "ext4"}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(
      a.error.Message(),
      "/t/blkid -p -o value -s TYPE /dev/sdb: exit 8: ambivalent result (probably more filesystems on the device)");
  // Covers the whole log, including the two refusals above. rfind with position 0 is a starts-with
  // test, so a tool path counts only as the program, not as an argument.
  for (const std::string& call : script_.calls) {
    EXPECT_EQ(call.rfind("/t/mkfs", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("/t/wipefs", 0), std::string::npos) << call;
  }
}

TEST_F(DiskTest, ToolFailuresAndMissingPrograms) {
  // Exit 4, unlike exit 2, is a failed probe. Check has to return it, since treating it as blank
  // would report the absent state as reached.
  script_.tools["/t/blkid"] = [](auto&) { return Script::Answer{"permission denied", 4}; };
  auto c = Check(Decl("absent", {{"device", "/dev/sdb"}}));
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error.Message(), "/t/blkid -p -o value -s TYPE /dev/sdb: exit 4: permission denied");
  script_.tools["/t/blkid"] = [](auto&) { return Script::Answer{"", 2}; };
  // The device must probe as blank here, otherwise the data-loss gate would answer before the
  // empty mkfs path is noticed.
  auto a = Apply(Decl("present", {{"device", "/dev/sdb"}, {"fstype", "vfat"}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "mkfs.vfat /dev/sdb: disk: an mkfs binary was not found on PATH (mkfs.vfat missing)");
  auto none = NewWith(Tools{});
  Declaration d = Decl("absent", {{"device", "/dev/sdb"}});
  EXPECT_EQ(none->Check(ctx_, &d).error.Message(), "disk: the blkid binary was not found on PATH");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::disk
