// A state file with a group, an account in it, a kernel parameter of the
// test's own network namespace, a cron job of that account and a guarded
// command,
// converged through the engine's runner with the real account tools inside
// private namespaces, then found unchanged on the second run.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>

#include "internal/statemgmt/parse.h"
#include "internal/statemgmt/resolve.h"
#include "internal/statemgmt/runner.h"
#include "internal/statemgmt/stdlib/cmd/cmd.h"
#include "internal/statemgmt/stdlib/cron/cron.h"
#include "internal/statemgmt/stdlib/group/group.h"
#include "internal/statemgmt/stdlib/sysctl/sysctl.h"
#include "internal/statemgmt/stdlib/user/user.h"
#include "tests/support/fake_tools.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Compares the machine's account files and IPv4 forwarding before and after the test; only in
// the outer run, since the inner one sees its own overlay.
class HostFilesGuard {
 public:
  HostFilesGuard() : active_(testsupport::InHostNetworkNamespace()) {
    if (!active_) return;
    passwd_ = ReadFile("/etc/passwd");
    group_ = ReadFile("/etc/group");
    forward_ = ReadFile("/proc/sys/net/ipv4/ip_forward");
  }
  ~HostFilesGuard() {
    if (!active_) return;
    EXPECT_EQ(ReadFile("/etc/passwd"), passwd_);
    EXPECT_EQ(ReadFile("/etc/group"), group_);
    EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/ip_forward"), forward_);
  }

 private:
  bool active_;
  std::string passwd_, group_, forward_;
};

TEST(SysadminConverge, GroupUserSysctlCronAndCommandConvergeThenStayUnchanged) {
  HostFilesGuard host_files;
  ZELTRA_NETNS_TEST();
  testsupport::ScopedEnv env;
  env.Set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  if (kit::FindTool("useradd").empty() || kit::FindTool("groupadd").empty()) GTEST_SKIP() << "no shadow tools here";

  TempDir dir;
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64m"), 0);
  for (std::string top : {"etc", "var"}) {
    std::string upper = dir.MakeDir(top + "-upper"), work = dir.MakeDir(top + "-work");
    std::string opts = "lowerdir=/" + top + ",upperdir=" + upper + ",workdir=" + work;
    ASSERT_EQ(::mount("overlay", ("/" + top).c_str(), "overlay", 0, opts.c_str()), 0) << top;
  }
  ASSERT_EQ(::mount("tmpfs", "/home", "tmpfs", 0, "size=16m"), 0);
  std::string marker = dir.Join("bootstrapped");

  // No cron daemon package on the test machines: a stand-in `crontab` keeps
  // each user's table in the test's own spool and refuses unknown users, so
  // the job only converges once the account exists.
  std::string spool = dir.MakeDir("crontabs");
  testsupport::FakeTools tools;
  tools.AddTool("crontab",
                "/usr/bin/id \"$3\" >/dev/null 2>&1 || /usr/bin/id \"$2\" >/dev/null 2>&1 || "
                "{ echo \"crontab: user unknown\" >&2; exit 1; }\n"
                "if [ \"$1\" = -l ]; then\n"
                "  [ -f " + spool + "/\"$3\" ] || { echo \"no crontab for $3\" >&2; exit 1; }\n"
                "  /bin/cat " + spool + "/\"$3\"; exit 0\nfi\n"
                "[ \"$1\" = -u ] && [ \"$3\" = - ] || exit 2\n"
                "/bin/cat > " + spool + "/\"$2\"\n");
  cron::Options cron_opts;
  cron_opts.path_env = tools.PathEnv();

  auto registry = NewRegistry();
  ASSERT_FALSE(registry->Register("group", [] { return group::New(); }));
  ASSERT_FALSE(registry->Register("user", [] { return user::New(); }));
  ASSERT_FALSE(registry->Register("cmd", [] { return cmd::New(); }));
  ASSERT_FALSE(registry->Register("sysctl", [] { return sysctl::New(); }));
  ASSERT_FALSE(registry->Register("cron", [&] { return cron::NewWithOptions(cron_opts); }));

  const std::string state = R"(metadata:
  name: sysadmin
group:
  zltapp:
    state: present
    gid: 45678
user:
  zltsvc:
    state: present
    uid: 45679
    group: zltapp
    groups: [zltapp]
    home: /home/zltsvc
    shell: /bin/sh
    create_home: true
    require:
      - group: zltapp
sysctl:
  net.ipv4.ip_forward:
    state: present
    value: "1"
cron:
  rotate-logs:
    state: present
    user: zltsvc
    schedule: "15 3 * * *"
    command: /bin/true
    require:
      - user: zltsvc
cmd:
  bootstrap:
    state: run
    command: id zltsvc > )" + marker + R"(
    creates: )" + marker + R"(
    require:
      - user: zltsvc
)";
  auto file = Parse(state);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto order = Resolver().Resolve(file->get());
  ASSERT_TRUE(order.ok()) << order.error().Message();
  Runner runner = NewRunner(registry);

  auto first = runner.Run(context::Context(), *order);
  ASSERT_FALSE(first.error) << first.error.Message();
  EXPECT_EQ(first.report->changed, 5);
  EXPECT_EQ(first.report->failed, 0);
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/ip_forward"), "1\n") << "set in the test's own network namespace";
  std::string table = ReadFile(spool + "/zltsvc");
  EXPECT_NE(table.find("# zeltrane-cron: rotate-logs\n15 3 * * * /bin/true\n"), std::string::npos) << table;
  std::string id_output = ReadFile(marker);
  EXPECT_NE(id_output.find("uid=45679(zltsvc) gid=45678(zltapp)"), std::string::npos) << id_output;

  auto second = runner.Run(context::Context(), *order);
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_EQ(second.report->changed, 0);
  EXPECT_EQ(second.report->unchanged, 5);
  for (const auto& r : second.report->results) EXPECT_EQ(r.outcome, Outcome::Unchanged) << r.decl_id;
}

// The namespaced run above never reaches the machine's own files.
TEST(SysadminConverge, OuterRunLeavesHostAccountFilesAlone) {
  const std::string passwd = ReadFile("/etc/passwd");
  EXPECT_EQ(passwd.find("zltsvc:"), std::string::npos);
  EXPECT_EQ(ReadFile("/etc/group").find("zltapp:"), std::string::npos);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib
