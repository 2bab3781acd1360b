// The route module against the real kernel, inside a fresh network
// namespace: IPv4 and IPv6, via, dev, metric and table.
#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/route/route.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::route {
namespace {

using testsupport::TempDir;
using testsupport::ToolOutput;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("route", "r").State(std::move(state)).Params(params).Build();
}

TEST(RouteNamespace, Ipv4AndIpv6Routes) {
  ZELTRA_NETNS_TEST();
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto ip = testsupport::FindTool("ip");
  if (!ip.ok()) GTEST_SKIP() << "ip (iproute2) is not installed";
  for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
           {"link", "add", "rt0", "type", "veth", "peer", "name", "rt1"},
           {"link", "set", "rt0", "up"},
           {"link", "set", "rt1", "up"},
           {"addr", "add", "192.0.2.1/24", "dev", "rt0"},
           {"addr", "add", "2001:db8::1/64", "dev", "rt0", "nodad"}}) {
    ASSERT_EQ(ToolOutput(*ip, cmd), "");
  }
  TempDir dir;
  auto m = NewWith({dir.Join("networkd"), dir.Join("netplan")}, *ip);
  context::Context ctx = context::Context::Background();

  struct Case {
    value::Map present;
    std::string added;
    std::string shown_args;
    std::string shown;
  } cases[] = {
      {{{"destination", "198.51.100.0/24"}, {"gateway", "192.0.2.254"}, {"interface", "rt0"}, {"metric", 50},
        {"table", 100}, {"persist", "networkd"}},
       "added route 198.51.100.0/24 metric 50 table 100 (via 192.0.2.254 dev rt0); wrote networkd persist",
       "route show table 100", "198.51.100.0/24 via 192.0.2.254 dev rt0 metric 50"},
      {{{"destination", "203.0.113.7"}, {"interface", "rt0"}},
       "added route 203.0.113.7/32 (dev rt0)", "route show", "203.0.113.7 dev rt0"},
      {{{"destination", "2001:db8:1::/64"}, {"gateway", "2001:db8::2"}, {"interface", "rt0"}, {"persist", "netplan"}},
       "added route 2001:db8:1::/64 (via 2001:db8::2 dev rt0); wrote netplan persist", "-6 route show",
       "2001:db8:1::/64 via 2001:db8::2 dev rt0"},
      {{{"destination", "::/0"}, {"gateway", "2001:db8::fe"}, {"metric", 300}, {"table", "7"}},
       "added route ::/0 metric 300 table 7 (via 2001:db8::fe)", "-6 route show table 7",
       "default via 2001:db8::fe dev rt0 metric 300"},
  };
  for (auto& c : cases) {
    Declaration d = Decl("present", c.present);
    auto a = m->Apply(ctx, &d);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_EQ(a.result->diff, c.added);
    std::vector<std::string> args;
    for (size_t i = 0, j; i < c.shown_args.size(); i = j + 1) {
      j = c.shown_args.find(' ', i);
      if (j == std::string::npos) j = c.shown_args.size();
      args.push_back(c.shown_args.substr(i, j - i));
    }
    std::string shown = ToolOutput(*ip, args);
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    auto check = m->Check(ctx, &d);
    ASSERT_FALSE(check.error) << check.error.Message();
    EXPECT_TRUE(check.result->matches) << c.added << ": " << check.result->diff;
    auto again = m->Apply(ctx, &d);
    ASSERT_FALSE(again.error);
    EXPECT_FALSE(again.result->changed) << again.result->diff;

    c.present.erase("gateway");
    Declaration gone = Decl("absent", c.present);
    auto r = m->Apply(ctx, &gone);
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_TRUE(r.result->changed);
    shown = ToolOutput(*ip, args);
    EXPECT_EQ(shown.find(c.shown), std::string::npos) << shown;
    EXPECT_TRUE(m->Check(ctx, &gone).result->matches);
    EXPECT_FALSE(m->Apply(ctx, &gone).result->changed);
  }
  EXPECT_EQ(dir.ReadFile("networkd/10-zeltra-rt0.network"), "# Managed by zeltrane-core. Do not edit.\n[Match]\n"
                                                            "Name=rt0\n");
  EXPECT_EQ(dir.List("networkd/10-zeltra-rt0.network.d"), std::vector<std::string>{});
  EXPECT_EQ(dir.List("netplan"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::route
