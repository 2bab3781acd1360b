/*
 * Checks that a command or test body run in new namespaces sees a network of its own, and that its
 * output and exit status come back to the caller. Some tests hand a command line to
 * RunInNewNamespaces and read the result; others open with ZELTRA_NETNS_TEST, after which the rest
 * of the body is the inner run. Link lists are compared as whole vectors, so an unexpected extra
 * interface fails a test as well as a lacking one.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::testsupport {
namespace {

// Names of the links `ip -o link show` lists.
std::vector<std::string> LinkNames(const std::string& out) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then lies past it and the
    // loop stops.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    // In "1: lo: <LOOPBACK>" a is 1 and b is 5, so the name is the 5 - 1 - 2 = 2 characters from
    // index 3: "lo".
    size_t a = line.find(": ");
    if (a == std::string::npos) continue;
    size_t b = line.find(':', a + 2);
    std::string name = line.substr(a + 2, b - a - 2);
    // A link tied to another is listed as "name@other"; only the part before the '@' is its name.
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    names.push_back(name);
  }
  return names;
}

TEST(NetnsTest, TestProcessIsInTheMachinesNamespace) {
  // The guard must see the outer test run as the machine's namespace.
  if (std::getenv("ZELTRA_NETNS_CHILD")) GTEST_SKIP() << "inner run";
  EXPECT_TRUE(InHostNetworkNamespace());
}

TEST(NetnsTest, RunInNewNamespacesSeesOnlyLoopback) {
  ZELTRA_REQUIRE_UNSHARE();
  auto r = RunInNewNamespaces({"ip", "-o", "link", "show"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->out;
  EXPECT_EQ(LinkNames(r->out), std::vector<std::string>{"lo"});
}

TEST(NetnsTest, LinkCreatedInsideIsNotSeenOutside) {
  ZELTRA_REQUIRE_UNSHARE();
  auto inside = RunInNewNamespaces({"/bin/sh", "-c", "ip link add zt-br1 type bridge && ip -o link show"});
  ASSERT_TRUE(inside.ok());
  ASSERT_TRUE(inside->Success()) << inside->out;
  EXPECT_EQ(LinkNames(inside->out), (std::vector<std::string>{"lo", "zt-br1"}));
  std::ifstream outside("/sys/class/net/zt-br1/ifindex");
  EXPECT_FALSE(outside.good());
}

TEST(NetnsTest, BodyRunsInsideNewNamespace) {
  ZELTRA_NETNS_TEST();
  // From here on this is the inner run.
  EXPECT_FALSE(InHostNetworkNamespace());
  {
    // Without the outer run's record the guard still tells (a fresh
    // namespace holds nothing but lo).
    ScopedEnv env;
    env.Unset("ZELTRA_NETNS_PARENT");
    EXPECT_FALSE(InHostNetworkNamespace());
  }
  ASSERT_TRUE(BringLoopbackUp().ok());
  auto ip = FindTool("ip");
  ASSERT_TRUE(ip.ok());
  // Changing interfaces here touches nothing outside.
  auto add = process::Run(context::Context::Background(),
                          process::Command{.path = *ip, .args = {"link", "add", "zt-br0", "type", "bridge"}});
  ASSERT_TRUE(add.ok());
  ASSERT_TRUE(add->Success()) << add->out;
  auto show = process::Run(context::Context::Background(), process::Command{.path = *ip, .args = {"-o", "link", "show"}});
  ASSERT_TRUE(show.ok());
  EXPECT_EQ(LinkNames(show->out), (std::vector<std::string>{"lo", "zt-br0"}));
}

TEST(NetnsTest, ExitStatusAndOutputComeBack) {
  ZELTRA_REQUIRE_UNSHARE();
  // The count of 1 is the single line for lo. The explicit exit gives the shell a status that
  // differs from the pipeline's 0.
  auto r = RunInNewNamespaces({"/bin/sh", "-c", "ip -o link show | wc -l; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "1\n");
}

TEST(NetnsTest, TempDirWithFileSystemsMountedOnItIsRemoved) {
  ZELTRA_NETNS_TEST();
  TempDir base;
  // Declared outside the block so that the paths can still be checked once the directory object is
  // gone.
  std::string top, nested;
  {
    TempDir dir("zeltra-test", base.path());
    top = dir.path();
    ASSERT_EQ(::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m"), 0);
    nested = dir.MakeDir("inner");
    // This file system is mounted inside the first one, so a plain unmount of the outer one fails
    // with EBUSY until this one is gone.
    ASSERT_EQ(::mount("tmpfs", nested.c_str(), "tmpfs", 0, "size=1m"), 0);
    dir.WriteFile("inner/file", "x");
  }
  struct stat st;
  EXPECT_NE(::lstat(nested.c_str(), &st), 0);
  EXPECT_NE(::lstat(top.c_str(), &st), 0) << "left behind: " << top;
  EXPECT_TRUE(base.List().empty());
}

}  // namespace
}  // namespace zeltra::testsupport
