// The bond module against the real kernel, inside a fresh network
// namespace; skipped where the kernel has no bonding driver.
#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/bond/bond.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::bond {
namespace {

using testsupport::ToolOutput;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("bond", "b").State(std::move(state)).Params(params).Build();
}

TEST(BondNamespace, RealBondWithVethMembers) {
  ZELTRA_NETNS_TEST();
  // Must hold before the first `ip` command, since the test creates and deletes real links.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto ip = testsupport::FindTool("ip");
  if (!ip.ok()) GTEST_SKIP() << "ip (iproute2) is not installed";
  // Creating a throwaway bond is the probe for the driver. ToolOutput is empty when `ip` has
  // nothing to say, which is how success is recognised below.
  std::string probe = ToolOutput(*ip, {"link", "add", "probebond", "type", "bond"});
  if (probe.find("Unknown device type") != std::string::npos) {
    GTEST_SKIP() << "this kernel cannot create bond links (" << probe << "); the fake-tool tests cover the logic";
  }
  // Only an unknown device type skips the test; any other message is a genuine failure.
  ASSERT_EQ(probe, "");
  ASSERT_EQ(ToolOutput(*ip, {"link", "del", "probebond"}), "");
  ASSERT_EQ(ToolOutput(*ip, {"link", "add", "bm0", "type", "veth", "peer", "name", "bm1"}), "");
  testsupport::TempDir dir;
  auto m = NewWith({dir.Join("networkd"), dir.Join("netplan")}, *ip);
  context::Context ctx = context::Context::Background();
  // Without `persist` no boot files are involved, so this covers the runtime link alone. The
  // interval is passed to the kernel but does not appear in the diff.
  Declaration d = Decl("present", {{"name", "zbond0"}, {"mode", "active-backup"}, {"miimon", 100},
                                   {"members", value::Value(value::List{"bm0"})}});
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "created bond zbond0 mode=active-backup members=bm0");
  EXPECT_TRUE(m->Check(ctx, &d).result->matches);
  // Members are left out because validation rejects them with state absent; deleting the bond
  // releases bm0.
  Declaration gone = Decl("absent", {{"name", "zbond0"}});
  ASSERT_FALSE(m->Apply(ctx, &gone).error);
  EXPECT_TRUE(m->Check(ctx, &gone).result->matches);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::bond
