/*
 * Exercises the user module at two levels. Most tests point it at small passwd and group files and
 * at a directory of fake tools that record their arguments, then compare error texts, diffs and
 * exact command lines. The recording tools do not edit the files, so the accounts look the same
 * before every step of a test. One further test runs the real shadow-utils inside private mounts,
 * with guards that the machine's own account files stay as they were.
 */
#include "internal/statemgmt/stdlib/user/user.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::user {
namespace {

using testsupport::FakeTools;
using testsupport::ReadFile;
using testsupport::TempDir;
using value::Value;

// Compares the machine's account files before and after a test that runs
// the real tools. Only the outer run (in the machine's namespaces) checks:
// the inner run sees its own overlay.
class HostFilesGuard {
 public:
  HostFilesGuard() : active_(testsupport::InHostNetworkNamespace()) {
    if (active_) {
      // Outside the host namespace nothing is saved, which leaves the destructor's loop with
      // nothing to compare.
      for (const char* f : {"/etc/passwd", "/etc/group"}) saved_.emplace_back(f, ReadFile(f));
    }
  }
  // Checking in the destructor covers every way out of the test, including a skip or a failed
  // ASSERT that returns early.
  ~HostFilesGuard() {
    for (const auto& [f, content] : saved_) EXPECT_EQ(ReadFile(f), content) << f << " changed";
  }

 private:
  bool active_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

Declaration Decl(std::string name, std::string state, value::Map params = {}) {
  return testing::Decl("user", std::move(name)).State(std::move(state)).Params(params).Build();
}

Value List(std::vector<std::string> v) {
  value::List l;
  for (auto& s : v) l.emplace_back(s);
  return Value(l);
}

// Each entry has a purpose: alice has a comma in her comment, bob an empty shell, and orphan a
// GID, 4242, that no group has. The comment line must be ignored.
constexpr char kPasswd[] =
    "# comment line\n"
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1500:1500:Alice Example,Room 1:/home/alice:/bin/bash\n"
    "bob:x:1600:100:Bob:/home/bob:\n"
    "orphan:x:1700:4242::/home/orphan:/bin/sh\n";
// The alice group lists no members, so that membership can come from the GID alone. ops lists
// carol, who has no passwd entry and serves as the missing user.
constexpr char kGroup[] =
    "root:x:0:\n"
    "users:x:100:\n"
    "alice:x:1500:\n"
    "dev:x:2000:alice,bob\n"
    "docker:x:2001:alice\n"
    "ops:x:2002:carol\n";

// Builds modules over the fixture files and the fake tool directory. Make() copies the options and
// detects the backend, so tools must be added, and paths changed, before it is called.
class UserTest : public ::testing::Test {
 protected:
  UserTest() {
    opts_.paths.passwd = files_.WriteFile("passwd", kPasswd);
    opts_.paths.group = files_.WriteFile("group", kGroup);
    // Restricts the search path to the fake directory, so the tools a test adds there decide which
    // backend is found.
    opts_.path_env = tools_.PathEnv();
  }
  std::unique_ptr<kit::BuiltinModule> Make() { return NewWithOptions(opts_); }
  context::Context ctx_;
  TempDir files_;
  FakeTools tools_;
  Options opts_;
};

// Checks the full error text for bad types, unknown keys and broken rules, and that Apply refuses
// the same declarations without running a tool.
TEST_F(UserTest, DecodingAndValidationErrors) {
  struct Case {
    std::string name, state;
    value::Map params;
    std::string error;
  };
  const Case cases[] = {
      {"alice", "present", {{"password", Value("x")}},
       "unknown param \"password\" (allowed: uid, gid, group, home, shell, comment, groups, system, create_home, "
       "remove_home, severity)"},
      {"alice", "present", {{"uid", Value(1500.5)}}, "uid: expected integer, got 1500.5"},
      {"alice", "present", {{"uid", Value("1500")}}, "uid: expected integer, got string"},
      {"alice", "present", {{"home", Value(3)}}, "home: expected string, got int"},
      {"alice", "present", {{"groups", Value("dev")}}, "groups: expected list, got string"},
      {"alice", "present", {{"groups", Value(value::List{Value("dev"), Value(2)})}},
       "groups[1]: expected string, got int"},
      {"alice", "present", {{"system", Value("yes")}}, "system: expected bool, got string"},
      {"Alice", "present", {}, "invalid user name \"Alice\" (must match ^[a-z_][a-z0-9_-]{0,31}$)"},
      {"1alice", "present", {}, "invalid user name \"1alice\" (must match ^[a-z_][a-z0-9_-]{0,31}$)"},
      {std::string(33, 'a'), "present", {},
       "invalid user name \"" + std::string(33, 'a') + "\" (must match ^[a-z_][a-z0-9_-]{0,31}$)"},
      {"alice", "absent", {{"groups", List({})}, {"system", Value(false)}},
       "state=absent cannot carry attribute params: [groups] (remove_home + severity are allowed)"},
      {"alice", "absent", {{"uid", Value(1)}, {"home", Value("/h")}, {"create_home", Value(true)}},
       "state=absent cannot carry attribute params: [uid home create_home] (remove_home + severity are allowed)"},
      {"alice", "present", {{"uid", Value(-1)}}, "uid: out of range, got -1"},
      {"alice", "present", {{"gid", Value(2147483648LL)}}, "gid: out of range, got 2147483648"},
      {"alice", "present", {{"gid", Value(1)}, {"group", Value("dev")}},
       "gid and group are mutually exclusive; pick one"},
      {"alice", "present", {{"home", Value("home/alice")}}, "home must be an absolute path; got \"home/alice\""},
      {"alice", "present", {{"shell", Value("bash")}}, "shell must be an absolute path; got \"bash\""},
      {"alice", "present", {{"remove_home", Value(true)}}, "remove_home is only valid with state=absent"},
      {"alice", "present", {{"groups", List({"dev", "-rf"})}},
       "invalid group name \"-rf\" (must match ^[a-z_][a-z0-9_-]{0,31}$)"},
  };
  // Makes the shadow backend available, so the empty call list further down shows that validation
  // stopped Apply, not a missing tool.
  tools_.AddRecordingTool("useradd");
  auto m = Make();
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.error);
    auto a = m->Apply(ctx_, &d);
    EXPECT_FALSE(a.result);
  }
  EXPECT_TRUE(tools_.Calls("useradd").empty());
  // Zero is a valid uid, and a float without a fraction is accepted as an integer: 1500.0 passes
  // where 1500.5 failed above.
  for (value::Map ok : {value::Map{{"uid", Value(0)}}, value::Map{{"uid", Value(1500.0)}}}) {
    auto d = Decl("alice", "present", ok);
    EXPECT_FALSE(m->Validate(&d));
  }
  // system=false equals the default and so does not count as an attribute on an absent user.
  auto d = Decl("alice", "absent", {{"remove_home", Value(true)}, {"system", Value(false)}});
  EXPECT_FALSE(m->Validate(&d));
}

// No tools are added, so the comparison is shown to work from the account files alone. An empty
// expected diff stands for a match.
TEST_F(UserTest, CheckReasons) {
  struct Case {
    std::string name, state;
    value::Map params;
    std::string diff;
  };
  const Case cases[] = {
      {"alice", "present", {{"uid", Value(1500)}, {"group", Value("alice")}, {"comment", Value("Alice Example")}},
       ""},
      {"alice", "present", {{"groups", List({"docker", "dev"})}}, ""},
      {"alice", "present", {{"groups", List({"alice", "dev", "docker"})}}, ""},
      {"alice", "present", {{"groups", List({"ops", "dev"})}}, "groups [alice dev docker] → [dev ops]"},
      {"alice", "present", {{"groups", List({})}}, "groups [alice dev docker] → []"},
      {"alice", "present", {{"uid", Value(1501)}, {"gid", Value(100)}, {"home", Value("/srv/a")}},
       "uid 1500 → 1501; gid 1500 → 100; home /home/alice → /srv/a"},
      {"bob", "present", {{"group", Value("2000")}}, "gid 100 → 2000 (via group=2000)"},
      {"bob", "present", {{"group", Value("dev")}, {"shell", Value("/bin/sh")}},
       "group users → dev; shell  → /bin/sh"},
      {"orphan", "present", {{"group", Value("dev")}}, "group → dev (live gid 4242 unresolved)"},
      {"alice", "present", {{"comment", Value("Alice Example,Room 1")}},
       "comment \"Alice Example\" → \"Alice Example,Room 1\""},
      {"carol", "present", {}, "user carol missing; want present"},
      {"alice", "absent", {}, "user alice exists (uid=1500); want absent"},
      {"carol", "absent", {{"remove_home", Value(true)}}, ""},
      {"alice", "locked", {}, "unknown state"},
  };
  auto m = Make();
  for (const auto& c : cases) {
    auto d = Decl(c.name, c.state, c.params);
    auto r = m->Check(ctx_, &d);
    ASSERT_FALSE(r.error) << r.error.Message();
    // Several reasons arrive as one string joined by "; ", in the order in which the fields are
    // compared.
    EXPECT_EQ(r.result->diff, c.diff);
    EXPECT_EQ(r.result->matches, c.diff.empty());
  }
}

// Covers a malformed entry and a file that cannot be opened; both have to surface as errors, not
// as a missing user.
TEST_F(UserTest, ReadErrors) {
  // Overwrites the file at the path the options already hold, so the module built next reads the
  // bad entry.
  files_.WriteFile("passwd", "bad:x:notanumber:1::/:/bin/sh\n");
  auto m = Make();
  auto d = Decl("bad", "present");
  EXPECT_EQ(m->Check(ctx_, &d).error.Message(),
            "parse uid for \"bad\": strconv.ParseInt: parsing \"notanumber\": invalid syntax");
  // A second module is needed because the first keeps its own copy of the old path.
  opts_.paths.passwd = files_.Join("nope");
  auto m2 = Make();
  auto r = m2->Check(ctx_, &d);
  EXPECT_EQ(r.error.Message(), "lookup user \"bad\": open " + files_.Join("nope") + ": no such file or directory");
  EXPECT_FALSE(m2->Apply(ctx_, &d).result);
}

// Pins the exact arguments of useradd, usermod and userdel, including their order and which flags
// are left out.
TEST_F(UserTest, ShadowCommandLines) {
  tools_.AddRecordingTool("useradd");
  tools_.AddRecordingTool("usermod");
  tools_.AddRecordingTool("userdel");
  // An adduser beside useradd must not change the choice of backend; the last expectation confirms
  // it is never run.
  tools_.AddRecordingTool("adduser");
  ASSERT_EQ(BackendName(opts_), "shadow");
  auto m = Make();
  // Each declaration passed here has to cause a change, so the helper fails on an error and on a
  // run that reports none.
  auto run = [&](Declaration d) {
    auto a = m->Apply(ctx_, &d);
    EXPECT_FALSE(a.error) << a.error.Message();
    EXPECT_TRUE(a.result && a.result->changed);
  };
  // Covers nearly all flags at once. The groups are declared as ops, dev and come out sorted as
  // "dev,ops", and the numeric group goes to --gid as given.
  run(Decl("carol", "present",
           {{"uid", Value(1800)},
            {"group", Value("100")},
            {"home", Value("/home/carol")},
            {"shell", Value("/bin/bash")},
            {"comment", Value("Carol")},
            {"groups", List({"ops", "dev"})},
            {"create_home", Value(true)}}));
  // An empty group list on a new account adds no --groups flag.
  run(Decl("dave", "present", {{"system", Value(true)}, {"groups", List({})}}));
  EXPECT_EQ(tools_.CallLines("useradd"),
            (std::vector<std::string>{"--uid 1800 --gid 100 --home-dir /home/carol --shell /bin/bash --comment Carol "
                                      "--groups dev,ops --create-home carol",
                                      "--system --no-create-home dave"}));
  // Produces two usermod calls, one for the scalar fields and a later one for the groups. Dropping
  // docker takes no separate command, since --groups replaces the list.
  run(Decl("alice", "present", {{"uid", Value(1501)}, {"group", Value("users")}, {"groups", List({"dev"})}}));
  // Clearing the groups passes an empty argument, visible below as the double space in "--groups
  // bob".
  run(Decl("bob", "present", {{"groups", List({})}}));
  run(Decl("bob", "present", {{"group", Value("2000")}}));
  EXPECT_EQ(tools_.CallLines("usermod"),
            (std::vector<std::string>{"--uid 1501 --gid users alice", "--groups dev alice", "--groups  bob",
                                      "--gid 2000 bob"}));
  run(Decl("alice", "absent", {{"remove_home", Value(true)}}));
  run(Decl("bob", "absent"));
  EXPECT_EQ(tools_.CallLines("userdel"), (std::vector<std::string>{"--remove alice", "bob"}));
  EXPECT_TRUE(tools_.Calls("adduser").empty());
}

// Checks how a failing tool and a tool that cannot be found are reported, each with the full
// command line in the message.
TEST_F(UserTest, ToolFailureAndMissingBareTool) {
  tools_.AddRecordingTool("useradd", "useradd: UID 0 is not unique", 4);
  auto m = Make();
  auto d = Decl("carol", "present", {{"uid", Value(0)}});
  auto a = m->Apply(ctx_, &d);
  EXPECT_EQ(a.error.Message(), "useradd --uid 0 --no-create-home carol: exit 4: useradd: UID 0 is not unique");
  // The error comes together with a result, so the caller still learns which difference was being
  // worked on.
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.result->diff, "user carol missing; want present");
  // usermod is not in the fake directory: it must not be found anywhere else.
  auto mod = Decl("alice", "present", {{"shell", Value("/bin/sh")}});
  // The backend was chosen by useradd alone, so the missing usermod comes to light when the
  // command is started.
  auto b = m->Apply(ctx_, &mod);
  EXPECT_EQ(b.error.Message(),
            "usermod --shell /bin/sh alice: exec: \"usermod\": executable file not found in $PATH");
}

// Walks the BusyBox backend through creation, regrouping, a refused modification and removal. The
// expected call lists are cumulative over the whole test.
TEST_F(UserTest, Busybox) {
  tools_.AddRecordingTool("adduser");
  tools_.AddRecordingTool("addgroup");
  tools_.AddRecordingTool("delgroup");
  tools_.AddRecordingTool("deluser");
  ASSERT_EQ(BackendName(opts_), "busybox");
  auto m = Make();
  // gid 2000 has to become "-G dev", as the fixture gives that group's name, while the
  // supplementary groups follow as separate addgroup calls.
  auto create = Decl("carol", "present",
                     {{"uid", Value(1800)}, {"gid", Value(2000)}, {"comment", Value("C")},
                      {"groups", List({"ops", "docker"})}, {"system", Value(true)}});
  auto a = m->Apply(ctx_, &create);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(tools_.CallLines("adduser"), std::vector<std::string>{"-D -S -H -u 1800 -g C -G dev carol"});
  // No group has GID 1234, so Add must fail before adduser runs; the call count stays at the one
  // from carol.
  auto unresolved = Decl("erin", "present", {{"gid", Value(1234)}});
  EXPECT_EQ(m->Apply(ctx_, &unresolved).error.Message(),
            "adduser erin: resolve primary gid 1234: unknown groupid 1234");
  EXPECT_EQ(tools_.CallLines("adduser").size(), 1u) << "nothing run for an unresolved gid";

  // alice already belongs to dev, and her primary group is ignored, which leaves one addition,
  // ops, and one removal, docker.
  auto regroup = Decl("alice", "present", {{"groups", List({"ops", "dev", "alice"})}});
  ASSERT_FALSE(m->Apply(ctx_, &regroup).error);
  EXPECT_EQ(tools_.CallLines("addgroup"),
            (std::vector<std::string>{"carol docker", "carol ops", "alice ops"}));
  EXPECT_EQ(tools_.CallLines("delgroup"), std::vector<std::string>{"alice docker"});

  // The empty list alone would call for removals, but the shell change is tried first and fails,
  // so the delgroup count must stay at 1.
  auto mod = Decl("alice", "present", {{"shell", Value("/bin/sh")}, {"groups", List({})}});
  auto r = m->Apply(ctx_, &mod);
  EXPECT_EQ(r.error.Message(),
            "user: modifying an existing account is unavailable on BusyBox (no usermod); install the shadow package "
            "or recreate the account");
  EXPECT_EQ(tools_.CallLines("delgroup").size(), 1u) << "groups are not touched after a failed modification";

  auto del = Decl("bob", "absent", {{"remove_home", Value(true)}});
  ASSERT_FALSE(m->Apply(ctx_, &del).error);
  EXPECT_EQ(tools_.CallLines("deluser"), std::vector<std::string>{"--remove-home bob"});
}

// With an empty tool directory, an account that already matches still succeeds, and the toolchain
// error appears only when a user has to be created.
TEST_F(UserTest, UndetectedReadsButCannotChange) {
  ASSERT_EQ(BackendName(opts_), "undetected");
  auto m = Make();
  auto gone = Decl("carol", "absent");
  auto a = m->Apply(ctx_, &gone);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->comment, "already converged");
  auto add = Decl("carol", "present");
  EXPECT_EQ(m->Apply(ctx_, &add).error.Message(),
            "user: no supported user toolchain detected on this host (neither shadow-utils useradd nor BusyBox "
            "adduser found)");
  EXPECT_EQ(m->DriftSeverity(&gone, nullptr), statemgmt::DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(&add, nullptr), statemgmt::DriftSeverity::Medium);
  // Ten documented parameters match the ten keys in the module's allow list; a new key without its
  // row would leave the two apart.
  EXPECT_EQ(m->Doc().params.size(), 10u);
  EXPECT_EQ(m->Doc().notes.size(), 6u);
}

// Mounts overlays on /etc and /var and a tmpfs on /home, all backed by a
// tmpfs of the test's own, so the real account tools change nothing of the
// machine. Runs only inside the private namespaces of ZELTRA_NETNS_TEST.
void PrivateAccountFiles(const TempDir& dir) {
  // Gives the overlays a filesystem of their own: upperdir and workdir must lie on the same one,
  // and their contents vanish with the mount. The directories are therefore created after this
  // step.
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64m"), 0);
  for (std::string top : {"etc", "var"}) {
    std::string upper = dir.MakeDir(top + "-upper"), work = dir.MakeDir(top + "-work");
    // The real directory is the lower layer, so reads fall through to it while writes land in the
    // upper one.
    std::string opts = "lowerdir=/" + top + ",upperdir=" + upper + ",workdir=" + work;
    ASSERT_EQ(::mount("overlay", ("/" + top).c_str(), "overlay", 0, opts.c_str()), 0) << top;
  }
  // Home directories created by the real useradd go here instead of the machine's /home.
  ASSERT_EQ(::mount("tmpfs", "/home", "tmpfs", 0, "size=16m"), 0);
}

// Takes one account through creation, a repeated Apply, a change and removal with the real tools,
// testing that what they write is read back as converged.
TEST(UserReal, ShadowToolsConvergeInsidePrivateMounts) {
  // Declared before the namespace macro so that it spans everything after it and is still
  // destroyed when the test returns early.
  HostFilesGuard host_files;
  ZELTRA_NETNS_TEST();
  if (kit::FindTool("useradd", "/usr/sbin:/usr/bin:/sbin:/bin").empty()) GTEST_SKIP() << "no useradd here";
  TempDir dir;
  // Stops the test if a mount fails, because a fatal failure inside the helper returns from the
  // helper alone and the real tools would run next.
  ASSERT_NO_FATAL_FAILURE(PrivateAccountFiles(dir));
  Options o;
  // Names the system directories outright, since an ordinary user's PATH may lack the sbin ones.
  o.path_env = "/usr/sbin:/usr/bin:/sbin:/bin";
  auto m = NewWithOptions(o);
  context::Context ctx;
  std::string base = "/usr/sbin/groupadd";
  // useradd refuses supplementary groups that do not exist, so they are created first.
  for (std::string g : {"zltdev", "zltops"}) {
    auto rc = std::system((base + " " + g).c_str());
    ASSERT_EQ(rc, 0) << g;
  }
  auto d = Decl("zltuser", "present",
                {{"uid", Value(23456)}, {"home", Value("/home/zltuser")}, {"shell", Value("/bin/sh")},
                 {"comment", Value("Test account")}, {"groups", List({"zltops", "zltdev"})},
                 {"create_home", Value(true)}});
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  // The same declaration again must find nothing to do; the module reads the files afresh, so this
  // tests what useradd actually wrote.
  auto again = m->Apply(ctx, &d);
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_FALSE(again.result->changed) << again.result->diff;

  auto changed = Decl("zltuser", "present", {{"shell", Value("/bin/bash")}, {"groups", List({"zltdev"})}});
  auto c = m->Apply(ctx, &changed);
  ASSERT_FALSE(c.error) << c.error.Message();
  // zltuser on the left is the account's own primary group, created by useradd. It is shown in the
  // diff but ignored in the comparison, so its absence on the right causes no further change.
  EXPECT_EQ(c.result->diff, "shell /bin/sh → /bin/bash; groups [zltdev zltops zltuser] → [zltdev]");
  auto t = m->Test(ctx, &changed);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(*t);

  auto gone = Decl("zltuser", "absent", {{"remove_home", Value(true)}});
  ASSERT_FALSE(m->Apply(ctx, &gone).error);
  // Test takes the same path as Check, so this confirms the entry has really left the passwd file.
  auto t2 = m->Test(ctx, &gone);
  ASSERT_TRUE(t2.ok());
  EXPECT_TRUE(*t2);
}

// Whatever process ran the real test above (ctest runs each test on its
// own), the accounts it created exist only in its private overlay.
TEST(UserReal, HostAccountFilesNeverGetTheTestAccounts) {
  // Reads the files directly, without the module, so the result does not depend on the code under
  // test.
  const std::string passwd = ReadFile("/etc/passwd"), group = ReadFile("/etc/group");
  EXPECT_EQ(passwd.find("\nzltuser:"), std::string::npos);
  // The search above needs a newline before the name and would miss an entry on the first line;
  // rfind with position 0 covers exactly that case.
  EXPECT_NE(passwd.rfind("zltuser:", 0), 0u);
  for (std::string g : {"zltdev", "zltops"}) {
    EXPECT_EQ(group.find("\n" + g + ":"), std::string::npos) << g;
    EXPECT_NE(group.rfind(g + ":", 0), 0u) << g;
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::user
