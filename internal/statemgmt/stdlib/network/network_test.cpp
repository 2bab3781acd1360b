#include "internal/statemgmt/stdlib/network/network.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/common/netpersist/fake_ip_test.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::network {
namespace {

using common::netpersist::testing::FakeIp;
using testing::List;
using testsupport::TempDir;

constexpr const char* kHead = "# Managed by zeltrane-core (network module). Do not edit.\n";

Declaration Decl(value::Map params, std::string state = "present") {
  return testing::Decl("network", "uplink").State(std::move(state)).Params(params).Build();
}

TEST(NetworkParams, Validation) {
  auto m = NewWith({}, "");
  struct Case {
    value::Map params;
    std::string err;
    std::string state = "present";
  } cases[] = {
      {{{"interface", " eth0 "}, {"addresses", List({" 10.0.0.1/24 ", "2001:DB8::1/64"})}, {"mtu", "1500"},
        {"up", true}, {"persist", " Auto "}},
       ""},
      {{{"interface", "eth0"}, {"mtu", 1500.0}}, ""},
      {{{"interface", "eth0"}, {"addresses", List({})}}, ""},
      {{{"interface", "eth0"}, {"up", true}}, "state must be \"present\" (got \"absent\") — interface removal is not "
                                              "supported in v1.0", "absent"},
      {{{"addresses", List({})}}, "interface: required"},
      {{{"interface", "eth0"}, {"gateway", "x"}},
       "unknown param \"gateway\" (allowed: interface, addresses, mtu, up, persist, severity)"},
      {{{"interface", "eth 0"}, {"up", true}},
       "interface: \"eth 0\" is not a valid Linux interface name (max 15 chars; letters/digits/`._-` only)"},
      {{{"interface", 7}}, "interface: expected string, got int"},
      {{{"interface", "eth0"}}, "at least one of addresses / mtu / up must be set — a bare `interface:` declaration "
                                "is a no-op"},
      {{{"interface", "eth0"}, {"addresses", "10.0.0.1/24"}},
       "addresses: expected a list of CIDR strings, got string"},
      {{{"interface", "eth0"}, {"addresses", List({"10.0.0.1/24", 5})}},
       "addresses: element 1: expected string, got int"},
      {{{"interface", "eth0"}, {"addresses", List({"10.0.0.1"})}},
       "addresses: element 0 (\"10.0.0.1\"): not a CIDR (invalid prefix \"10.0.0.1\": no '/')"},
      {{{"interface", "eth0"}, {"mtu", 67}}, "mtu: must be in [68, 65535]; got 67"},
      {{{"interface", "eth0"}, {"mtu", 65536}}, "mtu: must be in [68, 65535]; got 65536"},
      {{{"interface", "eth0"}, {"mtu", 1500.5}}, "mtu: expected a whole number, got 1500.5"},
      {{{"interface", "eth0"}, {"mtu", "15x"}}, "mtu: expected an integer, got \"15x\""},
      {{{"interface", "eth0"}, {"up", "true"}}, "up: expected bool, got string"},
      {{{"interface", "eth0"}, {"up", true}, {"persist", "auto"}},
       "persist requires addresses or mtu (up is runtime-only and is not rendered to the persistent file)"},
      {{{"interface", "eth0"}, {"mtu", 1500}, {"persist", "nm"}},
       "persist: must be one of networkd, netplan, auto; got \"nm\""},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.params, c.state);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

class NetworkFake : public common::netpersist::testing::FakeIpModuleTest {
 protected:
  NetworkFake() : FakeIpModuleTest(NewWith, {{"eth0", common::netpersist::testing::FakeLink{"", "", false, 1500, {"10.0.0.1/16", "fe80::1/64", "169.254.7.7/16"}}}}) {}
};

TEST_F(NetworkFake, ConvergesAddressesMtuUpAndBootFile) {
  Declaration d = Decl({{"interface", "eth0"},
                        {"addresses", List({"2001:db8::1/64", "10.0.0.1/24", "2001:db8::1/64"})},
                        {"mtu", 9000},
                        {"up", true},
                        {"persist", "networkd"}});
  auto c = Check(d);
  ASSERT_FALSE(c.error) << c.error.Message();
  EXPECT_EQ(c.result->diff,
            "mtu 1500 → 9000; addr +10.0.0.1/24,2001:db8::1/64; addr -10.0.0.1/16; link down → up; "
            "persist(networkd) file out of date");
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff,
            "mtu 1500 → 9000; addr +10.0.0.1/24,2001:db8::1/64; addr -10.0.0.1/16; link down → up; "
            "persist(networkd) written");
  EXPECT_EQ(a.result->comment, "applied");
  EXPECT_EQ(ip_.Changes(), (std::vector<std::string>{"link set dev eth0 mtu 9000", "addr add 10.0.0.1/24 dev eth0",
                                                     "addr add 2001:db8::1/64 dev eth0",
                                                     "addr del 10.0.0.1/16 dev eth0", "link set dev eth0 up"}));
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.network"),
            std::string(kHead) +
                "[Match]\nName=eth0\n\n[Network]\nAddress=10.0.0.1/24\nAddress=2001:db8::1/64\nAddress=2001:db8::1/64\n"
                "\n[Link]\nMTUBytes=9000\n");
  EXPECT_TRUE(*m_->Test(ctx_, &d));
  auto again = Apply(d);
  EXPECT_EQ(again.result->comment, "already converged");
  EXPECT_FALSE(again.result->changed);
}

TEST_F(NetworkFake, EmptyListKeepsLinkLocalAndDown) {
  Declaration d = Decl({{"interface", "eth0"}, {"addresses", List({})}, {"up", false}, {"persist", "networkd"}});
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "addr -10.0.0.1/16; persist(networkd) written");
  EXPECT_EQ(ip_.links["eth0"].addrs, (std::vector<std::string>{"fe80::1/64", "169.254.7.7/16"}));
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.network"), std::string(kHead) + "[Match]\nName=eth0\n\n[Network]\n");
  // A declared link-local address that is missing is added.
  Declaration ll = Decl({{"interface", "eth0"}, {"addresses", List({"fe80::9/64"})}});
  EXPECT_EQ(Check(ll).result->diff, "addr +fe80::9/64");
}

TEST_F(NetworkFake, OnlyBootFileDriftAndStubOverwrite) {
  dir_.WriteFile("networkd/10-zeltra-eth0.network", common::netpersist::MinimalBase("eth0"));
  Declaration d = Decl({{"interface", "eth0"}, {"mtu", 1500}, {"persist", "networkd"}});
  EXPECT_EQ(Check(d).result->diff, "persist(networkd) file out of date");
  auto a = Apply(d);
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result->diff, "persist(networkd) written");
  EXPECT_EQ(ip_.Changes(), std::vector<std::string>{});
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.network"),
            std::string(kHead) + "[Match]\nName=eth0\n\n[Link]\nMTUBytes=1500\n");
}

TEST_F(NetworkFake, NetplanThroughAuto) {
  dir_.MakeDir("netplan");
  Declaration d = Decl({{"interface", "eth0"}, {"addresses", List({"10.0.0.1/16", "192.0.2.1/24"})}, {"mtu", 1400},
                        {"persist", "auto"}});
  EXPECT_EQ(Check(d).result->diff, "mtu 1500 → 1400; addr +192.0.2.1/24; persist(netplan) file out of date");
  ASSERT_FALSE(Apply(d).error);
  EXPECT_EQ(dir_.ReadFile("netplan/90-zeltra-eth0.yaml"),
            std::string(kHead) +
                "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses:\n        - 10.0.0.1/16\n"
                "        - 192.0.2.1/24\n      mtu: 1400\n");
  EXPECT_FALSE(dir_.Exists("networkd"));
}

TEST_F(NetworkFake, Failures) {
  Declaration missing = Decl({{"interface", "eth9"}, {"up", true}});
  auto c = Check(missing);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error.Message(), "network: interface not found: eth9");
  EXPECT_TRUE(c.error.Is(ErrInterfaceNotFound));
  EXPECT_FALSE(c.result.has_value());
  auto a = Apply(missing);
  EXPECT_TRUE(a.error.Is(ErrInterfaceNotFound));
  ASSERT_TRUE(a.result.has_value());
  EXPECT_FALSE(a.result->success);

  ip_.fail["addr del"] = "RTNETLINK answers: Permission denied";
  Declaration d = Decl({{"interface", "eth0"}, {"addresses", List({"10.0.0.2/16"})}, {"up", true}});
  auto f = Apply(d);
  EXPECT_EQ(f.error.Message(), "remove 10.0.0.1/16: /fake/ip addr del 10.0.0.1/16 dev eth0: exit 2: RTNETLINK "
                               "answers: Permission denied");
  EXPECT_EQ(f.result->diff, "");
  EXPECT_FALSE(ip_.links["eth0"].up);  // later steps did not run
  EXPECT_EQ(Check(d).result->diff, "addr -10.0.0.1/16; link down → up");

  ip_.fail = {{"link set dev eth0 up", "boom"}};
  EXPECT_EQ(Apply(Decl({{"interface", "eth0"}, {"up", true}})).error.Message(),
            "set link up=true: /fake/ip link set dev eth0 up: exit 2: boom");

  auto none = NewWith(dirs_, "");
  EXPECT_EQ(none->Check(ctx_, &missing).error.Message(), "network: the ip (iproute2) binary was not found on PATH");
}

TEST(NetworkModule, Shape) {
  auto m = NewWith({}, "");
  EXPECT_EQ(m->Name(), "network");
  EXPECT_EQ(m->ValidStates(), std::vector<std::string>{"present"});
  Declaration d = Decl({});
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), DriftSeverity::Medium);
  ModuleDoc doc = m->Doc();
  EXPECT_EQ(doc.category, "Network (base)");
  ASSERT_EQ(doc.params.size(), 5u);
  EXPECT_EQ(doc.params[0].name, "interface");
  EXPECT_TRUE(doc.params[0].required);
  EXPECT_EQ(doc.notes.size(), 7u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::network
