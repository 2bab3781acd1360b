// The vlan module against the real kernel, inside a fresh network
// namespace; skipped where the kernel has no 802.1Q driver.
#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/vlan/vlan.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::vlan {
namespace {

using testsupport::ToolOutput;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("vlan", "v").State(std::move(state)).Params(params).Build();
}

TEST(VlanNamespace, RealVlanOnVeth) {
  ZELTRA_NETNS_TEST();
  // The test creates and deletes links, so it stops here rather than touch the host's own network.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto ip = testsupport::FindTool("ip");
  if (!ip.ok()) GTEST_SKIP() << "ip (iproute2) is not installed";
  // A veth pair provides a parent link without any hardware. Empty output is what success looks
  // like for these commands.
  ASSERT_EQ(ToolOutput(*ip, {"link", "add", "vp0", "type", "veth", "peer", "name", "vp1"}), "");
  // A throwaway VLAN separates a kernel without the driver, which skips the test, from any other
  // `ip` error, which fails it below.
  std::string probe = ToolOutput(*ip, {"link", "add", "link", "vp0", "name", "probe.1", "type", "vlan", "id", "1"});
  if (probe.find("Unknown device type") != std::string::npos) {
    GTEST_SKIP() << "this kernel cannot create VLAN links (" << probe << "); the fake-tool tests cover the logic";
  }
  ASSERT_EQ(probe, "");
  // Removed so that the only VLAN on vp0 is the one the module creates.
  ASSERT_EQ(ToolOutput(*ip, {"link", "del", "probe.1"}), "");
  testsupport::TempDir dir;
  auto m = NewWith({dir.Join("networkd"), dir.Join("netplan")}, *ip);
  context::Context ctx = context::Context::Background();
  Declaration d = Decl("present", {{"name", "vp0.10"}, {"parent", "vp0"}, {"id", 10}});
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "created vlan vp0.10 (parent=vp0 id=10)");
  EXPECT_TRUE(m->Check(ctx, &d).result->matches);
  // Carries the name alone, because validation refuses a parent or ID with absent.
  Declaration gone = Decl("absent", {{"name", "vp0.10"}});
  ASSERT_FALSE(m->Apply(ctx, &gone).error);
  EXPECT_TRUE(m->Check(ctx, &gone).result->matches);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::vlan
