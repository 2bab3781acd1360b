// A whole state file through the engine against the real kernel, inside a
// fresh network namespace: a bridge over two veth ports, its addresses and
// a route, with their boot files in a temporary directory.
#include <gtest/gtest.h>

#include "internal/statemgmt/parse.h"
#include "internal/statemgmt/resolve.h"
#include "internal/statemgmt/runner.h"
#include "internal/statemgmt/stdlib/bridge/bridge.h"
#include "internal/statemgmt/stdlib/network/network.h"
#include "internal/statemgmt/stdlib/route/route.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {
namespace {

using testsupport::ToolOutput;

constexpr const char* kStateFile = R"(
bridge:
  lan:
    state: present
    name: zbr0
    members: [sa0, sb0]
    persist: networkd
network:
  lan-addr:
    state: present
    interface: zbr0
    addresses: [192.0.2.1/24, 2001:db8:5::1/64]
    up: true
    persist: networkd
    require:
      - bridge: lan
route:
  far:
    state: present
    destination: 198.51.100.0/24
    gateway: 192.0.2.254
    interface: zbr0
    persist: networkd
    require:
      - network: lan-addr
  far6:
    state: present
    destination: 2001:db8:99::/48
    gateway: 2001:db8:5::fe
    interface: zbr0
    metric: 50
    require:
      - network: lan-addr
)";

TEST(NetworkStackNamespace, StateFileConvergesInOneRun) {
  ZELTRA_NETNS_TEST();
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto ip = testsupport::FindTool("ip");
  if (!ip.ok()) GTEST_SKIP() << "ip (iproute2) is not installed";
  for (const char* p : {"sa", "sb"}) {
    std::string a = std::string(p) + "0", b = std::string(p) + "1";
    ASSERT_EQ(ToolOutput(*ip, {"link", "add", a, "type", "veth", "peer", "name", b}), "");
    ASSERT_EQ(ToolOutput(*ip, {"link", "set", b, "up"}), "");
  }
  testsupport::TempDir dir;
  Dirs dirs{dir.Join("systemd/network"), dir.Join("netplan")};
  auto registry = NewRegistry();
  std::string ip_path = *ip;
  ASSERT_FALSE(registry->Register("bridge", [=] { return std::unique_ptr<Module>(bridge::NewWith(dirs, ip_path)); }));
  ASSERT_FALSE(registry->Register("network", [=] { return std::unique_ptr<Module>(network::NewWith(dirs, ip_path)); }));
  ASSERT_FALSE(registry->Register("route", [=] { return std::unique_ptr<Module>(route::NewWith(dirs, ip_path)); }));

  auto file = Parse(kStateFile);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto decls = Resolver().Resolve(file->get());
  ASSERT_TRUE(decls.ok()) << decls.error().Message();
  Runner runner = NewRunner(registry);
  context::Context ctx = context::Context::Background();

  auto first = runner.Run(ctx, *decls);
  ASSERT_FALSE(first.error) << first.error.Message();
  ASSERT_TRUE(first.report);
  EXPECT_EQ(first.report->total, 4);
  EXPECT_EQ(first.report->changed, 4);
  for (const auto& r : first.report->results) {
    EXPECT_EQ(r.outcome, Outcome::Changed) << r.decl_id;
    ASSERT_TRUE(r.test.has_value()) << r.decl_id;
    EXPECT_TRUE(*r.test) << r.decl_id;
  }

  auto second = runner.Run(ctx, *decls);
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_EQ(second.report->unchanged, 4);
  EXPECT_EQ(second.report->changed, 0);
  for (const auto& r : second.report->results) {
    EXPECT_EQ(r.outcome, Outcome::Unchanged) << r.decl_id << ": " << (r.check ? r.check->diff : "");
  }

  std::string shown = ToolOutput(*ip, {"route", "show", "198.51.100.0/24"});
  EXPECT_NE(shown.find("via 192.0.2.254 dev zbr0"), std::string::npos) << shown;
  shown = ToolOutput(*ip, {"-6", "route", "show", "2001:db8:99::/48"});
  EXPECT_NE(shown.find("via 2001:db8:5::fe dev zbr0"), std::string::npos) << shown;

  const std::string head = "# Managed by zeltrane-core. Do not edit.\n";
  EXPECT_EQ(dir.ReadFile("systemd/network/10-zeltra-zbr0.netdev"),
            head + "[NetDev]\nName=zbr0\nKind=bridge\n[Bridge]\nSTP=no\n");
  EXPECT_EQ(dir.ReadFile("systemd/network/10-zeltra-sa0.network.d/zeltra-bridge-zbr0.conf"),
            head + "[Network]\nBridge=zbr0\n");
  EXPECT_EQ(dir.ReadFile("systemd/network/10-zeltra-sb0.network"), head + "[Match]\nName=sb0\n");
  EXPECT_EQ(dir.ReadFile("systemd/network/10-zeltra-zbr0.network"),
            "# Managed by zeltrane-core (network module). Do not edit.\n[Match]\nName=zbr0\n\n[Network]\n"
            "Address=192.0.2.1/24\nAddress=2001:db8:5::1/64\n");
  EXPECT_EQ(dir.ReadFile("systemd/network/10-zeltra-zbr0.network.d/198-51-100-0_24-main.conf"),
            "# Managed by zeltrane-core (route module). Do not edit.\n[Route]\nDestination=198.51.100.0/24\n"
            "Gateway=192.0.2.254\n");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::netpersist
