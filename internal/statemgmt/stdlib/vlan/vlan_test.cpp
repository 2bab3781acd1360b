#include "internal/statemgmt/stdlib/vlan/vlan.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/common/netpersist/fake_ip_test.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::vlan {
namespace {

using common::netpersist::testing::FakeIp;
using testsupport::TempDir;

constexpr const char* kHead = "# Managed by zeltrane-core. Do not edit.\n";

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("vlan", "office").State(std::move(state)).Params(params).Build();
}

TEST(VlanParams, Validation) {
  auto m = NewWith({}, "");
  struct Case {
    std::string state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"present", {{"name", "eth0.10"}, {"parent", " eth0 "}, {"id", " 10 "}, {"persist", "Netplan"}}, ""},
      {"present", {{"name", "eth0.10"}, {"parent", "eth0"}, {"id", 10.0}}, ""},
      {"absent", {{"name", "eth0.10"}, {"persist", "networkd"}}, ""},
      {"present", {{"name", "eth0.10"}, {"parent", "eth0"}, {"id", 10.5}}, "id: expected a whole number, got 10.5"},
      {"present", {{"name", "eth0.10"}, {"parent", "eth0"}, {"id", "ten"}}, "id: expected an integer, got \"ten\""},
      {"present", {{"name", "eth0.10"}, {"parent", "eth0"}, {"id", true}}, "id: expected an integer, got bool"},
      {"present", {{"name", "eth0.10"}, {"parent", "eth0"}, {"id", 0}}, "id: must be in [1, 4094]; got 0"},
      {"present", {{"name", "eth0.10"}, {"parent", "eth0"}, {"id", 4095}}, "id: must be in [1, 4094]; got 4095"},
      {"present", {{"name", "eth0.10"}, {"id", 10}}, "parent: required for state=present"},
      {"present", {{"name", "eth0.10"}, {"parent", "eth0"}}, "id: required for state=present"},
      {"present", {{"name", "eth0.10"}, {"parent", "eth:0"}, {"id", 10}},
       "parent: \"eth:0\" is not a valid Linux interface name"},
      {"present", {{"name", "averylongvlanname"}, {"parent", "eth0"}, {"id", 10}},
       "name: \"averylongvlanname\" is not a valid Linux interface name (max 15 chars; letters/digits/`._-` only)"},
      {"absent", {{"name", "eth0.10"}, {"parent", "eth0"}},
       "parent is only valid with state=present (absent deletes by name)"},
      {"absent", {{"name", "eth0.10"}, {"id", 10}}, "id is only valid with state=present (absent deletes by name)"},
      {"absent", {{"name", "eth0.10"}, {"vid", 10}}, "unknown param \"vid\" (allowed: name, parent, id, persist, "
                                                     "severity)"},
      {"absent", {{"parent", 1}}, "parent: expected string, got int"},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

class VlanFake : public common::netpersist::testing::FakeIpModuleTest {
 protected:
  VlanFake() : FakeIpModuleTest(NewWith, {{"eth0", {}}}) {}
};

TEST_F(VlanFake, NetworkdLifecycle) {
  dir_.WriteFile("networkd/10-zeltra-eth0.network", "# eth0's own file\n");
  Declaration d = Decl("present", {{"name", "eth0.10"}, {"parent", "eth0"}, {"id", "10"}, {"persist", "networkd"}});
  EXPECT_EQ(Check(d).result->diff,
            "vlan eth0.10 not present → create (parent=eth0 id=10); vlan eth0.10 persist (networkd) out of date");
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "created vlan eth0.10 (parent=eth0 id=10); wrote networkd persist");
  EXPECT_EQ(ip_.Changes(), std::vector<std::string>{"link add link eth0 name eth0.10 type vlan id 10"});
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.10.netdev"),
            std::string(kHead) + "[NetDev]\nName=eth0.10\nKind=vlan\n[VLAN]\nId=10\n");
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.network.d/zeltra-vlan-eth0.10.conf"),
            std::string(kHead) + "[Network]\nVLAN=eth0.10\n");
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.network"), "# eth0's own file\n");
  EXPECT_TRUE(*m_->Test(ctx_, &d));

  // Another ID on the live link is not reconciled; the boot file follows.
  Declaration other = Decl("present", {{"name", "eth0.10"}, {"parent", "eth0"}, {"id", 11}, {"persist", "networkd"}});
  EXPECT_EQ(Apply(other).result->diff, "wrote networkd persist");
  EXPECT_EQ(ip_.Changes().size(), 1u);

  Declaration gone = Decl("absent", {{"name", "eth0.10"}, {"persist", "networkd"}});
  auto r = Apply(gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "removed vlan eth0.10; removed networkd persist");
  EXPECT_FALSE(dir_.Exists("networkd/10-zeltra-eth0.network.d/zeltra-vlan-eth0.10.conf"));
  EXPECT_TRUE(dir_.Exists("networkd/10-zeltra-eth0.network"));
  EXPECT_EQ(Apply(gone).result->comment, "already converged");
}

TEST_F(VlanFake, NetplanAndRefusals) {
  Declaration d = Decl("present", {{"name", "vlan20"}, {"parent", "eth0"}, {"id", 20}, {"persist", "netplan"}});
  ASSERT_FALSE(Apply(d).error);
  EXPECT_EQ(dir_.ReadFile("netplan/90-zeltra-vlan-vlan20.yaml"),
            std::string(kHead) + "network:\n  version: 2\n  vlans:\n    vlan20:\n      id: 20\n      link: eth0\n");

  Declaration nic = Decl("absent", {{"name", "eth0"}});
  EXPECT_EQ(Check(nic).result->diff, "vlan eth0 exists but kind is \"\" (not vlan) — refusing to delete");
  EXPECT_EQ(Apply(nic).error.Message(), "vlan eth0 exists as kind \"\"; refusing to delete a link that is not a vlan");
  Declaration clash = Decl("present", {{"name", "eth0"}, {"parent", "eth1"}, {"id", 5}});
  EXPECT_EQ(Apply(clash).error.Message(), "vlan eth0 exists as kind \"\"; refusing to clobber — delete it first");
  EXPECT_TRUE(ip_.links.count("eth0"));

  ip_.unknown_kinds = {"vlan"};
  Declaration fresh = Decl("present", {{"name", "vlan30"}, {"parent", "eth0"}, {"id", 30}});
  auto a = Apply(fresh);
  EXPECT_EQ(a.error.Message(), "create vlan vlan30: /fake/ip link add link eth0 name vlan30 type vlan id 30: exit 2: "
                               "Error: Unknown device type.");
  EXPECT_FALSE(a.result->success);
  auto none = NewWith(dirs_, "");
  EXPECT_EQ(none->Check(ctx_, &fresh).error.Message(), "vlan: the ip (iproute2) binary was not found on PATH");
}

TEST(VlanModule, Shape) {
  auto m = NewWith({}, "");
  EXPECT_EQ(m->Name(), "vlan");
  EXPECT_EQ(m->ValidStates(), (std::vector<std::string>{"present", "absent"}));
  ModuleDoc doc = m->Doc();
  ASSERT_EQ(doc.params.size(), 4u);
  EXPECT_EQ(doc.params[2].name, "id");
  EXPECT_EQ(doc.notes.size(), 4u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::vlan
