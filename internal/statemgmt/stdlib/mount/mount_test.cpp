/*
 * Drives the module through its public interface, with the table and the mount list in a temporary
 * directory wherever files are used. The fixture supplies shell scripts as mount and umount; they
 * edit the fake mount list and log their calls, so a Check after an Apply sees what the commands
 * did. Other tests cover validation, the decoding of escapes and a host without the tools. A
 * suite-wide guard compares the real /etc/fstab before and after the run.
 */
#include "internal/statemgmt/stdlib/mount/mount.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/statemgmt/testing/decl.h"
#include "pkg/fsutil/fsutil.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::mount {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;

// The machine's own table and mounts of the tested kind must be as they
// were before the suite ran.
class HostUnchanged : public ::testing::Environment {
 public:
  void SetUp() override { fstab_ = Read("/etc/fstab"); }
  void TearDown() override { EXPECT_EQ(Read("/etc/fstab"), fstab_) << "the host's /etc/fstab changed"; }

 private:
  // A failed read yields a text with the error in it. A host without the file therefore passes if
  // the failure stays the same, while a file created during the run is still noticed.
  static std::string Read(const char* p) {
    auto r = fsutil::ReadFile(p);
    return r.ok() ? *r : "<unreadable: " + r.error().Message() + ">";
  }
  std::string fstab_;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const kHostGuard = ::testing::AddGlobalTestEnvironment(new HostUnchanged);

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("mount", std::move(name)).State(std::move(state)).Params(params).Build();
}

TEST(MountParams, Validation) {
  // Default paths and no tools are enough, as Validate only parses the declaration and opens
  // neither table.
  auto m = NewWith({}, {});
  // An empty err means the declaration is accepted; otherwise the message must match in full. The
  // absent case with device "" shows that a param counts as given even when its value is empty.
  struct Case {
    std::string name, state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"/data", "mounted", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}}, ""},
      {" ", "mounted", {}, "mount point (the declaration name) is required"},
      {"data", "mounted", {}, "mount point \"data\" must be an absolute path"},
      {"/my data", "absent", {},
       "mount point \"/my data\" must not contain whitespace (fstab \\040 escaping is not supported in v1.0)"},
      {"/data", "mounted", {{"fstype", "ext4"}}, "state=mounted requires device"},
      {"/data", "present", {{"device", "/dev/x"}}, "state=present requires fstype"},
      {"/data", "present", {{"device", "/dev/x"}, {"fstype", "ext4"}, {"opts", "rw, noatime"}},
       "device, fstype and opts must not contain whitespace"},
      {"/data", "present", {{"device", "--bind"}, {"fstype", "ext4"}}, "device, fstype and opts must not start with '-'"},
      {"/data", "present", {{"device", "/dev/x"}, {"fstype", "ext4"}, {"dump", -1}}, "dump: must be >= 0, got -1"},
      {"/data", "present", {{"device", "/dev/x"}, {"fstype", "ext4"}, {"pass", 1.5}},
       "pass: expected a whole number, got 1.5"},
      {"/data", "present", {{"device", "/dev/x"}, {"fstype", "ext4"}, {"dump", true}},
       "dump: expected an integer, got bool"},
      {"/data", "present", {{"device", "/dev/x"}, {"fstype", "ext4"}, {"dump", "2"}}, ""},
      {"/data", "absent", {{"device", ""}, {"fstype", "x"}, {"mkmnt", false}},
       "state=absent cannot carry fstab params: [device fstype]"},
      {"/data", "unmounted", {{"mkmnt", true}}, ""},
      {"/data", "gone", {}, "invalid state \"gone\""},
      {"/data", "mounted", {{"device", 1}}, "device: expected string, got int"},
      {"/data", "mounted", {{"where", 1}},
       "unknown param \"where\" (allowed: device, fstype, opts, dump, pass, mkmnt, severity)"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.name, c.state, c.params);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.err;
  }
}

TEST(MountTable, Unescape) {
  EXPECT_EQ(UnescapeMount("/mnt/a\\040b"), "/mnt/a b");
  EXPECT_EQ(UnescapeMount("/mnt/back\\134slash"), "/mnt/back\\slash");
  // Octal 400 is 256, too large for a byte, and "\04" is one digit short, so both stay as written.
  EXPECT_EQ(UnescapeMount("/x\\400"), "/x\\400");
  EXPECT_EQ(UnescapeMount("/x\\04"), "/x\\04");
  EXPECT_EQ(UnescapeMount("plain"), "plain");
}

// Stand-ins for mount and umount that keep a mount table of their own.
class MountFakeTest : public ::testing::Test {
 protected:
  MountFakeTest() {
    hp_.fstab = dir_.Join("fstab");
    // An unrelated line that Lookup has to pass over and that stays when the tested mount is
    // removed.
    hp_.proc_mounts = dir_.WriteFile("mounts", "proc /proc proc rw 0 0\n");
    std::string table = ShellQuote(hp_.proc_mounts);
    // The loop ends with the last two arguments in last2 and last1. For -t ext4 -o rw /dev/sdb1
    // /data these are /dev/sdb1 and /data, which become the first two fields of the new line. The
    // script thus depends on Provider::Mount putting the device and the mount point last.
    tools_.AddTool("mount", "for a; do last2=$last1; last1=$a; done\n"
                            "printf '%s %s fake rw 0 0\\n' \"$last2\" \"$last1\" >> " + table + "\n" +
                            "printf '%s\\n' \"$*\" >> " + ShellQuote(dir_.Join("calls")) + "\n");
    // The remaining lines go to a second file that is then moved into place, because redirecting
    // into the file being read would empty it first. The blanks around $1 keep /m from also
    // matching /m2.
    tools_.AddTool("umount", "/bin/grep -v \" $1 \" " + table + " > " + table + ".new; /bin/mv " + table + ".new " +
                                 table + "\nprintf 'umount %s\\n' \"$1\" >> " + ShellQuote(dir_.Join("calls")) + "\n");
    m_ = NewWith(hp_, Tools{tools_.Path("mount"), tools_.Path("umount")});
  }
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }
  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }

  context::Context ctx_ = context::Context::Background();
  TempDir dir_;
  FakeTools tools_;
  // Starts out with the real host paths; the constructor replaces both before it builds m_.
  HostPaths hp_;
  std::unique_ptr<kit::BuiltinModule> m_;
};

TEST_F(MountFakeTest, MountedWritesEntryCreatesDirAndMounts) {
  std::string mp = dir_.Join("mnt/data");
  Declaration d = Decl(mp, "mounted", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}, {"opts", "rw,noatime"}});
  EXPECT_EQ(Check(d).result->diff, "no fstab entry for " + mp + " → add");
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "updated fstab entry and mounted " + mp);
  EXPECT_EQ(dir_.ReadFile("fstab"), "/dev/sdb1 " + mp + " ext4 rw,noatime 0 0\n");
  // The fake mount creates no directory, so this one was made by the module, mkmnt being true by
  // default.
  EXPECT_TRUE(dir_.Exists("mnt/data"));
  EXPECT_EQ(dir_.ReadFile("calls"), "-t ext4 -o rw,noatime /dev/sdb1 " + mp + "\n");
  EXPECT_TRUE(Check(d).result->matches);
  // The entry matches and the fake list now shows the mount, so the second run has nothing to do.
  EXPECT_EQ(Apply(d).result->comment, "already converged");

  // New options while mounted: the table changes, nothing is remounted.
  Declaration reopt = Decl(mp, "mounted", {{"device", "/dev/sdb1"}, {"fstype", "ext4"}, {"opts", "ro"}});
  EXPECT_EQ(Check(reopt).result->diff, "fstab entry differs: \"/dev/sdb1 " + mp + " ext4 rw,noatime 0 0\" → \"/dev/sdb1 " +
                                           mp + " ext4 ro 0 0\"");
  // The message speaks of the entry alone, since the mount point is still listed and the mount
  // step is skipped.
  EXPECT_EQ(Apply(reopt).result->diff, "updated fstab entry for " + mp);
  EXPECT_TRUE(Check(reopt).result->matches);
}

TEST_F(MountFakeTest, UnmountedAndAbsent) {
  std::string mp = dir_.MakeDir("m");
  // The first line already satisfies the declaration below, so applying "mounted" only mounts. The
  // second, for the same mount point, is there to show that absent removes every line of it.
  dir_.WriteFile("fstab", "# keep\n/dev/x " + mp + " xfs defaults 0 0\n/dev/y " + mp + " xfs defaults 0 0\n");
  ASSERT_FALSE(Apply(Decl(mp, "mounted", {{"device", "/dev/x"}, {"fstype", "xfs"}})).error);
  EXPECT_EQ(Check(Decl(mp, "unmounted")).result->diff, mp + " is mounted; want unmounted");
  EXPECT_EQ(Check(Decl(mp, "absent")).result->diff, mp + " present (mounted + in fstab); want absent");
  auto a = Apply(Decl(mp, "absent"));
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "unmounted " + mp + " and removed its fstab entry");
  EXPECT_EQ(dir_.ReadFile("fstab"), "# keep\n");
  EXPECT_TRUE(Check(Decl(mp, "absent")).result->matches);
  // The directory is left alone; only the mount and the table lines go.
  EXPECT_TRUE(dir_.Exists("m"));
}

TEST_F(MountFakeTest, PresentOnlyTouchesTheTable) {
  std::string mp = dir_.Join("later");
  Declaration d = Decl(mp, "present", {{"device", "UUID=abc"}, {"fstype", "xfs"}, {"opts", "noauto"}});
  auto a = Apply(d);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->diff, "added fstab entry for " + mp);
  // Both fakes write to this log, so its absence shows that neither ran. The directory is not
  // created either, as mkmnt matters only on the way to a mount.
  EXPECT_FALSE(dir_.Exists("calls"));
  EXPECT_FALSE(dir_.Exists("later"));
}

// Without tools, Check still answers because it only reads files, and Apply fails at the step that
// needs a command.
TEST(MountNoTools, CheckWorksChangesFail) {
  TempDir dir;
  HostPaths hp{dir.Join("fstab"), dir.WriteFile("mounts", "")};
  auto m = NewWith(hp, Tools{});
  context::Context ctx = context::Context::Background();
  std::string mp = dir.Join("m");
  Declaration d = Decl(mp, "mounted", {{"device", "/dev/x"}, {"fstype", "ext4"}});
  auto a = m->Apply(ctx, &d);
  ASSERT_TRUE(a.error);
  // The first part, with the path, is added by apply; the second "mount:" belongs to the shared
  // error text.
  EXPECT_EQ(a.error.Message(), "mount " + mp + ": mount: the `mount`/`umount` binaries were not found on PATH");
  EXPECT_FALSE(a.result->success);
  // A failed step returns an error in place of an outcome, so the diff stays empty even though the
  // entry was written.
  EXPECT_TRUE(a.result->diff.empty());
  // The table was written before the failure.
  auto c = m->Check(ctx, &d);
  // The entry now matches, so Check moves on to the live mount and reports that alone.
  EXPECT_EQ(c.result->diff, mp + " not mounted → mount /dev/x");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::mount
