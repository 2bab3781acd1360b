#include "internal/statemgmt/stdlib/common/netpersist/netpersist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {
namespace {

using testsupport::TempDir;

constexpr const char* kHead = "# Managed by zeltrane-core. Do not edit.\n";

TEST(NetpersistNames, InterfaceNamePattern) {
  for (const char* ok : {"eth0", "bond0", "eth0.10", "br-lan_1", "a", "abcdefghijklmno"}) {
    EXPECT_TRUE(ValidInterfaceName(ok)) << ok;
  }
  for (const char* bad : {"", "abcdefghijklmnop", "eth0\n", "eth/0", "eth 0", "eth*", "../x", "eth0;"}) {
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
  }
  EXPECT_TRUE(ValidBackend("networkd"));
  EXPECT_TRUE(ValidBackend("netplan"));
  EXPECT_TRUE(ValidBackend("auto"));
  EXPECT_FALSE(ValidBackend("Auto"));
  EXPECT_FALSE(ValidBackend("ifupdown"));
}

TEST(NetpersistNames, Paths) {
  Dirs d;
  EXPECT_EQ(NetworkPath(d, "eth0"), "/etc/systemd/network/10-zeltra-eth0.network");
  EXPECT_EQ(NetdevPath(d, "bond0"), "/etc/systemd/network/10-zeltra-bond0.netdev");
  EXPECT_EQ(NetplanPath(d, "eth0"), "/etc/netplan/90-zeltra-eth0.yaml");
  EXPECT_EQ(NetworkDropinPath(d, "eth0", "zeltra-bond-bond0"),
            "/etc/systemd/network/10-zeltra-eth0.network.d/zeltra-bond-bond0.conf");
  EXPECT_EQ(NetplanRoutePath(d, "10-0-0-0_24-main"), "/etc/netplan/90-zeltra-route-10-0-0-0_24-main.yaml");
  EXPECT_EQ(NetplanDevicePath(d, "bond", "bond0"), "/etc/netplan/90-zeltra-bond-bond0.yaml");
  NetdevPersist p{d, "networkd", "bond", "bond0"};
  EXPECT_EQ(p.DropinSlug(), "zeltra-bond-bond0");
  EXPECT_EQ(p.DropinGlob(), "/etc/systemd/network/10-zeltra-*.network.d/zeltra-bond-bond0.conf");
}

TEST(NetpersistRender, Texts) {
  EXPECT_EQ(MinimalBase("eth0"), std::string(kHead) + "[Match]\nName=eth0\n");
  EXPECT_EQ(RenderNetdev("br0", "bridge", "[Bridge]\nSTP=yes\n"),
            std::string(kHead) + "[NetDev]\nName=br0\nKind=bridge\n[Bridge]\nSTP=yes\n");
  EXPECT_EQ(RenderEnslave("Bond", "bond0"), std::string(kHead) + "[Network]\nBond=bond0\n");
}

TEST(NetpersistFiles, ReadWriteRemove) {
  TempDir t;
  auto missing = Read(t.Join("none/x.network"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->present);
  auto dir = Read(t.MakeDir("adir"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message().rfind("read " + t.Join("adir") + ": ", 0), 0u) << dir.error().Message();

  ::umask(077);  // the files must still come out 0644
  std::string path = t.Join("a/b/10-zeltra-eth0.network");
  ASSERT_FALSE(Write(path, "x\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(t.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ::umask(022);
  ASSERT_FALSE(Write(path, "y\n"));
  EXPECT_EQ(Read(path)->content, "y\n");
  EXPECT_EQ(t.List("a/b"), std::vector<std::string>{"10-zeltra-eth0.network"});  // no temporary left

  t.WriteFile("blocker", "");
  Error err = Write(t.Join("blocker/sub/f"), "z");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("mkdir " + t.Join("blocker/sub") + ": ", 0), 0u) << err.Message();

  EXPECT_FALSE(Remove(path));
  EXPECT_FALSE(Remove(path));  // already gone
  EXPECT_FALSE(RemoveMatching(t.Join("a/*/nothing-*.conf")));
}

TEST(NetpersistFiles, DetectBackend) {
  TempDir t;
  Dirs d{t.Join("networkd"), t.Join("netplan")};
  EXPECT_EQ(DetectBackend(d), "networkd");
  t.WriteFile("netplan", "not a dir");
  EXPECT_EQ(DetectBackend(d), "networkd");
  t.MakeDir("real");
  Dirs l{t.Join("networkd"), t.Join("link")};
  ASSERT_EQ(::symlink(t.Join("real").c_str(), l.netplan.c_str()), 0);
  EXPECT_EQ(DetectBackend(l), "netplan");
}

NetdevPersist BondFiles(const Dirs& d, std::string backend) {
  NetdevPersist p{d, std::move(backend), "bond", "bond0"};
  p.netdev = RenderNetdev("bond0", "bond", "[Bond]\nMode=802.3ad\nMIIMonitorSec=100ms\n");
  p.enslave = {{"eth0", RenderEnslave("Bond", "bond0")}, {"eth1", RenderEnslave("Bond", "bond0")}};
  p.netplan = std::string(kHead) + "network:\n  version: 2\n  bonds:\n    bond0:\n";
  return p;
}

TEST(NetpersistNetdev, NetworkdLifecycle) {
  TempDir t;
  Dirs d{t.Join("nd"), t.Join("np")};
  NetdevPersist p = BondFiles(d, "networkd");
  t.WriteFile("nd/10-zeltra-eth1.network", "# mine\n");  // somebody else's .network stays
  EXPECT_TRUE(*p.PresentDrift());
  EXPECT_FALSE(*p.AbsentDrift());
  ASSERT_FALSE(p.Write());
  EXPECT_FALSE(*p.PresentDrift());
  EXPECT_EQ(t.ReadFile("nd/10-zeltra-bond0.netdev"),
            std::string(kHead) + "[NetDev]\nName=bond0\nKind=bond\n[Bond]\nMode=802.3ad\nMIIMonitorSec=100ms\n");
  EXPECT_EQ(t.ReadFile("nd/10-zeltra-eth0.network.d/zeltra-bond-bond0.conf"),
            std::string(kHead) + "[Network]\nBond=bond0\n");
  EXPECT_EQ(t.ReadFile("nd/10-zeltra-eth0.network"), std::string(kHead) + "[Match]\nName=eth0\n");
  EXPECT_EQ(t.ReadFile("nd/10-zeltra-eth1.network"), "# mine\n");

  // A missing stub is drift; whitespace-only changes are drift too.
  ::unlink(t.Join("nd/10-zeltra-eth0.network").c_str());
  EXPECT_TRUE(*p.PresentDrift());
  ASSERT_FALSE(p.Write());
  EXPECT_FALSE(*p.PresentDrift());
  t.WriteFile("nd/10-zeltra-eth1.network.d/zeltra-bond-bond0.conf", std::string(kHead) + "[Network]\nBond=bond0 \n");
  EXPECT_TRUE(*p.PresentDrift());

  // Absent finds drop-ins even of members no longer declared.
  NetdevPersist gone{d, "networkd", "bond", "bond0"};
  t.WriteFile("nd/10-zeltra-eth7.network.d/zeltra-bond-bond0.conf", "old\n");
  t.WriteFile("nd/10-zeltra-eth7.network.d/zeltra-bridge-bond0.conf", "other link\n");
  EXPECT_TRUE(*gone.AbsentDrift());
  ASSERT_FALSE(gone.Remove());
  EXPECT_FALSE(*gone.AbsentDrift());
  EXPECT_FALSE(t.Exists("nd/10-zeltra-bond0.netdev"));
  EXPECT_FALSE(t.Exists("nd/10-zeltra-eth7.network.d/zeltra-bond-bond0.conf"));
  EXPECT_TRUE(t.Exists("nd/10-zeltra-eth7.network.d/zeltra-bridge-bond0.conf"));
  EXPECT_TRUE(t.Exists("nd/10-zeltra-eth0.network"));  // stubs stay
  EXPECT_TRUE(t.Exists("nd/10-zeltra-eth0.network.d"));

  // Only the drop-in left is still a leftover.
  t.WriteFile("nd/10-zeltra-eth0.network.d/zeltra-bond-bond0.conf", "x");
  EXPECT_TRUE(*gone.AbsentDrift());
}

TEST(NetpersistNetdev, NetplanAndBadBackends) {
  TempDir t;
  Dirs d{t.Join("nd"), t.Join("np")};
  NetdevPersist p = BondFiles(d, "netplan");
  EXPECT_TRUE(*p.PresentDrift());
  ASSERT_FALSE(p.Write());
  EXPECT_FALSE(*p.PresentDrift());
  EXPECT_EQ(t.ReadFile("np/90-zeltra-bond-bond0.yaml"), p.netplan);
  EXPECT_FALSE(t.Exists("nd"));
  EXPECT_TRUE(*p.AbsentDrift());
  ASSERT_FALSE(p.Remove());
  EXPECT_FALSE(*p.AbsentDrift());

  for (const char* b : {"auto", "", "Networkd"}) {
    NetdevPersist bad = BondFiles(d, b);
    std::string want = std::string("unsupported persist backend \"") + b + "\"";
    EXPECT_EQ(bad.PresentDrift().error().Message(), want);
    EXPECT_EQ(bad.AbsentDrift().error().Message(), want);
    EXPECT_EQ(bad.Write().Message(), want);
    EXPECT_EQ(bad.Remove().Message(), want);
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::netpersist
