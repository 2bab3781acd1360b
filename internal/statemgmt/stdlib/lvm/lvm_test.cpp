/*
 * Checks parameter validation, size parsing and the Check/Apply cycle of the module without
 * touching real storage. The fixture hands NewWith a table of tool paths, a command runner backed
 * by an in-memory model, and a canonicalizer that knows one alias. Apply changes the model through
 * the same command lines that would reach the real tools, so a following Check sees the new state,
 * and tests also compare the recorded calls word for word. Tests seed or alter the model directly
 * to create drift, and the fixture builds a fresh model for each of its tests.
 */
#include "internal/statemgmt/stdlib/lvm/lvm.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/statemgmt/testing/decl.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::lvm {
namespace {

// The resource name is always "obj"; the device, group or volume comes from the params, which is
// why the expected diffs name "/dev/sdb" or "data/home" and not "obj".
Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("lvm", "obj").State(std::move(state)).Params(params).Build();
}

// A bare number counts MiB, so "1024" is 1024 * 2^20 = 2^30 bytes, and the unit letter may be in
// either case. Two different overflows are covered: 99999P has digits that fit but a product near
// 1.1e20, above the 64-bit limit of about 1.8e19, while the twenty nines are already too large
// before a unit applies.
TEST(LvmSize, Bytes) {
  EXPECT_EQ(*SizeToBytes("1024"), uint64_t(1) << 30);
  EXPECT_EQ(*SizeToBytes("10g"), uint64_t(10) << 30);
  EXPECT_EQ(*SizeToBytes("1T"), uint64_t(1) << 40);
  EXPECT_EQ(SizeToBytes("").error().Message(), "empty size");
  EXPECT_EQ(SizeToBytes("10GB").error().Message(), "invalid size \"10GB\": invalid syntax");
  EXPECT_EQ(SizeToBytes("99999P").error().Message(), "invalid size \"99999P\": value out of range");
  EXPECT_EQ(SizeToBytes("99999999999999999999").error().Message(),
            "invalid size \"99999999999999999999\": value out of range");
}

// Validation runs with an empty tool table, so it must not depend on the LVM tools being
// installed. Several cases pin which message wins when more than one rule is broken: lv with both
// pv and vg reports the lv/pv conflict. Element numbers in the pvs messages start at 0, so a blank
// second device is "element 1". The absent cases with "/etc/x" and size "junk" expect success,
// because those values are checked only under present.
TEST(LvmParams, Validation) {
  auto m = NewWith({});
  struct Case {
    std::string state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"present", {{"pv", " /dev/sdb "}}, ""},
      {"present", {{"lv", "home"}, {"pv", "/dev/sdb"}, {"vg", "data"}}, "lv and pv are mutually exclusive"},
      {"present", {{"lv", "home"}}, "lv requires vg (the parent volume group)"},
      {"present", {{"vg", "data"}, {"pv", "/dev/x"}}, "vg and pv are mutually exclusive"},
      {"present", {}, "exactly one of pv / vg / lv must be set"},
      {"present", {{"pv", "/dev/sdb"}, {"size", "1G"}},
       "pv takes no auxiliary params (pvs/size/extents/resize_fs are for vg/lv)"},
      {"present", {{"vg", "data"}, {"extents", "1%VG"}}, "size / extents / resize_fs are only valid with lv"},
      {"present", {{"vg", "data"}, {"pvs", value::List{"/dev/a", "  "}}}, "pvs: element 1: empty"},
      {"present", {{"lv", "x"}, {"vg", "data"}, {"pvs", value::List{"/dev/a"}}},
       "pvs is only valid with vg (a VG op), not lv"},
      {"present", {{"pv", 3}}, "pv: expected string, got int"},
      {"present", {{"pv", "/srv/img"}}, "pv: \"/srv/img\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"pv", "/dev/../etc/x"}}, "pv: \"/dev/../etc/x\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"pv", ""}}, "pv: empty device path"},
      {"present", {{"vg", "-data"}, {"pvs", value::List{"/dev/a"}}}, "vg: invalid name \"-data\""},
      {"present", {{"vg", ".."}, {"pvs", value::List{"/dev/a"}}}, "vg: invalid name \"..\""},
      {"present", {{"vg", "data"}}, "vg: present requires pvs (at least one device)"},
      {"absent", {{"vg", "data"}, {"pvs", value::List{"/etc/x"}}}, ""},
      {"present", {{"vg", "data"}, {"pvs", value::List{"/etc/x"}}},
       "pvs: \"/etc/x\" is not a /dev/ path or contains invalid characters"},
      {"present", {{"lv", "a b"}, {"vg", "data"}, {"size", "1G"}}, "lv: invalid name \"a b\""},
      {"present", {{"lv", "a"}, {"vg", ""}, {"size", "1G"}}, "vg: empty parent name"},
      {"present", {{"lv", "a"}, {"vg", "."}, {"size", "1G"}}, "vg: invalid parent name \".\""},
      {"present", {{"lv", "a"}, {"vg", "d"}}, "lv present requires exactly one of size / extents"},
      {"present", {{"lv", "a"}, {"vg", "d"}, {"size", "1G"}, {"extents", "1%VG"}},
       "lv: size and extents are mutually exclusive"},
      {"present", {{"lv", "a"}, {"vg", "d"}, {"size", "10GB"}},
       "size: \"10GB\" is not a valid LVM size (e.g. 10G, 500M, 1T, 1024)"},
      {"present", {{"lv", "a"}, {"vg", "d"}, {"size", "99999999P"}},
       "size: invalid size \"99999999P\": value out of range"},
      {"present", {{"lv", "a"}, {"vg", "d"}, {"extents", "50%free"}},
       "extents: \"50%free\" is not a valid LVM extent spec (e.g. 50%FREE, 100%VG)"},
      {"present", {{"lv", "a"}, {"vg", "d"}, {"extents", "50%FREE"}}, ""},
      {"absent", {{"lv", "a"}, {"vg", "d"}, {"size", "junk"}}, ""},
      {"present", {{"lv", "a"}, {"vg", "d"}, {"size", "1G"}, {"resize_fs", "yes"}}, "resize_fs: expected bool, got string"},
      {"gone", {{"pv", "/dev/a"}}, "invalid state \"gone\""},
      {"present", {{"thin", true}},
       "unknown param \"thin\" (allowed: pv, vg, pvs, lv, size, extents, resize_fs, severity)"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    Error err = m->Validate(&d);
    // An empty expected string means the declaration must pass. Streaming c.err identifies the
    // failing row, since all rows share this one assertion.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.err;
  }
}

// A small model of the LVM tools: physical volumes, groups with members,
// volumes with sizes. Every call is recorded.
class FakeLvm {
 public:
  std::set<std::string> pvs;
  std::map<std::string, std::vector<std::string>> vgs;
  // Keys join group and volume with a slash, the same form the query, extend and remove commands
  // take as their last argument, so lookups need no parsing.
  std::map<std::string, uint64_t> lvs;  // "vg/lv" -> bytes
  std::vector<std::string> calls;
  // Holds a bare tool name such as "lvs"; while it is empty no tool is broken. It separates "the
  // query could not run" from "the object does not exist", which the module must treat differently
  // under absent.
  std::string broken;  // a query tool that fails for another reason

  // The returned callable captures this, so the model must outlive the module that holds the
  // runner. It works by argument position, so a change to the order of arguments the module emits
  // must be mirrored here.
  kit::CommandRunner Runner() {
    return [this](const context::Context&, const std::string& program,
                  const std::vector<std::string>& a) -> Result<std::string> {
      std::string tool = program.substr(program.rfind('/') + 1);
      std::string line = program;
      for (const auto& x : a) line += " " + x;
      // Only the directory is dropped from the record: "/sbin/pvremove /dev/sdc" is stored as
      // "pvremove /dev/sdc". The call is stored before any failure is decided, so failed commands
      // appear too.
      calls.push_back(tool + line.substr(program.size()));
      auto fail = [&](int code, const std::string& out) { return textfmt::Errorf("%s: exit %d: %s", line, code, out); };
      // Exit 3 with a permission message, unlike the exit 5 and "not found" texts below, which
      // report an object that is really missing.
      if (tool == broken) return fail(3, "  /dev/mapper/control: open failed: Permission denied");
      const std::string& last = a.back();
      if (tool == "pvs") return pvs.count(last) ? Result<std::string>("  " + last + "\n") : fail(5, "Failed to find physical volume \"" + last + "\".");
      if (tool == "vgs") {
        if (!vgs.count(last)) return fail(5, "Volume group \"" + last + "\" not found");
        // The third argument is the queried column. Asking for vg_name tests existence; any other
        // column is answered with the member devices, one per indented line as the real tool
        // prints them.
        if (a[2] == "vg_name") return "  " + last + "\n";
        std::string out;
        for (const auto& p : vgs[last]) out += "  " + p + "\n";
        return out;
      }
      if (tool == "lvs") {
        if (!lvs.count(last)) return fail(5, "Failed to find logical volume \"" + last + "\"");
        // The size is reported as a plain byte count without a unit, so the module can compare it
        // exactly with the declared size.
        if (a.back() == last && a[a.size() - 2] == "lv_size") return "  " + std::to_string(lvs[last]) + "\n";
        return "  x\n";
      }
      if (tool == "pvcreate") pvs.insert(last);
      if (tool == "vgcreate") vgs[a[0]] = std::vector<std::string>(a.begin() + 1, a.end());
      if (tool == "vgextend") vgs[a[0]].insert(vgs[a[0]].end(), a.begin() + 1, a.end());
      if (tool == "vgreduce") {
        for (size_t i = 1; i < a.size(); ++i) std::erase(vgs[a[0]], a[i]);
      }
      // For "-y -n home -L 10G data" a[2] is the volume and the last argument the group, giving
      // the key "data/home". The size is fixed at 1 GiB whatever was requested, so tests that
      // depend on a size set it themselves.
      if (tool == "lvcreate") lvs[last + "/" + a[2]] = uint64_t(1) << 30;
      // Expects "-L <size>" first, so a[1] must be a size that SizeToBytes accepts: "20G" stores
      // 21474836480.
      if (tool == "lvextend") lvs[last] = *SizeToBytes(a[1]);
      if (tool == "lvremove") lvs.erase(last);
      return std::string();
    };
  }
};

class LvmTest : public ::testing::Test {
 protected:
  LvmTest() {
    Bins bins;
    for (const char* t : {"pvcreate", "pvremove", "pvs", "vgcreate", "vgremove", "vgextend", "vgreduce", "vgs",
                          "lvcreate", "lvremove", "lvextend", "lvs"}) {
      bins[t] = std::string("/sbin/") + t;
    }
    // One by-id link resolves to /dev/sdb and other paths come back unchanged, so alias handling
    // is tested without real device links.
    m_ = NewWith(bins, lvm_.Runner(), [](const std::string& p) { return p == "/dev/disk/by-id/b" ? "/dev/sdb" : p; });
  }
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }
  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }
  // Declared before m_ so that it is destroyed after it; the runner inside the module points at
  // this object.
  FakeLvm lvm_;
  context::Context ctx_ = context::Context::Background();
  std::unique_ptr<kit::BuiltinModule> m_;
};

// Creates the layers in the order LVM needs them: physical volume, group, then logical volume. The
// group is declared through an alias, and vgcreate receives it exactly as written; canonical names
// matter only when Check compares members.
TEST_F(LvmTest, BuildsAStack) {
  Declaration pv = Decl("present", {{"pv", "/dev/sdb"}});
  EXPECT_EQ(Check(pv).result->diff, "PV /dev/sdb not present → create");
  auto a = Apply(pv);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "created PV /dev/sdb");
  EXPECT_TRUE(Check(pv).result->matches);
  Declaration vg = Decl("present", {{"vg", "data"}, {"pvs", value::List{"/dev/disk/by-id/b"}}});
  ASSERT_FALSE(Apply(vg).error);
  EXPECT_EQ(lvm_.calls.back(), "vgcreate data /dev/disk/by-id/b");
  lvm_.vgs["data"] = {"/dev/sdb"};  // the tools list the canonical name
  EXPECT_TRUE(Check(vg).result->matches);
  Declaration lv = Decl("present", {{"vg", "data"}, {"lv", "home"}, {"size", "10G"}});
  ASSERT_FALSE(Apply(lv).error);
  EXPECT_EQ(lvm_.calls.back(), "lvcreate -y -n home -L 10G data");
}

// A declared size is a minimum. One byte above 20 GiB still matches, whereas 10 GiB is drift and
// leads to lvextend, with --resizefs added because resize_fs is true.
TEST_F(LvmTest, GrowsButNeverShrinks) {
  lvm_.lvs["data/home"] = (uint64_t(20) << 30) + 1;
  Declaration lv = Decl("present", {{"vg", "data"}, {"lv", "home"}, {"size", "20G"}, {"resize_fs", true}});
  EXPECT_TRUE(Check(lv).result->matches);
  lvm_.lvs["data/home"] = uint64_t(10) << 30;
  EXPECT_EQ(Check(lv).result->diff, "LV data/home: 10737418240 → at least 21474836480 bytes (grow to 20G)");
  auto a = Apply(lv);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->comment, "resized");
  EXPECT_EQ(lvm_.calls.back(), "lvextend -L 20G --resizefs data/home");
  EXPECT_TRUE(Check(lv).result->matches);
  // A volume declared by extents never drifts.
  EXPECT_TRUE(Check(Decl("present", {{"vg", "data"}, {"lv", "home"}, {"extents", "100%FREE"}})).result->matches);
}

// The declared set is compared with the actual one: sdb1 stays, sdd1 is added once although listed
// twice, and sdc1 goes. Extending comes before reducing, so the new device is in the group before
// the old one leaves.
TEST_F(LvmTest, ReconcilesGroupMembers) {
  lvm_.vgs["data"] = {"/dev/sdb1", "/dev/sdc1"};
  Declaration vg = Decl("present", {{"vg", "data"}, {"pvs", value::List{"/dev/sdb1", "/dev/sdd1", "/dev/sdd1"}}});
  EXPECT_EQ(Check(vg).result->diff, "VG data PV set: add [/dev/sdd1], remove [/dev/sdc1]");
  auto a = Apply(vg);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->comment, "reconciled");
  // Guards the index below: with fewer than two calls the unsigned subtraction would wrap around.
  ASSERT_GE(lvm_.calls.size(), 2u);
  EXPECT_EQ(lvm_.calls[lvm_.calls.size() - 2], "vgextend data /dev/sdd1");
  EXPECT_EQ(lvm_.calls.back(), "vgreduce data /dev/sdc1");
  EXPECT_TRUE(Check(vg).result->matches);
}

// Under absent, a failed query must surface as an error from both Check and Apply; reading it as
// "already gone" would report success for a volume that may still exist.
TEST_F(LvmTest, AbsentRemovesAndRefusesOnBrokenQueries) {
  lvm_.pvs.insert("/dev/sdc");
  Declaration gone = Decl("absent", {{"pv", "/dev/sdc"}});
  EXPECT_EQ(Check(gone).result->diff, "PV /dev/sdc present; want absent");
  auto a = Apply(gone);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->diff, "removed PV /dev/sdc");
  EXPECT_EQ(lvm_.calls.back(), "pvremove /dev/sdc");

  lvm_.broken = "lvs";
  Declaration lv = Decl("absent", {{"vg", "data"}, {"lv", "old"}});
  auto c = Check(lv);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error.Message(),
            "query LV data/old: /sbin/lvs --noheadings -o lv_name data/old: exit 3:   /dev/mapper/control: open failed: "
            "Permission denied");
  auto r = Apply(lv);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.result->success);
  // Under present the broken query counts as missing, and creating reports.
  Declaration want = Decl("present", {{"vg", "data"}, {"lv", "new"}, {"extents", "10%VG"}});
  // Only lvs is broken, so lvcreate still succeeds. Had the volume existed, the create command
  // itself would be the one to fail.
  ASSERT_FALSE(Apply(want).error);
  EXPECT_EQ(lvm_.calls.back(), "lvcreate -y -n new -l 10%VG data");
}

// With no tool paths the first query fails and names the tool it needed. Severity needs no tools,
// and a null declaration is accepted and falls back to Medium.
TEST(LvmMissingTools, QueriesFail) {
  auto m = NewWith({});
  Declaration d = Decl("present", {{"pv", "/dev/sdb"}});
  auto c = m->Check(context::Context::Background(), &d);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error.Message(), "lvm: an LVM tool was not found on PATH (pvs missing)");
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), DriftSeverity::Medium);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::lvm
