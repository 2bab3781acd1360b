#include "internal/statemgmt/stdlib/route/route.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/common/netpersist/fake_ip_test.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::route {
namespace {

using common::netpersist::testing::FakeIp;
using common::netpersist::testing::FakeRoute;
using testsupport::TempDir;

constexpr const char* kHead = "# Managed by zeltrane-core (route module). Do not edit.\n";

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("route", "r").State(std::move(state)).Params(params).Build();
}

TEST(RouteParams, Validation) {
  auto m = NewWith({}, "");
  struct Case {
    std::string state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"present", {{"destination", " 10.0.0.5 "}, {"gateway", "192.168.1.1"}, {"metric", " 100 "}, {"table", 100},
                   {"persist", "NETWORKD"}, {"interface", "eth0"}},
       ""},
      {"present", {{"destination", "2001:db8::1"}, {"interface", "eth0"}, {"table", "vpn"}}, ""},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"table", 100.0}}, ""},
      {"absent", {{"destination", "10.0.0.0/24"}}, ""},
      {"absent", {{"destination", "10.0.0.0/24"}, {"metric", 0}}, ""},
      {"present", {{"destination", "10.0.0.0/24"}}, "present requires at least one of gateway / interface"},
      {"present", {{"gateway", "10.0.0.1"}}, "destination: required"},
      {"present", {{"destination", "10.0.0.0/24"}, {"via", "x"}},
       "unknown param \"via\" (allowed: destination, gateway, interface, metric, table, persist, severity)"},
      {"present", {{"destination", "somewhere"}, {"interface", "eth0"}},
       "destination: not a CIDR or IP (invalid IP address \"somewhere\")"},
      {"present", {{"destination", 10}}, "destination: expected string, got int"},
      {"present", {{"destination", "10.0.0.0/24"}, {"gateway", "router"}},
       "gateway: not an IP (invalid IP address \"router\")"},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0;x"}},
       "interface: \"eth0;x\" is not a valid Linux interface name"},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"metric", -1}},
       "metric: out of range; got -1"},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"metric", 4294967296LL}},
       "metric: out of range; got 4294967296"},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"metric", 1.5}},
       "metric: expected a whole number, got 1.5"},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"table", 1.5}},
       "table: expected an integer or string, got 1.5"},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"table", true}},
       "table: expected string or int, got bool"},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"table", "my table"}},
       "table: \"my table\" contains unsupported characters"},
      {"present", {{"destination", "10.0.0.0/24"}, {"gateway", "10.0.0.1"}, {"persist", "netplan"}},
       "persist requires interface (the route's output interface; a gateway-only route can't be rendered to "
       "networkd/netplan)"},
      {"absent", {{"destination", "10.0.0.0/24"}, {"persist", "networkd"}},
       "persist requires interface (the route's output interface; a gateway-only route can't be rendered to "
       "networkd/netplan)"},
      {"present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"persist", "yes"}},
       "persist: must be one of networkd, netplan, auto; got \"yes\""},
      {"gone", {{"destination", "10.0.0.0/24"}}, "invalid state \"gone\""},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

class RouteFake : public common::netpersist::testing::FakeIpModuleTest {
 protected:
  RouteFake() : FakeIpModuleTest(NewWith, {{"eth0", {}}}) {}
};

TEST_F(RouteFake, PresentWithPersistThenAbsent) {
  Declaration d = Decl("present", {{"destination", "10.0.0.0/24"}, {"gateway", "192.168.1.1"}, {"interface", "eth0"},
                                   {"metric", 100}, {"table", 100}, {"persist", "networkd"}});
  auto c = Check(d);
  ASSERT_FALSE(c.error) << c.error.Message();
  EXPECT_EQ(c.result->diff, "route 10.0.0.0/24 metric 100 table 100 not present → add; route 10.0.0.0/24 metric 100 "
                            "table 100 persist (networkd) out of date");
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "added route 10.0.0.0/24 metric 100 table 100 (via 192.168.1.1 dev eth0); wrote "
                            "networkd persist");
  EXPECT_EQ(ip_.calls, (std::vector<std::string>{
                           "-j route show table 100 exact 10.0.0.0/24 metric 100",
                           "-j route show table 100 exact 10.0.0.0/24 metric 100",
                           "route replace 10.0.0.0/24 via 192.168.1.1 dev eth0 metric 100 table 100"}));
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.network.d/10-0-0-0_24-100-m100.conf"),
            std::string(kHead) + "[Route]\nDestination=10.0.0.0/24\nGateway=192.168.1.1\nMetric=100\nTable=100\n");
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.network"), common::netpersist::MinimalBase("eth0"));
  EXPECT_TRUE(*m_->Test(ctx_, &d));
  EXPECT_EQ(Apply(d).result->comment, "already converged");

  Declaration gone = Decl("absent", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"metric", 100},
                                     {"table", 100}, {"persist", "networkd"}});
  EXPECT_EQ(Check(gone).result->diff, "route 10.0.0.0/24 metric 100 table 100 present (via 192.168.1.1 dev eth0); "
                                      "want absent; route 10.0.0.0/24 metric 100 table 100 persist file present; "
                                      "want removed");
  auto r = Apply(gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "removed route 10.0.0.0/24 metric 100 table 100 (via 192.168.1.1 dev eth0); removed "
                            "networkd persist");
  EXPECT_EQ(ip_.calls.back(), "route del 10.0.0.0/24 metric 100 table 100");
  EXPECT_TRUE(ip_.routes.empty());
  EXPECT_TRUE(dir_.Exists("networkd/10-zeltra-eth0.network"));  // the stub stays
  EXPECT_TRUE(Check(gone).result->matches);
}

TEST_F(RouteFake, MatchReplaceAndStubOnlyDrift) {
  ip_.routes.push_back({false, "10.1.0.0/16", "192.168.1.1", "eth0", "main", 0});
  Declaration gw_only = Decl("present", {{"destination", "10.1.0.0/16"}, {"gateway", "192.168.1.1"}});
  EXPECT_TRUE(Check(gw_only).result->matches);
  Declaration other = Decl("present", {{"destination", "10.1.0.0/16"}, {"gateway", "192.168.1.254"}});
  EXPECT_EQ(Check(other).result->diff, "route 10.1.0.0/16 differs: via 192.168.1.1 dev eth0 → via 192.168.1.254");
  auto a = Apply(other);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->diff, "replaced route 10.1.0.0/16: via 192.168.1.1 dev eth0 → via 192.168.1.254");
  EXPECT_EQ(ip_.calls.back(), "route replace 10.1.0.0/16 via 192.168.1.254 table main");

  // Current drop-in, missing stub: only files are written.
  Declaration p = Decl("present", {{"destination", "10.1.0.0/16"}, {"interface", "eth0"}, {"persist", "networkd"}});
  ip_.routes[0] = {false, "10.1.0.0/16", "", "eth0", "main", 0};
  dir_.WriteFile("networkd/10-zeltra-eth0.network.d/10-1-0-0_16-main.conf",
                 std::string(kHead) + "[Route]\nDestination=10.1.0.0/16\n");
  EXPECT_EQ(Check(p).result->diff, "route 10.1.0.0/16 persist (networkd) out of date");
  size_t n = ip_.Changes().size();
  EXPECT_EQ(Apply(p).result->diff, "wrote networkd persist");
  EXPECT_EQ(ip_.Changes().size(), n);
  EXPECT_TRUE(dir_.Exists("networkd/10-zeltra-eth0.network"));
}

TEST_F(RouteFake, Ipv6UsesFamilyFlagAndDefault) {
  Declaration d = Decl("present", {{"destination", "::/0"}, {"gateway", "2001:DB8::1"}, {"interface", "eth0"},
                                   {"persist", "netplan"}});
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "added route ::/0 (via 2001:db8::1 dev eth0); wrote netplan persist");
  EXPECT_EQ(ip_.calls, (std::vector<std::string>{"-6 -j route show table main exact ::/0",
                                                 "-6 route replace ::/0 via 2001:db8::1 dev eth0 table main"}));
  EXPECT_EQ(dir_.ReadFile("netplan/90-zeltra-route---_0-main.yaml"),
            std::string(kHead) + "network:\n  version: 2\n  ethernets:\n    eth0:\n      routes:\n        - to: ::/0\n"
                                 "          via: 2001:db8::1\n");
  auto c = Check(d);
  EXPECT_TRUE(c.result->matches) << c.result->diff;
  Declaration gone = Decl("absent", {{"destination", "::/0"}});
  auto r = Apply(gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "removed route ::/0 (via 2001:db8::1 dev eth0)");
  EXPECT_EQ(ip_.calls.back(), "-6 route del ::/0 table main");
}

TEST_F(RouteFake, SlugsAndNetplanBodies) {
  Declaration d = Decl("present", {{"destination", "2001:db8::/64"}, {"interface", "eth0"}, {"table", "200"},
                                   {"metric", 0}, {"persist", "auto"}});
  dir_.MakeDir("netplan");
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "added route 2001:db8::/64 metric 0 table 200 (dev eth0); wrote auto persist");
  EXPECT_EQ(dir_.ReadFile("netplan/90-zeltra-route-2001-db8--_64-200-m0.yaml"),
            std::string(kHead) + "network:\n  version: 2\n  ethernets:\n    eth0:\n      routes:\n        - to: "
                                 "2001:db8::/64\n          metric: 0\n          table: 200\n");
  // Two metrics are two routes with two files.
  for (int metric : {100, 200}) {
    Declaration m = Decl("present", {{"destination", "10.0.0.0/24"}, {"interface", "eth0"}, {"metric", metric},
                                     {"persist", "networkd"}});
    ASSERT_FALSE(Apply(m).error);
  }
  EXPECT_TRUE(dir_.Exists("networkd/10-zeltra-eth0.network.d/10-0-0-0_24-main-m100.conf"));
  EXPECT_TRUE(dir_.Exists("networkd/10-zeltra-eth0.network.d/10-0-0-0_24-main-m200.conf"));
  EXPECT_EQ(ip_.routes.size(), 3u);
}

TEST_F(RouteFake, LeftoverFileOnlyAndFailures) {
  dir_.WriteFile("networkd/10-zeltra-eth0.network.d/10-9-0-0_16-main.conf", "old\n");
  Declaration gone = Decl("absent", {{"destination", "10.9.0.0/16"}, {"interface", "eth0"}, {"persist", "networkd"}});
  EXPECT_EQ(Check(gone).result->diff, "route 10.9.0.0/16 persist file present; want removed");
  EXPECT_EQ(Apply(gone).result->diff, "removed networkd persist");
  EXPECT_EQ(ip_.Changes(), std::vector<std::string>{});

  ip_.fail["route replace"] = "Error: Nexthop has invalid gateway.";
  Declaration d = Decl("present", {{"destination", "10.0.0.0/8"}, {"gateway", "10.9.9.9"}});
  auto a = Apply(d);
  EXPECT_EQ(a.error.Message(), "replace route route 10.0.0.0/8: /fake/ip route replace 10.0.0.0/8 via 10.9.9.9 table "
                               "main: exit 2: Error: Nexthop has invalid gateway.");
  EXPECT_FALSE(a.result->success);
  ip_.fail = {{"-j route show", "Error: ipv4: FIB table does not exist.\nDump terminated"}};
  EXPECT_EQ(Check(d).result->diff, "route 10.0.0.0/8 not present → add");  // a table without routes yet
  ip_.fail = {{"-j route show", "RTNETLINK answers: Operation not permitted"}};
  EXPECT_EQ(Check(d).error.Message(), "/fake/ip -j route show table main exact 10.0.0.0/8: exit 2: RTNETLINK answers: "
                                      "Operation not permitted");
  auto none = NewWith(dirs_, "");
  EXPECT_EQ(none->Check(ctx_, &d).error.Message(), "route: the ip (iproute2) binary was not found on PATH");
}

TEST(RouteModule, Shape) {
  auto m = NewWith({}, "");
  EXPECT_EQ(m->Name(), "route");
  EXPECT_EQ(m->ValidStates(), (std::vector<std::string>{"present", "absent"}));
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), DriftSeverity::Medium);
  ModuleDoc doc = m->Doc();
  ASSERT_EQ(doc.params.size(), 6u);
  EXPECT_EQ(doc.params[4].default_value, "main");
  EXPECT_EQ(doc.examples.size(), 3u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::route
