/*
 * These tests run the swap module against temporary copies of the file-system table and the
 * active-swap list, with small shell scripts in place of the real tools. The fake swapon and
 * swapoff edit the same list that the module reads, so a Check after an Apply sees what that Apply
 * did. Each script except blkid also logs its arguments, which lets a test assert the order of
 * commands or that none ran. Size parsing, validation and table editing are tested without the
 * fixture. A global environment compares the host's own files before and after the run.
 */
#include "internal/statemgmt/stdlib/swap/swap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/statemgmt/testing/decl.h"
#include "pkg/fsutil/fsutil.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::swap {
namespace {

using testsupport::FakeTools;
using testsupport::ShellQuote;
using testsupport::TempDir;

// The machine's own table and swap areas must be exactly as they were
// before the suite ran.
class HostUnchanged : public ::testing::Environment {
 public:
  void SetUp() override {
    fstab_ = Read("/etc/fstab");
    swaps_ = Read("/proc/swaps");
  }
  void TearDown() override {
    EXPECT_EQ(Read("/etc/fstab"), fstab_) << "the host's /etc/fstab changed";
    EXPECT_EQ(Read("/proc/swaps"), swaps_) << "the host's active swap areas changed";
  }

 private:
  // A read failure becomes text instead of an error, so a file that can't be read before and after
  // still compares equal, while one that appears or disappears during the run counts as a change.
  static std::string Read(const char* p) {
    auto r = fsutil::ReadFile(p);
    return r.ok() ? *r : "<unreadable: " + r.error().Message() + ">";
  }
  std::string fstab_, swaps_;
};
// Registration happens during static initialisation, so the guard is in place before any test
// starts. GoogleTest owns the object and deletes it, so it must not be freed here.
const auto* const kHostGuard = ::testing::AddGlobalTestEnvironment(new HostUnchanged);

// The unqualified testing namespace holds the declaration builder; GoogleTest's own names are
// written with a leading :: to keep the two apart.
Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("swap", std::move(name)).State(std::move(state)).Params(params).Build();
}

// An empty err marks a case that must succeed. Units are powers of 1024, so "2G" is 2 * 1024^3 =
// 2147483648, and blanks around the number and the unit are ignored. In the "too large" case the
// number itself fits an int64_t; only multiplying it by 2^30 overflows. A bare integer is refused
// by type, since it can't carry a unit.
TEST(SwapSize, Parse) {
  struct Case {
    value::Value v;
    int64_t bytes;
    std::string err;
  } cases[] = {
      {"2G", 2147483648LL, ""},
      {"512m", 512LL << 20, ""},
      {"1024k", 1LL << 20, ""},
      {" 2 G ", 2147483648LL, ""},
      {"2GB", 0, "missing or unknown unit in \"2GB\" (use K, M or G)"},
      {"2", 0, "missing or unknown unit in \"2\" (use K, M or G)"},
      {"1.5G", 0, "not a number: \"1.5\""},
      {"0K", 0, "must be > 0, got \"0K\""},
      {"-1G", 0, "must be > 0, got \"-1G\""},
      {"   ", 0, "empty"},
      {"9999999999999G", 0, "too large: \"9999999999999G\""},
      {2048, 0, "expected a size string with a unit (e.g. \"2G\", \"512M\"), got int"},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.v);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// The module gets the default host paths, which is acceptable only because nothing but Validate is
// called; an Apply added here would work on the host's real table. The state=off case passes a
// priority of the wrong type and still expects the "cannot carry" message, so the state's rules
// are applied before the value is parsed.
TEST(SwapParams, Validation) {
  auto m = NewWith({}, {});
  struct Case {
    std::string name, state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"/swapfile", "on", {{"size", "2G"}, {"priority", 10}}, ""},
      {"", "on", {}, "swap source (the declaration name) is required"},
      {"UUID=x", "on", {},
       "swap source \"UUID=x\" must be an absolute path (a swapfile or a device; UUID=/LABEL= sources are not "
       "supported in v1.0)"},
      {"/swap file", "on", {}, "swap source \"/swap file\" must not contain whitespace"},
      {"/s", "on", {{"priority", -2}}, "priority: must be between -1 and 32767, got -2"},
      {"/s", "present", {{"priority", 32768}}, "priority: must be between -1 and 32767, got 32768"},
      {"/s", "present", {{"size", "1G"}}, "size is only valid with state=on (it governs swapfile creation)"},
      {"/s", "absent", {{"size", "1G"}, {"priority", -1}}, "state=absent cannot carry these params: [size priority]"},
      {"/s", "off", {{"priority", "3"}}, "state=off cannot carry these params: [priority]"},
      {"/s", "on", {{"priority", 1.5}}, "priority: expected a whole number, got 1.5"},
      {"/s", "on", {{"size", 1}}, "size: expected a size string with a unit (e.g. \"2G\", \"512M\"), got int"},
      {"/s", "swapped", {}, "invalid state \"swapped\""},
      {"/s", "on", {{"label", "x"}}, "unknown param \"label\" (allowed: size, priority, severity)"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.name, c.state, c.params);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.err;
  }
}

// A priority of -1 writes no pri= option, while 0 is a real priority and is written. The sample
// text has two entries for /s: find returns the first, upsert rewrites the first and leaves the
// second, and remove drops both. The type field must be exactly "swap", so the SWAP line is never
// matched. An entry without the two trailing numbers still counts.
TEST(SwapFstab, Lines) {
  EXPECT_EQ(DesiredFstabLine("/s", -1), "/s none swap defaults 0 0");
  EXPECT_EQ(DesiredFstabLine("/s", 0), "/s none swap defaults,pri=0 0 0");
  const std::string text = "# c\n/s swap swap defaults\n/t none SWAP defaults 0 0\n/s none swap pri=1 0 0\n";
  EXPECT_EQ(FindSwapEntry(text, "/s"), std::optional<std::string>("defaults"));
  EXPECT_FALSE(FindSwapEntry(text, "/t"));
  EXPECT_EQ(UpsertSwapEntry(text, "/s", 5),
            "# c\n/s none swap defaults,pri=5 0 0\n/t none SWAP defaults 0 0\n/s none swap pri=1 0 0\n");
  EXPECT_EQ(RemoveSwapEntry(text, "/s"), "# c\n/t none SWAP defaults 0 0\n");
  EXPECT_EQ(RemoveSwapEntry("/s none swap defaults 0 0", "/s"), "");
}

// The signature fills the last 10 bytes of the first 4096-byte page: 4086 + 10 = 4096. A size
// below 4086 makes replace throw std::out_of_range.
std::string SwapImage(size_t size = 8192) {
  std::string img(size, '\0');
  img.replace(4086, 10, "SWAPSPACE2");
  return img;
}

// Stand-ins for the swap tools that keep a swap table of their own.
class SwapFakeTest : public ::testing::Test {
 protected:
  SwapFakeTest() {
    // The narrow 0600 mode is deliberate: a later test checks that rewriting the table keeps it.
    hp_.fstab = dir_.WriteFile("fstab", "# root\n/dev/sda1 / ext4 defaults 0 1\n", 0600);
    hp_.proc_swaps = dir_.WriteFile("swaps", "Filename Type Size Used Priority\n");
    std::string table = ShellQuote(hp_.proc_swaps);
    std::string calls = ShellQuote(dir_.Join("calls"));
    // Appends one line per call, the tool's name and then its arguments. The log doesn't exist
    // until a recording tool first runs, so its absence proves that none did.
    auto rec = [&](const std::string& name) { return "printf '" + name + " %s\\n' \"$*\" >> " + calls + "\n"; };
    t_.mkswap = tools_.AddTool("mkswap", rec("mkswap"));
    // The loop keeps the last argument as the source, which skips options such as "-p 10". The
    // row's priority is a fixed -2, whatever was asked for.
    t_.swapon = tools_.AddTool(
        "swapon", rec("swapon") + "for a; do src=$a; done\nprintf '%s file 8 0 -2\\n' \"$src\" >> " + table + "\n");
    // The filtered list goes to a second file first, because redirecting onto the list itself
    // would empty it before grep had read it.
    t_.swapoff = tools_.AddTool("swapoff", rec("swapoff") + "/bin/grep -v \"^$1 \" " + table + " > " + table +
                                               ".new; /bin/mv " + table + ".new " + table + "\n");
    // Only of= and count= are used; the block size is taken to be 1024, so a module that passed
    // another bs= would get a file of the wrong length here.
    t_.dd = tools_.AddTool("dd", rec("dd") + "for a; do case $a in of=*) of=${a#of=};; count=*) n=${a#count=};; esac; "
                                             "done\n/usr/bin/truncate -s $((n*1024)) \"$of\"\n");
    // The device's signature is in blkid-type, and only probing it (-p)
    // finds it: without -p blkid answers from its cache, which here still
    // says "no signature" (exit 2), as it would for a source formatted
    // since the cache was written.
    t_.blkid = tools_.AddTool("blkid", "[ \"$1\" = -p ] || exit 2\nif [ -f " + ShellQuote(dir_.Join("blkid-type")) +
                                           " ]; then /bin/cat " + ShellQuote(dir_.Join("blkid-type")) +
                                           "; exit 0; fi\nexit 2\n");
    // Paths and tools are passed by value, so they must be complete at this point; changing hp_ or
    // t_ later doesn't affect the module.
    m_ = NewWith(hp_, t_);
  }
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }
  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }

  context::Context ctx_ = context::Context::Background();
  TempDir dir_;
  FakeTools tools_;
  HostPaths hp_;
  Tools t_;
  std::unique_ptr<kit::BuiltinModule> m_;
};

// Check names just the missing table entry, although the source is inactive and doesn't exist
// either; Apply then does all the steps in one go.
TEST_F(SwapFakeTest, OnCreatesFormatsAndActivates) {
  std::string src = dir_.Join("swapfile");
  Declaration d = Decl(src, "on", {{"size", "1M"}, {"priority", 10}});
  EXPECT_EQ(Check(d).result->diff, "no fstab swap entry for " + src + " → add");
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "added fstab entry and activated swap " + src);
  // The file must exist before it is formatted and be formatted before it is activated. 1M is
  // 1048576 bytes, which gives 1024 blocks of 1024 bytes.
  EXPECT_EQ(dir_.ReadFile("calls"), "dd if=/dev/zero of=" + src + " bs=1024 count=1024\nmkswap " + src +
                                        "\nswapon -p 10 " + src + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // Swapped-out memory can hold secrets, so no other user may read the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(hp_.fstab.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_.ReadFile("fstab"), "# root\n/dev/sda1 / ext4 defaults 0 1\n" + src + " none swap defaults,pri=10 0 0\n");
  // This matches because the fake swapon added a row for the source; the second Apply then finds
  // nothing left to do.
  EXPECT_TRUE(Check(d).result->matches);
  EXPECT_EQ(Apply(d).result->comment, "already converged");
}

TEST_F(SwapFakeTest, MissingSourceWithoutSizeFailsAfterWritingTheTable) {
  std::string src = dir_.Join("nofile");
  Declaration d = Decl(src, "on");
  auto a = Apply(d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(),
            "swap: a swapfile at this path does not exist and no size was given (set size: to create it): " + src);
  // The failed Apply left its table entry behind, so activation is the one difference still
  // reported.
  EXPECT_EQ(Check(d).result->diff, src + " not active → swapon");
}

// The source itself is probed, never blkid's cache (which the fake keeps
// saying "blank"): a file system made since is found and kept.
TEST_F(SwapFakeTest, ExistingFileSystemIsNeverFormatted) {
  std::string src = dir_.WriteFile("data.img", std::string(8192, 'x'));
  dir_.WriteFile("blkid-type", "ext4\n");
  auto a = Apply(Decl(src, "on", {{"size", "4K"}}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "swap source " + src + " holds a \"ext4\" signature; refusing to format it as swap");
  EXPECT_EQ(dir_.ReadFile("calls").find("mkswap"), std::string::npos);

  // A blank file and an old swap area are formatted; no resize happens.
  std::string blank = dir_.WriteFile("blank.img", std::string(8192, '\0'));
  ::unlink(dir_.Join("blkid-type").c_str());
  // The file holds 8192 bytes and the declaration says 1G: size matters only when the file has to
  // be created. The dd assertion at the end covers this Apply too.
  ASSERT_FALSE(Apply(Decl(blank, "on", {{"size", "1G"}})).error);
  std::string old = dir_.WriteFile("old.img", SwapImage());
  ASSERT_FALSE(Apply(Decl(old, "on")).error);
  EXPECT_NE(dir_.ReadFile("calls").find("mkswap " + old), std::string::npos);
  EXPECT_EQ(dir_.ReadFile("calls").find("dd "), std::string::npos);
}

// Starts from a file that already has a signature, because the fake mkswap writes none and absent
// deletes only a file that carries one.
TEST_F(SwapFakeTest, OffAndAbsent) {
  std::string src = dir_.WriteFile("swapfile", SwapImage());
  ASSERT_FALSE(Apply(Decl(src, "on")).error);
  auto off = Apply(Decl(src, "off"));
  ASSERT_FALSE(off.error);
  EXPECT_EQ(off.result->diff, "deactivated swap " + src);
  // Turning swap off leaves the table entry in place, so the source would be activated again at
  // boot.
  EXPECT_NE(dir_.ReadFile("fstab").find(src + " none swap"), std::string::npos);
  // Activated again so that absent has all three things to undo: the active area, the table entry
  // and the file.
  ASSERT_FALSE(Apply(Decl(src, "on")).error);
  Declaration gone = Decl(src, "absent");
  EXPECT_EQ(Check(gone).result->diff, src + " present (active + in fstab + swapfile present); want absent");
  auto a = Apply(gone);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "deactivated + removed fstab entry + removed swapfile for " + src);
  EXPECT_FALSE(dir_.Exists("swapfile"));
  EXPECT_EQ(dir_.ReadFile("fstab"), "# root\n/dev/sda1 / ext4 defaults 0 1\n");
  EXPECT_TRUE(Check(gone).result->matches);
}

// The content is 7 bytes long, far short of the signature's offset, so a file too short to hold a
// signature must also count as having none.
TEST_F(SwapFakeTest, AbsentKeepsAFileWithoutSwapSignature) {
  std::string src = dir_.WriteFile("precious", "my data");
  auto a = Apply(Decl(src, "absent"));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "swap: " + src + " is a regular file without a swap signature; refusing to delete it");
  EXPECT_EQ(dir_.ReadFile("precious"), "my data");
}

// The source is only a name here: present neither opens nor activates it. The options are replaced
// as a whole, not merged, so nofail is lost, and the old mount point "swap" becomes "none".
TEST_F(SwapFakeTest, PresentWritesOnlyTheTable) {
  std::string src = "/dev/zeltra-test-swap";
  dir_.WriteFile("fstab", src + " swap swap defaults,nofail\n");
  Declaration d = Decl(src, "present", {{"priority", 0}});
  EXPECT_EQ(Check(d).result->diff, "fstab swap opts differ: \"defaults,nofail\" → \"defaults,pri=0\"");
  auto a = Apply(d);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->diff, "updated fstab swap entry for " + src);
  EXPECT_EQ(dir_.ReadFile("fstab"), src + " none swap defaults,pri=0 0 0\n");
  EXPECT_FALSE(dir_.Exists("calls"));
}

// The table file is never created here, so the first Apply also shows that a missing table is
// accepted. That Apply needs no tool. Activation stops at mkswap, the first command it needs, even
// though the file already has a signature.
TEST(SwapNoTools, CheckWorksActivationFails) {
  TempDir dir;
  HostPaths hp{dir.Join("fstab"), dir.WriteFile("swaps", "Filename Type Size Used Priority\n")};
  auto m = NewWith(hp, Tools{});
  context::Context ctx = context::Context::Background();
  std::string src = dir.WriteFile("s", SwapImage());
  Declaration present = Decl(src, "present");
  ASSERT_FALSE(m->Apply(ctx, &present).error);
  Declaration on = Decl(src, "on");
  auto a = m->Apply(ctx, &on);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "mkswap " + src + ": swap: the mkswap/swapon/swapoff binaries were not found on PATH");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::swap
