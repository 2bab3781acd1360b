#include "internal/statemgmt/stdlib/bond/bond.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/common/netpersist/fake_ip_test.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::bond {
namespace {

using common::netpersist::testing::FakeIp;
using testing::List;
using testsupport::TempDir;

constexpr const char* kHead = "# Managed by zeltrane-core. Do not edit.\n";

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("bond", "uplink").State(std::move(state)).Params(params).Build();
}

TEST(BondParams, Validation) {
  EXPECT_EQ(KnownModes(), (std::vector<std::string>{"802.3ad", "active-backup", "balance-alb", "balance-rr",
                                                    "balance-tlb", "balance-xor", "broadcast"}));
  auto m = NewWith({}, "");
  const std::string modes = "802.3ad, active-backup, balance-alb, balance-rr, balance-tlb, balance-xor, broadcast";
  struct Case {
    std::string state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"present", {{"name", "bond0"}, {"mode", " 4 "}, {"miimon", 100.0}, {"members", List({"eth0", "eth0"})}}, ""},
      {"present", {{"name", "bond0"}, {"miimon", 0}, {"severity", "low"}}, ""},
      {"present", {}, "name: required"},
      {"present", {{"name", "bond0"}, {"mode", 4}}, "mode: expected string, got int"},
      {"present", {{"name", "bond0"}, {"mode", "Active-Backup"}},
       "mode: \"Active-Backup\" is not a valid bond mode (allowed: " + modes + ", or 0-6)"},
      {"present", {{"name", "bond0"}, {"mode", "7"}}, "mode: \"7\" is not a valid bond mode (allowed: " + modes +
                                                           ", or 0-6)"},
      {"present", {{"name", "bond0"}, {"miimon", "100"}}, "miimon: expected an integer, got string"},
      {"present", {{"name", "bond0"}, {"miimon", 2.5}}, "miimon: expected a whole number, got 2.5"},
      {"present", {{"name", "bond0"}, {"miimon", -1}}, "miimon: must be >= 0; got -1"},
      {"present", {{"name", "bond0"}, {"members", List({"eth0", "bad name"})}},
       "members[1]: \"bad name\" is not a valid Linux interface name"},
      {"absent", {{"name", "bond0"}, {"members", List({"eth0"})}},
       "members is only valid with state=present (absent deletes the bond; members are released automatically)"},
      {"present", {{"name", "bond0"}, {"lacp", "fast"}},
       "unknown param \"lacp\" (allowed: name, mode, members, miimon, persist, severity)"},
      {"present", {{"name", "bond0"}, {"persist", "systemd"}},
       "persist: must be one of networkd, netplan, auto; got \"systemd\""},
      {"up", {{"name", "bond0"}}, "invalid state \"up\""},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

class BondFake : public common::netpersist::testing::FakeIpModuleTest {
 protected:
  BondFake() : FakeIpModuleTest(NewWith, {{"eth0", {}}, {"eth1", {}}}) {}
};

TEST_F(BondFake, CreateWithMembersAndNetworkdFiles) {
  Declaration d = Decl("present", {{"name", "bond0"}, {"mode", "4"}, {"members", List({"eth0", "eth1"})},
                                   {"miimon", 100}, {"persist", "networkd"}});
  EXPECT_EQ(Check(d).result->diff, "bond bond0 not present → create; bond bond0 persist (networkd) out of date");
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "created bond bond0 mode=802.3ad members=eth0,eth1; wrote networkd persist");
  EXPECT_EQ(ip_.Changes(), (std::vector<std::string>{"link add bond0 type bond mode 802.3ad miimon 100",
                                                     "link set eth0 master bond0", "link set eth1 master bond0"}));
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-bond0.netdev"),
            std::string(kHead) + "[NetDev]\nName=bond0\nKind=bond\n[Bond]\nMode=802.3ad\nMIIMonitorSec=100ms\n");
  for (const char* m : {"eth0", "eth1"}) {
    EXPECT_EQ(dir_.ReadFile(std::string("networkd/10-zeltra-") + m + ".network.d/zeltra-bond-bond0.conf"),
              std::string(kHead) + "[Network]\nBond=bond0\n");
  }
  EXPECT_TRUE(*m_->Test(ctx_, &d));
  EXPECT_EQ(Apply(d).result->comment, "already converged");

  // Mode and interval of a live bond are not reconciled.
  Declaration other = Decl("present", {{"name", "bond0"}, {"mode", "balance-rr"}, {"miimon", 0}});
  EXPECT_TRUE(Check(other).result->matches);
}

TEST_F(BondFake, FailedEnslaveIsNotConverged) {
  ip_.fail["link set eth1 master"] = "RTNETLINK answers: Device or resource busy";
  Declaration d = Decl("present", {{"name", "bond0"}, {"mode", "active-backup"}, {"members", List({"eth0", "eth1"})}});
  auto a = Apply(d);
  EXPECT_EQ(a.error.Message(), "enslave eth1 → bond0: /fake/ip link set eth1 master bond0: exit 2: RTNETLINK answers: "
                               "Device or resource busy");
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(ip_.links["eth0"].master, "bond0");
  auto c = Check(d);
  EXPECT_FALSE(c.result->matches);
  EXPECT_EQ(c.result->diff, "bond bond0 member eth1 master \"\" → \"bond0\"");
  ip_.fail.clear();
  EXPECT_EQ(Apply(d).result->diff, "enslaved eth1 → bond0");
  EXPECT_TRUE(Check(d).result->matches);
  // A member moved to another master is brought back.
  ip_.links["br9"] = {"bridge"};
  ip_.links["eth0"].master = "br9";
  EXPECT_EQ(Check(d).result->diff, "bond bond0 member eth0 master \"br9\" → \"bond0\"");
}

TEST_F(BondFake, NetplanAutoAndRemoval) {
  dir_.MakeDir("netplan");
  Declaration d = Decl("present", {{"name", "bond0"}, {"members", List({"eth0"})}, {"miimon", 0}, {"persist", "auto"}});
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "created bond bond0 mode=balance-rr members=eth0; wrote auto persist");
  EXPECT_EQ(dir_.ReadFile("netplan/90-zeltra-bond-bond0.yaml"),
            std::string(kHead) + "network:\n  version: 2\n  bonds:\n    bond0:\n      interfaces:\n        - eth0\n"
                                 "      parameters:\n        mode: balance-rr\n        mii-monitor-interval: 0\n");
  // Switching backends writes the new files and leaves the old ones.
  Declaration nd = Decl("present", {{"name", "bond0"}, {"members", List({"eth0"})}, {"miimon", 0},
                                    {"persist", "networkd"}});
  EXPECT_EQ(Apply(nd).result->diff, "wrote networkd persist");
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-bond0.netdev"),
            std::string(kHead) + "[NetDev]\nName=bond0\nKind=bond\n[Bond]\nMode=balance-rr\nMIIMonitorSec=0ms\n");
  EXPECT_TRUE(dir_.Exists("netplan/90-zeltra-bond-bond0.yaml"));

  Declaration gone = Decl("absent", {{"name", "bond0"}, {"persist", "auto"}});
  auto r = Apply(gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "removed bond bond0; removed auto persist");
  EXPECT_FALSE(dir_.Exists("netplan/90-zeltra-bond-bond0.yaml"));
  EXPECT_EQ(ip_.links["eth0"].master, "");
  EXPECT_TRUE(Check(gone).result->matches);
}

TEST_F(BondFake, RefusalsAndKernelWithoutDriver) {
  Declaration nic = Decl("absent", {{"name", "eth0"}});
  EXPECT_EQ(Apply(nic).error.Message(), "bond eth0 exists as kind \"\"; refusing to delete a link that is not a bond");
  EXPECT_TRUE(ip_.links.count("eth0"));
  ip_.links["br0"] = {"bridge"};
  Declaration clash = Decl("present", {{"name", "br0"}});
  EXPECT_EQ(Check(clash).result->diff, "bond br0 exists but kind is \"bridge\" (not bond) — refusing to clobber");
  EXPECT_EQ(Apply(clash).error.Message(), "bond br0 exists as kind \"bridge\"; refusing to clobber — delete it first");

  ip_.unknown_kinds = {"bond"};
  Declaration d = Decl("present", {{"name", "bond0"}});
  EXPECT_EQ(Apply(d).error.Message(),
            "create bond bond0: /fake/ip link add bond0 type bond mode balance-rr: exit 2: Error: Unknown device type.");
  EXPECT_EQ(NewWith(dirs_, "")->Check(ctx_, &d).error.Message(),
            "bond: the ip (iproute2) binary was not found on PATH");
}

TEST(BondModule, Shape) {
  auto m = NewWith({}, "");
  EXPECT_EQ(m->Name(), "bond");
  EXPECT_EQ(m->ValidStates(), (std::vector<std::string>{"present", "absent"}));
  Declaration d = Decl("present", {});
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), DriftSeverity::High);
  ModuleDoc doc = m->Doc();
  ASSERT_EQ(doc.params.size(), 5u);
  EXPECT_EQ(doc.params[1].default_value, "balance-rr");
  EXPECT_EQ(doc.notes.size(), 5u);
  EXPECT_EQ(doc.examples.size(), 3u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::bond
