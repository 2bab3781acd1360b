// The network module against the real kernel, inside a fresh network
// namespace.
#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/network/network.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::network {
namespace {

using testing::List;
using testsupport::TempDir;
using testsupport::ToolOutput;

Declaration Decl(value::Map params) {
  return testing::Decl("network", "nv0").State("present").Params(params).Build();
}

TEST(NetworkNamespace, AddressesMtuAndLinkState) {
  ZELTRA_NETNS_TEST();
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto ip = testsupport::FindTool("ip");
  if (!ip.ok()) GTEST_SKIP() << "ip (iproute2) is not installed";
  ASSERT_EQ(ToolOutput(*ip, {"link", "add", "nv0", "type", "veth", "peer", "name", "nv1"}), "");
  ASSERT_EQ(ToolOutput(*ip, {"link", "set", "nv1", "up"}), "");
  ASSERT_EQ(ToolOutput(*ip, {"addr", "add", "169.254.10.10/16", "dev", "nv0"}), "");
  ASSERT_EQ(ToolOutput(*ip, {"addr", "add", "fe80::99/64", "dev", "nv0", "nodad"}), "");
  TempDir dir;
  auto m = NewWith({dir.Join("networkd"), dir.Join("netplan")}, *ip);
  context::Context ctx = context::Context::Background();

  Declaration d = Decl({{"interface", "nv0"},
                        {"addresses", List({"192.0.2.10/24", "2001:DB8:0::10/64"})},
                        {"mtu", 1400},
                        {"up", true},
                        {"persist", "networkd"}});
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->diff,
            "mtu 1500 → 1400; addr +192.0.2.10/24,2001:db8::10/64; link down → up; persist(networkd) written");
  std::string shown = ToolOutput(*ip, {"addr", "show", "dev", "nv0"});
  EXPECT_NE(shown.find("mtu 1400"), std::string::npos) << shown;
  EXPECT_NE(shown.find("inet 192.0.2.10/24"), std::string::npos) << shown;
  EXPECT_NE(shown.find("inet6 2001:db8::10/64"), std::string::npos) << shown;
  auto c = m->Check(ctx, &d);
  ASSERT_FALSE(c.error) << c.error.Message();
  EXPECT_TRUE(c.result->matches) << c.result->diff;
  auto again = m->Apply(ctx, &d);
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.result->changed);
  EXPECT_EQ(dir.ReadFile("networkd/10-zeltra-nv0.network"),
            "# Managed by zeltrane-core (network module). Do not edit.\n[Match]\nName=nv0\n\n[Network]\n"
            "Address=192.0.2.10/24\nAddress=2001:db8::10/64\n\n[Link]\nMTUBytes=1400\n");

  // Renumbering: the new prefix length is a different address; link-local
  // addresses stay.
  Declaration renum = Decl({{"interface", "nv0"}, {"addresses", List({"192.0.2.10/25"})}});
  auto r = m->Apply(ctx, &renum);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "addr +192.0.2.10/25; addr -192.0.2.10/24,2001:db8::10/64");
  shown = ToolOutput(*ip, {"addr", "show", "dev", "nv0"});
  EXPECT_NE(shown.find("169.254.10.10/16"), std::string::npos) << shown;
  EXPECT_NE(shown.find("fe80::99/64"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("2001:db8::10"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("192.0.2.10/24"), std::string::npos) << shown;
  EXPECT_TRUE(m->Check(ctx, &renum).result->matches);
  EXPECT_FALSE(m->Apply(ctx, &renum).result->changed);

  Declaration down = Decl({{"interface", "nv0"}, {"up", false}});
  auto dn = m->Apply(ctx, &down);
  ASSERT_FALSE(dn.error) << dn.error.Message();
  EXPECT_EQ(dn.result->diff, "link up → down");
  EXPECT_NE(ToolOutput(*ip, {"link", "show", "dev", "nv0"}).find("state DOWN"), std::string::npos);
  EXPECT_TRUE(m->Check(ctx, &down).result->matches);

  Declaration missing = Decl({{"interface", "nv9"}, {"up", true}});
  EXPECT_EQ(m->Check(ctx, &missing).error.Message(), "network: interface not found: nv9");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::network
