// The bridge module against the real kernel, inside a fresh network
// namespace.
#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/bridge/bridge.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::bridge {
namespace {

using testing::List;
using testsupport::TempDir;
using testsupport::ToolOutput;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("bridge", "lan").State(std::move(state)).Params(params).Build();
}

TEST(BridgeNamespace, RealBridgeWithVethPorts) {
  ZELTRA_NETNS_TEST();
  // Guards the host: the links below are real, so nothing may run outside the fresh namespace.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto ip = testsupport::FindTool("ip");
  if (!ip.ok()) GTEST_SKIP() << "ip (iproute2) is not installed";
  // Creates the pairs va0/va1 and vb0/vb1. The 0 ends become bridge ports, while va1 stays free to
  // serve later as a link of the wrong kind.
  for (const char* pair : {"va", "vb"}) {
    std::string out = ToolOutput(*ip, {"link", "add", std::string(pair) + "0", "type", "veth", "peer", "name",
                               std::string(pair) + "1"});
    ASSERT_EQ(out, "") << out;
  }
  TempDir dir;
  auto m = NewWith({dir.Join("networkd"), dir.Join("netplan")}, *ip);
  context::Context ctx = context::Context::Background();
  Declaration d = Decl("present", {{"name", "zbr0"}, {"members", List({"va0", "vb0"})}, {"stp", true},
                                   {"persist", "networkd"}});
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->diff, "created bridge zbr0 stp=true members=va0,vb0; wrote networkd persist");
  // Asks the kernel through `ip` directly, so the result does not rest on the module's own Check.
  EXPECT_NE(ToolOutput(*ip, {"-d", "link", "show", "dev", "va0"}).find("master zbr0"), std::string::npos);
  EXPECT_NE(ToolOutput(*ip, {"-d", "link", "show", "dev", "zbr0"}).find("stp_state 1"), std::string::npos);
  auto c = m->Check(ctx, &d);
  ASSERT_FALSE(c.error) << c.error.Message();
  EXPECT_TRUE(c.result->matches) << c.result->diff;
  // The second run has to find the link, both ports and the boot files as declared, and so change
  // nothing.
  auto again = m->Apply(ctx, &d);
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.result->changed);

  // A port taken out behind the module's back is attached again.
  ASSERT_EQ(ToolOutput(*ip, {"link", "set", "vb0", "nomaster"}), "");
  // va0 is still attached, so only vb0 is named, and Apply repairs that one port without creating
  // the bridge again.
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "bridge zbr0 member vb0 master \"\" → \"zbr0\"");
  EXPECT_EQ(m->Apply(ctx, &d).result->diff, "attached vb0 → zbr0");

  // A veth under a bridge declaration is refused, in both states.
  Declaration wrong = Decl("absent", {{"name", "va1"}});
  // The kind in the message comes from the kernel. The refusal is what keeps a mistyped name from
  // deleting an unrelated interface.
  EXPECT_EQ(m->Apply(ctx, &wrong).error.Message(),
            "bridge va1 exists as kind \"veth\"; refusing to delete a link that is not a bridge");

  // `persist` has to be given again: without it an absent declaration leaves the boot files alone.
  // The ports need not be listed.
  Declaration gone = Decl("absent", {{"name", "zbr0"}, {"persist", "networkd"}});
  auto r = m->Apply(ctx, &gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "removed bridge zbr0; removed networkd persist");
  // Confirms the removal from the kernel's side; `ip` reports an error text for a link that is
  // gone.
  EXPECT_NE(ToolOutput(*ip, {"link", "show", "dev", "zbr0"}).find("does not exist"), std::string::npos);
  EXPECT_TRUE(m->Check(ctx, &gone).result->matches);
  // Removing what is already absent counts as converged, not as an error.
  EXPECT_FALSE(m->Apply(ctx, &gone).result->changed);
  // The port's base .network file only matches the interface by name and is not tied to zbr0, so
  // removal leaves it in place.
  EXPECT_TRUE(dir.Exists("networkd/10-zeltra-va0.network"));
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::bridge
