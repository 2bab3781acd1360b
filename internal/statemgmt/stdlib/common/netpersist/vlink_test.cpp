/*
 * Tests how link queries are decoded and how their failures are sorted. ParseLinkShow gets literal
 * JSON, while LinkTool runs against a fake ip, so no real interface is touched.
 */
#include "internal/statemgmt/stdlib/common/netpersist/vlink.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/common/netpersist/fake_ip_test.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {
namespace {

TEST(LinkShow, Parse) {
  // The entry also has info_slave_kind "bridge"; the kind must come from info_kind, hence "veth".
  auto bond = ParseLinkShow(
      R"([{"ifindex":4,"ifname":"eth0","master":"br0","linkinfo":{"info_kind":"veth","info_slave_kind":"bridge"}}])");
  ASSERT_TRUE(bond.ok());
  ASSERT_TRUE(bond->has_value());
  EXPECT_EQ((*bond)->name, "eth0");
  EXPECT_EQ((*bond)->kind, "veth");
  EXPECT_EQ((*bond)->master, "br0");
  auto nic = ParseLinkShow(R"([{"ifname":"eno1","flags":["UP"]}])");
  EXPECT_EQ((*nic)->kind, "");
  EXPECT_EQ((*nic)->master, "");
  EXPECT_FALSE(ParseLinkShow("[]\n")->has_value());
  auto bad = ParseLinkShow("Device not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse `ip -d -j link show`: ", 0), 0u);
  // An object is valid JSON, but only an array is accepted.
  EXPECT_FALSE(ParseLinkShow(R"({"ifname":"x"})").ok());
}

TEST(LinkShow, ToolMissingAndNotFound) {
  context::Context ctx = context::Context::Background();
  // The null runner is harmless because the empty path makes Run return first.
  LinkTool none("", nullptr, "bridge: the ip (iproute2) binary was not found on PATH");
  EXPECT_EQ(none.GetLink(ctx, "br0").error().Message(), "bridge: the ip (iproute2) binary was not found on PATH");
  testing::FakeIp ip;
  LinkTool tool(testing::FakeIp::kPath, ip.Runner(), "x");
  auto r = tool.GetLink(ctx, "br0");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // A failure other than absence must reach the caller as an error, not as a missing link.
  ip.fail["-d -j link show"] = "RTNETLINK answers: Operation not permitted";
  EXPECT_EQ(tool.GetLink(ctx, "br0").error().Message(),
            "/fake/ip -d -j link show dev br0: exit 2: RTNETLINK answers: Operation not permitted");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::common::netpersist
