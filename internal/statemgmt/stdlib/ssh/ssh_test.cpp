/*
 * Exercises the ssh module against real files in temporary directories, with a fake lookup that
 * maps "alice" to a chosen home and ids. The cases cover rejected declarations, successive edits
 * of one file, ownership of newly made files, refusal of links and foreign owners, and the error
 * an unprivileged run gets. Tests that must change ownership skip themselves, or skip that block,
 * when not run as root. The unprivileged case runs this same binary again under another account,
 * with a disabled test as the child's body.
 */
#include "internal/statemgmt/stdlib/ssh/ssh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/statemgmt/testing/decl.h"
#include "pkg/process/process.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::ssh {
namespace {

using testing::List;
using testsupport::TempDir;

// Three keys of different types, so their identities differ. The blobs need to satisfy just the
// character check, as the module does not decode them.
const std::string kKeyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAaaa";
const std::string kKeyB = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABbbb==";
const std::string kKeyC = "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYccc";

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("ssh", "k").State(std::move(state)).Params(params).Build();
}

// The user "alice" with her home in the test's directory and the given ids.
LookupUser Alice(std::string home, uid_t uid = ::getuid(), gid_t gid = ::getgid()) {
  // The default ids are those of the running process, so chownIfNeeded makes no call and most
  // cases work without root. Other names fail in the same form as the system lookup.
  return [=](const std::string& name) -> Result<UserInfo> {
    if (name != "alice") return Errorf("look up user %q: unknown user %s", name, name);
    return UserInfo{home, uid, gid};
  };
}

mode_t Mode(const std::string& p) {
  // Uses lstat so that a link is not followed. A path that cannot be examined gives 0, which fails
  // the comparison with an expected mode.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each row is compared with the whole message, and the same text must come from Validate and from
// Check.
TEST(Ssh, ParameterErrors) {
  struct Case {
    std::string state;
    value::Map params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"present", {{"user", "alice"}, {"key", kKeyA}, {"x", 1}},
       "unknown param \"x\" (allowed: key, user, options, comment, severity)"},
      {"present", {{"user", 1}, {"key", kKeyA}}, "user: expected string, got int"},
      {"present", {{"user", "alice"}, {"key", 1}}, "key: expected string, got int"},
      {"present", {{"user", "alice"}, {"key", kKeyA + "\nssh-rsa AAAA"}}, "key: must be a single line"},
      {"present", {{"user", "alice"}, {"key", "ssh-ed25519"}}, "key: expected at least \"<keytype> <blob>\", got \"ssh-ed25519\""},
      {"present", {{"user", "alice"}, {"key", "no-pty " + kKeyA}}, "key: unrecognised key type \"no-pty\""},
      {"present", {{"user", "alice"}, {"key", "ssh-rsa AA%A"}}, "key: key blob is not valid base64"},
      {"present", {{"user", "alice"}, {"key", kKeyA}, {"options", "no-pty, no-X11-forwarding"}},
       "options: must not contain spaces (use commas to separate options)"},
      {"present", {{"user", "alice"}, {"key", kKeyA}, {"options", List({})}}, "options: empty"},
      {"present", {{"user", "alice"}, {"key", kKeyA}, {"options", List({"a", " "})}}, "options: element 1: empty"},
      {"present", {{"user", "alice"}, {"key", kKeyA}, {"options", List({"a", 2})}},
       "options: element 1: expected string, got int"},
      {"present", {{"user", "alice"}, {"key", kKeyA}, {"options", 3}},
       "options: expected a string or a list of strings, got int"},
      {"present", {{"user", "alice"}, {"key", kKeyA}, {"comment", 3}}, "comment: expected string, got int"},
      {"present", {{"key", kKeyA}}, "user is required"},
      {"present", {{"user", " alice"}, {"key", kKeyA}}, "invalid user \" alice\""},
      {"present", {{"user", "alice"}}, "key is required (a \"<keytype> <blob>\" public key)"},
      {"present", {{"user", "alice"}, {"key", kKeyA}, {"comment", "a\nb"}}, "comment must be a single line"},
      {"absent", {{"user", "alice"}, {"key", kKeyA}, {"comment", "c"}, {"options", "no-pty"}},
       "state=absent cannot carry these params (only the key material identifies the entry): [options comment]"},
      {"gone", {{"user", "alice"}, {"key", kKeyA}}, "invalid state \"gone\""},
  };
  // The home does not exist, which is harmless here: these declarations are refused before the
  // user is looked up.
  auto m = NewWith(Alice("/nonexistent"));
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.want);
    EXPECT_EQ(m->Check(context::Context::Background(), &d).error.Message(), c.want);
    // A declaration that does not parse yields no result at all, unlike a failure after parsing,
    // which yields an unsuccessful one.
    EXPECT_FALSE(m->Apply(context::Context::Background(), &d).result.has_value());
  }
  // Two forms that must pass: a comment carried inside key under absent, because just the separate
  // parameters are forbidden there, and a user name ending in "$". Validate does no lookup, so
  // "host$" need not be known to Alice.
  for (auto ok : {Decl("absent", {{"user", "alice"}, {"key", kKeyA + " a comment"}}),
                  Decl("present", {{"user", "host$"}, {"key", kKeyA}, {"options", List({"no-pty", "no-agent-forwarding"})}})}) {
    EXPECT_FALSE(m->Validate(&ok)) << m->Validate(&ok).Message();
  }
}

// Runs a series of declarations against one file, checking its exact bytes after each, then covers
// duplicates and an unknown user.
TEST(Ssh, EditsTheFileLineByLine) {
  TempDir dir;
  std::string home = dir.MakeDir("home/alice");
  auto m = NewWith(Alice(home));
  auto ctx = context::Context::Background();
  std::string path = home + "/.ssh/authorized_keys";

  // No file, absent: converged and nothing created.
  Declaration gone = Decl("absent", {{"user", "alice"}, {"key", kKeyC}});
  // With no file the key list is empty, so absent is already satisfied and Apply returns before
  // any directory is opened for writing.
  EXPECT_EQ(m->Apply(ctx, &gone).result->comment, "already converged");
  EXPECT_FALSE(dir.Exists("home/alice/.ssh"));

  dir.WriteFile("home/alice/.ssh/authorized_keys",
                "# keys\n\n" + kKeyA + " a@x\nno-pty  " + kKeyB + "   old   words\n\n\n", 0644);
  // Widened on purpose, so that the 0700 expected after the steps shows that Apply set the mode.
  ASSERT_EQ(::chmod((home + "/.ssh").c_str(), 0755), 0);
  struct Step {
    std::string state;
    value::Map params;
    std::string check_diff;
    std::string apply_diff;
    std::string file_after;
  };
  // The order of the steps matters: each one starts from the file the previous one left behind.
  const std::string user = "alice";
  const std::vector<Step> steps = {
      // A third key is appended; comment and blank lines stay; trailing blanks go.
      {"present", {{"user", user}, {"key", kKeyC + " c@y"}},
       "key not present in alice's authorized_keys → add", "added authorized_keys line for alice",
       "# keys\n\n" + kKeyA + " a@x\nno-pty  " + kKeyB + "   old   words\n" + kKeyC + " c@y\n"},
      // Differing only in white space: converged, left as written.
      {"present", {{"user", user}, {"key", kKeyB + " old words"}, {"options", "no-pty"}}, "", "",
       "# keys\n\n" + kKeyA + " a@x\nno-pty  " + kKeyB + "   old   words\n" + kKeyC + " c@y\n"},
      // Options and comment rewritten in place.
      {"present", {{"user", user}, {"key", kKeyB + " old"}, {"comment", "new"}},
       "authorized_keys line differs: \"no-pty " + kKeyB + " old words\" → \"" + kKeyB + " new\"",
       "updated authorized_keys line for alice",
       "# keys\n\n" + kKeyA + " a@x\n" + kKeyB + " new\n" + kKeyC + " c@y\n"},
      // comment: "" drops the comment carried in key.
      {"present", {{"user", user}, {"key", kKeyA + " a@x"}, {"comment", ""}, {"options", List({"no-pty", "from=\"10.0.0.1\""})}},
       "authorized_keys line differs: \"" + kKeyA + " a@x\" → \"no-pty,from=\\\"10.0.0.1\\\" " + kKeyA + "\"",
       "updated authorized_keys line for alice",
       "# keys\n\nno-pty,from=\"10.0.0.1\" " + kKeyA + "\n" + kKeyB + " new\n" + kKeyC + " c@y\n"},
  };
  // Check runs before Apply and must predict the change. Test runs afterwards and must find the
  // same declaration satisfied.
  for (const auto& s : steps) {
    Declaration d = Decl(s.state, s.params);
    auto c = m->Check(ctx, &d);
    ASSERT_FALSE(c.error) << c.error.Message();
    EXPECT_EQ(c.result->diff, s.check_diff);
    auto a = m->Apply(ctx, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_EQ(a.result->diff, s.apply_diff);
    // An empty apply_diff marks a step that should converge, so changed must be false exactly
    // there.
    EXPECT_EQ(a.result->changed, !s.apply_diff.empty());
    EXPECT_EQ(dir.ReadFile("home/alice/.ssh/authorized_keys"), s.file_after);
    EXPECT_TRUE(*m->Test(ctx, &d));
  }
  // The file was written with 0644 and replaced in three of the four steps, so the mode has been
  // carried over each time instead of falling back to 0600.
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_EQ(Mode(home + "/.ssh"), 0700u);

  // Duplicates: present touches the first only; absent removes both.
  dir.WriteFile("home/alice/.ssh/authorized_keys", kKeyA + " one\n" + kKeyA + " two\n", 0600);
  // The wanted comment "uno" differs from the first duplicate's "one", so that line is rewritten
  // while "two" stays.
  Declaration first = Decl("present", {{"user", user}, {"key", kKeyA + " uno"}});
  ASSERT_FALSE(m->Apply(ctx, &first).error);
  EXPECT_EQ(dir.ReadFile("home/alice/.ssh/authorized_keys"), kKeyA + " uno\n" + kKeyA + " two\n");
  Declaration rm = Decl("absent", {{"user", user}, {"key", kKeyA}});
  EXPECT_EQ(m->Check(ctx, &rm).result->diff, "key present in alice's authorized_keys; want absent");
  auto r = m->Apply(ctx, &rm);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result->diff, "removed authorized_keys line for alice");
  // Removing the last entry leaves an empty file in place and does not delete it.
  EXPECT_TRUE(dir.Exists("home/alice/.ssh/authorized_keys"));
  EXPECT_EQ(dir.ReadFile("home/alice/.ssh/authorized_keys"), "");
  // Also shows that no temporary file is left behind after the renames.
  EXPECT_EQ(dir.List("home/alice/.ssh"), std::vector<std::string>{"authorized_keys"});

  // The declaration itself is valid and the lookup fails, so Apply returns both an error and a
  // result marked unsuccessful.
  Declaration who = Decl("present", {{"user", "bob"}, {"key", kKeyA}});
  EXPECT_EQ(m->Check(ctx, &who).error.Message(), "look up user \"bob\": unknown user bob");
  auto wa = m->Apply(ctx, &who);
  EXPECT_TRUE(wa.error);
  ASSERT_TRUE(wa.result.has_value());
  EXPECT_FALSE(wa.result->success);
}

// Root is needed because the files go to ids that are not the process's own.
TEST(Ssh, NewFilesAreGivenToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other ids";
  TempDir dir;
  std::string home = dir.Join("nohome/alice");  // missing parents are made
  // User and group ids differ, so a mix-up of the two would show in the output of stat.
  auto m = NewWith(Alice(home, 4321, 4322));
  Declaration d = Decl("present", {{"user", "alice"}, {"key", kKeyA}});
  auto a = m->Apply(context::Context::Background(), &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "added authorized_keys line for alice");
  // Returns the error text if the command cannot be run, so a failed comparison prints the cause.
  auto st = [](const std::string& p) {
    auto r = process::Run(context::Context::Background(),
                          process::Command{.path = "stat", .args = {"-c", "%u:%g %a", p}});
    return r.ok() ? r->out : r.error().Message();
  };
  EXPECT_EQ(st(home + "/.ssh"), "4321:4322 700\n");
  EXPECT_EQ(st(home + "/.ssh/authorized_keys"), "4321:4322 600\n");
  // The home directory is created on the way as a missing parent. It gets mode 0700 but stays with
  // root; ownership passes to the user from .ssh downwards.
  EXPECT_EQ(st(home), "0:0 700\n");
  EXPECT_EQ(dir.ReadFile("nohome/alice/.ssh/authorized_keys"), kKeyA + "\n");
}

// A user who controls the home directory must not get root to write or
// read through links, or into directories someone else owns.
TEST(Ssh, RefusesLinksAndForeignOwners) {
  TempDir dir;
  auto ctx = context::Context::Background();
  // The file the links below point at. Its content and mode are compared at the end, after the
  // attempts through those links.
  std::string victim = dir.WriteFile("victim/authorized_keys", "precious\n", 0600);
  Declaration d = Decl("present", {{"user", "alice"}, {"key", kKeyA}});

  {  // .ssh -> another directory
    std::string home = dir.MakeDir("h1");
    ASSERT_EQ(::symlink(dir.Join("victim").c_str(), (home + "/.ssh").c_str()), 0);
    auto m = NewWith(Alice(home));
    // Check refuses as well as Apply, since both read through the same function, so nothing behind
    // the link is reported either.
    EXPECT_EQ(m->Check(ctx, &d).error.Message(), "refusing " + home + "/.ssh: it is a symbolic link");
    auto a = m->Apply(ctx, &d);
    EXPECT_EQ(a.error.Message(), "refusing " + home + "/.ssh: it is a symbolic link");
    EXPECT_FALSE(a.result->changed);
  }
  {  // authorized_keys -> another file
    // MakeDir is called for the inner directory, and home is then set to the outer one, which is
    // what the lookup must return.
    std::string home = dir.MakeDir("h2/.ssh");
    home = dir.Join("h2");
    // Here .ssh is a real directory, so the refusal comes from opening the file itself without
    // following links.
    ASSERT_EQ(::symlink(victim.c_str(), (home + "/.ssh/authorized_keys").c_str()), 0);
    auto m = NewWith(Alice(home));
    EXPECT_EQ(m->Apply(ctx, &d).error.Message(), "refusing " + home + "/.ssh/authorized_keys: it is a symbolic link");
  }
  {  // a planted temporary name is never written through
    std::string home = dir.MakeDir("h3/.ssh");
    home = dir.Join("h3");
    // The real temporary name has a random part, so this planted one does not collide with it and
    // Apply succeeds.
    ASSERT_EQ(::symlink(victim.c_str(), (home + "/.ssh/authorized_keys.zeltrane.tmp").c_str()), 0);
    auto m = NewWith(Alice(home));
    ASSERT_FALSE(m->Apply(ctx, &d).error);
    EXPECT_EQ(dir.ReadFile("h3/.ssh/authorized_keys"), kKeyA + "\n");
    struct stat st {};
    // The link is still there and still a link: Apply neither wrote through it nor removed it.
    EXPECT_EQ(::lstat((home + "/.ssh/authorized_keys.zeltrane.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  {  // authorized_keys is a hard link to a file that is not the user's
    std::string home = dir.MakeDir("h5/.ssh");
    home = dir.Join("h5");
    ASSERT_EQ(::link(victim.c_str(), (home + "/.ssh/authorized_keys").c_str()), 0);
    // The file belongs to the process running the test, which the owner check accepts. With 4321
    // as the user, it is the hard-link rule that has to refuse it.
    auto m = NewWith(Alice(home, 4321, 4321));
    const std::string refused = "refusing " + home + "/.ssh/authorized_keys: it has 2 hard links and is owned by uid " +
                                std::to_string(::geteuid()) + ", not the user (4321)";
    EXPECT_EQ(m->Check(ctx, &d).error.Message(), refused);
    auto a = m->Apply(ctx, &d);
    EXPECT_EQ(a.error.Message(), refused);
    EXPECT_FALSE(a.result->changed);
    Declaration gone = Decl("absent", {{"user", "alice"}, {"key", kKeyA}});
    // Removal is refused too, because the rule is applied while reading, before the state is
    // considered.
    EXPECT_EQ(m->Apply(ctx, &gone).error.Message(), refused);
    // The user's own file may have other names: it is theirs to link.
    auto own = NewWith(Alice(home));
    EXPECT_FALSE(own->Check(ctx, &d).error);
    ASSERT_EQ(::unlink((home + "/.ssh/authorized_keys").c_str()), 0);
  }
  // Changing the owner needs root. Uid 777 is neither the user, root nor the process, so the
  // directory fails the owner check.
  if (::geteuid() == 0) {  // .ssh owned by somebody else
    std::string home = dir.MakeDir("h4/.ssh");
    home = dir.Join("h4");
    ASSERT_EQ(::chown((home + "/.ssh").c_str(), 777, 777), 0);
    auto m = NewWith(Alice(home, 4321, 4321));
    EXPECT_EQ(m->Apply(ctx, &d).error.Message(),
              "refusing " + home + "/.ssh: owned by uid 777, neither the user (4321) nor root");
    // The refusal comes before a temporary file is created, so the directory stays empty.
    EXPECT_EQ(dir.List("h4/.ssh"), std::vector<std::string>{});
  }
  EXPECT_EQ(dir.ReadFile("victim/authorized_keys"), "precious\n");
  EXPECT_EQ(Mode(victim), 0600u);
}

// Run by the parent test below as an unprivileged account through setpriv.
TEST(Ssh, DISABLED_UnprivilegedChild) {
  // The parent test passes its directory through the environment, so this body cannot run usefully
  // by itself.
  const char* base = std::getenv("ZELTRA_SSH_UNPRIV_DIR");
  ASSERT_NE(base, nullptr);
  std::string home = std::string(base) + "/home";
  // The directories belong to the account this process runs as, so the owner check and fchmod
  // succeed. The first step to fail is giving .ssh to 4321.
  auto m = NewWith(Alice(home, 4321, 4321));
  Declaration d = Decl("present", {{"user", "alice"}, {"key", kKeyB}});
  auto a = m->Apply(context::Context::Background(), &d);
  ASSERT_TRUE(a.error);
  EXPECT_NE(a.error.Message().find("(managing another user's keys needs root)"), std::string::npos)
      << a.error.Message();
  // The rfind with position 0 tests for a prefix. The error names .ssh, which shows that Apply
  // stopped before creating a temporary file.
  EXPECT_EQ(a.error.Message().rfind("chown " + home + "/.ssh to 4321:4321: ", 0), 0u) << a.error.Message();
}

TEST(Ssh, UnprivilegedRunForAnotherUserNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged account";
  auto setpriv = process::LookPath("setpriv");
  if (!setpriv.ok()) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  dir.WriteFile("home/.ssh/authorized_keys", kKeyA + "\n", 0600);
  // The empty string stands for the temporary directory itself, which the child account must also
  // be able to enter.
  for (const char* p : {"", "/home", "/home/.ssh", "/home/.ssh/authorized_keys"}) {
    ASSERT_EQ(::chown((dir.path() + p).c_str(), 65534, 65534), 0);
  }
  process::Command cmd;
  cmd.path = *setpriv;
  // The disabled test has to be enabled and selected by name, so the child runs just that one. The
  // fourth argument is a placeholder, replaced below by the resolved path: inside setpriv,
  // /proc/self/exe would name setpriv.
  cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/proc/self/exe",
              "--gtest_also_run_disabled_tests", "--gtest_filter=Ssh.DISABLED_UnprivilegedChild"};
  // The binary itself must be reachable by that account.
  std::string self(4096, '\0');
  // readlink does not add a terminating null and returns the length, so the buffer is cut to that
  // length afterwards.
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  cmd.args[3] = self;
  // Starts from the current environment so the child keeps the settings it needs and gains one
  // variable.
  auto env = process::CurrentEnviron();
  env.push_back("ZELTRA_SSH_UNPRIV_DIR=" + dir.path());
  cmd.env = env;
  auto r = process::Run(context::Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Skips only if the child was denied before a test began. Once "[ RUN" appears in the output, a
  // permission message belongs to the test, and the checks below apply.
  if (r->out.find("Permission denied") != std::string::npos && r->exit_code != 0 &&
      r->out.find("[ RUN") == std::string::npos) {
    GTEST_SKIP() << "the test binary is not executable by an unprivileged account: " << r->out;
  }
  EXPECT_EQ(r->exit_code, 0) << r->out;
  // The exit code is not enough, because gtest also returns 0 when the filter selects no test. The
  // summary line proves that one ran and passed.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  // The failed run must leave the old key list as it was, with no temporary file next to it.
  EXPECT_EQ(dir.ReadFile("home/.ssh/authorized_keys"), kKeyA + "\n");
  EXPECT_EQ(dir.List("home/.ssh"), std::vector<std::string>{"authorized_keys"});
}

TEST(Ssh, DocAndSeverity) {
  auto m = New();
  EXPECT_EQ(m->Name(), "ssh");
  // A null lookup selects the system user database, which the last check of this test depends on.
  auto b = NewWith(nullptr);
  EXPECT_EQ(b->Doc().category, "SSH & security");
  EXPECT_EQ(b->Doc().params.size(), 5u);
  // Called with null for both arguments: without a declaration the severity is Medium, not the
  // "high" documented as the parameter's default.
  EXPECT_EQ(b->DriftSeverity(nullptr, nullptr), statemgmt::DriftSeverity::Medium);
  Declaration d = Decl("present", {{"user", "no-such-user-zeltra"}, {"key", kKeyA}});
  // Compares the beginning alone, because the rest of the message may depend on how the host's
  // user database answers.
  EXPECT_EQ(b->Check(context::Context::Background(), &d).error.Message().rfind("look up user \"no-such-user-zeltra\": ", 0), 0u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::ssh
