#include "internal/statemgmt/stdlib/bridge/bridge.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/common/netpersist/fake_ip_test.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::bridge {
namespace {

using common::netpersist::testing::FakeIp;
using testing::List;
using testsupport::TempDir;

constexpr const char* kHead = "# Managed by zeltrane-core. Do not edit.\n";

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("bridge", "lan").State(std::move(state)).Params(params).Build();
}

TEST(BridgeParams, Validation) {
  auto m = NewWith({}, "");
  struct Case {
    std::string state;
    value::Map params;
    std::string err;
  } cases[] = {
      {"present", {{"name", " br0 "}, {"members", List({"eth0", " eth1"})}, {"stp", true}, {"persist", " Auto "}}, ""},
      {"present", {{"name", "br0"}, {"severity", "high"}}, ""},
      {"present", {}, "name: required"},
      {"present", {{"name", "br0"}, {"bridge", 1}},
       "unknown param \"bridge\" (allowed: name, members, stp, persist, severity)"},
      {"present", {{"name", 5}}, "name: expected string, got int"},
      {"present", {{"name", "br0"}, {"stp", "true"}}, "stp: expected bool, got string"},
      {"present", {{"name", "br\n0"}}, "name: \"br\\n0\" is not a valid Linux interface name (max 15 chars; "
                                        "letters/digits/`._-` only)"},
      {"present", {{"name", "averyveryverylongname"}},
       "name: \"averyveryverylongname\" is not a valid Linux interface name (max 15 chars; letters/digits/`._-` "
       "only)"},
      {"present", {{"name", "br0"}, {"members", "eth0"}}, "members: expected a list of interface names, got string"},
      {"present", {{"name", "br0"}, {"members", List({"eth0", 3})}}, "members[1]: expected string, got int"},
      {"present", {{"name", "br0"}, {"members", List({"eth0", "  "})}}, "members[1]: empty"},
      {"present", {{"name", "br0"}, {"members", List({"eth0", "e/1"})}},
       "members[1]: \"e/1\" is not a valid Linux interface name"},
      {"absent", {{"name", "br0"}, {"members", List({"eth0"})}},
       "members is only valid with state=present (absent deletes the bridge; ports are released automatically)"},
      {"present", {{"name", "br0"}, {"persist", "ifupdown"}}, "persist: must be one of networkd, netplan, auto; got "
                                                                "\"ifupdown\""},
      {"present", {{"name", "br0"}, {"persist", 1}}, "persist: expected string, got int"},
      {"running", {{"name", "br0"}}, "invalid state \"running\""},
  };
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    Error err = m->Validate(&d);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
  EXPECT_EQ(m->Validate(nullptr).Message(), "nil declaration");
}

class BridgeFake : public common::netpersist::testing::FakeIpModuleTest {
 protected:
  BridgeFake() : FakeIpModuleTest(NewWith, {{"eth0", {}}, {"eth1", {}}}) {}
};

TEST_F(BridgeFake, CreatePersistNetworkdThenConverged) {
  Declaration d = Decl("present", {{"name", "br0"}, {"members", List({"eth0", "eth1"})}, {"stp", true},
                                   {"persist", "networkd"}});
  auto c = Check(d);
  ASSERT_FALSE(c.error) << c.error.Message();
  EXPECT_FALSE(c.result->matches);
  EXPECT_EQ(c.result->diff, "bridge br0 not present → create; bridge br0 persist (networkd) out of date");

  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->success);
  EXPECT_TRUE(a.result->changed);
  EXPECT_EQ(a.result->comment, "applied");
  EXPECT_EQ(a.result->diff, "created bridge br0 stp=true members=eth0,eth1; wrote networkd persist");
  EXPECT_EQ(ip_.Changes(), (std::vector<std::string>{"link add br0 type bridge stp_state 1",
                                                     "link set eth0 master br0", "link set eth1 master br0"}));
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-br0.netdev"),
            std::string(kHead) + "[NetDev]\nName=br0\nKind=bridge\n[Bridge]\nSTP=yes\n");
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth0.network.d/zeltra-bridge-br0.conf"),
            std::string(kHead) + "[Network]\nBridge=br0\n");
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-eth1.network"), std::string(kHead) + "[Match]\nName=eth1\n");

  EXPECT_TRUE(*m_->Test(ctx_, &d));
  size_t calls = ip_.Changes().size();
  auto again = Apply(d);
  ASSERT_FALSE(again.error);
  EXPECT_FALSE(again.result->changed);
  EXPECT_EQ(again.result->comment, "already converged");
  EXPECT_EQ(ip_.Changes().size(), calls);

  // A different STP setting on the live bridge is not reconciled; the boot
  // file follows the declaration.
  Declaration nostp = Decl("present", {{"name", "br0"}, {"persist", "networkd"}});
  EXPECT_EQ(Check(nostp).result->diff, "bridge br0 persist (networkd) out of date");
  EXPECT_EQ(Apply(nostp).result->diff, "wrote networkd persist");
  EXPECT_EQ(dir_.ReadFile("networkd/10-zeltra-br0.netdev"),
            std::string(kHead) + "[NetDev]\nName=br0\nKind=bridge\n[Bridge]\nSTP=no\n");
  EXPECT_EQ(ip_.Changes().size(), calls);
}

TEST_F(BridgeFake, NetplanDocuments) {
  dir_.MakeDir("netplan");
  Declaration d = Decl("present", {{"name", "br0"}, {"members", List({"eth0"})}, {"persist", "auto"}});
  auto a = Apply(d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "created bridge br0 stp=false members=eth0; wrote auto persist");
  EXPECT_EQ(ip_.Changes()[0], "link add br0 type bridge");
  EXPECT_EQ(dir_.ReadFile("netplan/90-zeltra-bridge-br0.yaml"),
            std::string(kHead) +
                "network:\n  version: 2\n  bridges:\n    br0:\n      interfaces:\n        - eth0\n      parameters:\n"
                "        stp: false\n");
  EXPECT_FALSE(dir_.Exists("networkd"));

  Declaration bare = Decl("present", {{"name", "br1"}, {"stp", true}, {"persist", "netplan"}});
  ASSERT_FALSE(Apply(bare).error);
  EXPECT_EQ(dir_.ReadFile("netplan/90-zeltra-bridge-br1.yaml"),
            std::string(kHead) + "network:\n  version: 2\n  bridges:\n    br1:\n      parameters:\n        stp: true\n");
}

TEST_F(BridgeFake, FailedAttachIsRetriedNextRun) {
  ip_.fail["link set eth1 master"] = "RTNETLINK answers: Operation not supported";
  Declaration d = Decl("present", {{"name", "br0"}, {"members", List({"eth0", "eth1"})}});
  auto a = Apply(d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "attach eth1 → br0: /fake/ip link set eth1 master br0: exit 2: RTNETLINK answers: "
                               "Operation not supported");
  EXPECT_FALSE(a.result->success);
  EXPECT_FALSE(a.result->changed);
  EXPECT_EQ(a.result->diff, "");
  EXPECT_TRUE(ip_.links.count("br0"));  // nothing rolled back

  EXPECT_EQ(Check(d).result->diff, "bridge br0 member eth1 master \"\" → \"br0\"");
  ip_.fail.clear();
  auto again = Apply(d);
  ASSERT_FALSE(again.error) << again.error.Message();
  EXPECT_EQ(again.result->diff, "attached eth1 → br0");
  EXPECT_TRUE(Check(d).result->matches);

  // A port that vanished is reported, and attaching it fails loudly.
  ip_.links.erase("eth1");
  EXPECT_EQ(Check(d).result->diff, "bridge br0 member eth1 not present");
  EXPECT_EQ(Apply(d).error.Message(), "attach eth1 → br0: /fake/ip link set eth1 master br0: exit 1: Cannot find "
                                      "device \"eth1\"");
}

TEST_F(BridgeFake, OtherKindIsNeverTouched) {
  ip_.links["br0"] = {"bond"};
  ip_.links["eno1"] = {};
  Declaration present = Decl("present", {{"name", "br0"}});
  EXPECT_EQ(Check(present).result->diff, "bridge br0 exists but kind is \"bond\" (not bridge) — refusing to clobber");
  auto a = Apply(present);
  EXPECT_EQ(a.error.Message(), "bridge br0 exists as kind \"bond\"; refusing to clobber — delete it first");
  EXPECT_FALSE(a.result->success);

  Declaration absent = Decl("absent", {{"name", "eno1"}, {"persist", "networkd"}});
  EXPECT_EQ(Check(absent).result->diff, "bridge eno1 exists but kind is \"\" (not bridge) — refusing to delete");
  auto r = Apply(absent);
  EXPECT_EQ(r.error.Message(), "bridge eno1 exists as kind \"\"; refusing to delete a link that is not a bridge");
  EXPECT_EQ(ip_.Changes(), std::vector<std::string>{});
  EXPECT_TRUE(ip_.links.count("eno1"));
}

TEST_F(BridgeFake, AbsentRemovesLinkAndLeftovers) {
  Declaration d = Decl("present", {{"name", "br0"}, {"members", List({"eth0"})}, {"persist", "networkd"}});
  ASSERT_FALSE(Apply(d).error);
  Declaration gone = Decl("absent", {{"name", "br0"}, {"persist", "networkd"}});
  EXPECT_EQ(Check(gone).result->diff, "bridge br0 present; want absent; bridge br0 persist file present; want removed");
  auto a = Apply(gone);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "removed bridge br0; removed networkd persist");
  EXPECT_EQ(ip_.Changes().back(), "link del br0");
  EXPECT_EQ(ip_.links["eth0"].master, "");
  EXPECT_FALSE(dir_.Exists("networkd/10-zeltra-br0.netdev"));
  EXPECT_FALSE(dir_.Exists("networkd/10-zeltra-eth0.network.d/zeltra-bridge-br0.conf"));
  EXPECT_TRUE(dir_.Exists("networkd/10-zeltra-eth0.network"));
  EXPECT_TRUE(Check(gone).result->matches);
  EXPECT_EQ(Apply(gone).result->comment, "already converged");

  // Without persist the files are never looked at.
  dir_.WriteFile("networkd/10-zeltra-br9.netdev", "x");
  EXPECT_TRUE(Check(Decl("absent", {{"name", "br9"}})).result->matches);
  auto only_files = Apply(Decl("absent", {{"name", "br9"}, {"persist", "networkd"}}));
  EXPECT_EQ(only_files.result->diff, "removed networkd persist");
}

TEST_F(BridgeFake, HostErrors) {
  Declaration d = Decl("present", {{"name", "br0"}});
  auto none = NewWith(dirs_, "");
  EXPECT_EQ(none->Check(ctx_, &d).error.Message(), "bridge: the ip (iproute2) binary was not found on PATH");
  auto a = none->Apply(ctx_, &d);
  EXPECT_EQ(a.error.Message(), "bridge: the ip (iproute2) binary was not found on PATH");
  ASSERT_TRUE(a.result.has_value());
  EXPECT_FALSE(a.result->success);

  ip_.fail["link add"] = "RTNETLINK answers: Operation not permitted";
  EXPECT_EQ(Apply(d).error.Message(),
            "create bridge br0: /fake/ip link add br0 type bridge: exit 2: RTNETLINK answers: Operation not permitted");
  ip_.fail = {{"-d -j link show dev br0", "garbage"}};
  EXPECT_EQ(Check(d).error.Message(), "/fake/ip -d -j link show dev br0: exit 2: garbage");
  EXPECT_FALSE(Check(Decl("present", {{"name", "br0"}, {"x", 1}})).result.has_value());
}

TEST_F(BridgeFake, BootFileFailureKeepsTheLink) {
  // A plain file where a member's drop-in directory belongs.
  dir_.WriteFile("networkd/10-zeltra-eth0.network.d", "in the way\n");
  Declaration d = Decl("present", {{"name", "br0"}, {"members", List({"eth0"})}, {"persist", "networkd"}});
  auto a = Apply(d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "persist bridge br0: mkdir " + dir_.Join("networkd/10-zeltra-eth0.network.d") +
                                   ": not a directory");
  EXPECT_FALSE(a.result->success);
  EXPECT_EQ(ip_.links["eth0"].master, "br0");  // the runtime part stays done
  EXPECT_TRUE(dir_.Exists("networkd/10-zeltra-br0.netdev"));
}

// The real runner against a fake ip program: argv and the failure text.
TEST(BridgeTool, RealRunnerWithFakeProgram) {
  testsupport::FakeTools tools;
  tools.AddRecordingTool("ip", "Device \"br0\" does not exist.\n", 1);
  TempDir dir;
  auto m = NewWith({dir.Join("nd"), dir.Join("np")}, tools.Path("ip"));
  context::Context ctx = context::Context::Background();
  Declaration d = Decl("present", {{"name", "br0"}});
  auto c = m->Check(ctx, &d);
  ASSERT_FALSE(c.error) << c.error.Message();
  EXPECT_EQ(c.result->diff, "bridge br0 not present → create");
  auto a = m->Apply(ctx, &d);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error.Message(), "create bridge br0: " + tools.Path("ip") +
                                   " link add br0 type bridge: exit 1: Device \"br0\" does not exist.");
  EXPECT_EQ(tools.CallLines("ip"), (std::vector<std::string>{"-d -j link show dev br0", "-d -j link show dev br0",
                                                             "link add br0 type bridge"}));
}

TEST(BridgeModule, Shape) {
  auto m = New();
  EXPECT_EQ(m->Name(), "bridge");
  EXPECT_EQ(m->ValidStates(), (std::vector<std::string>{"present", "absent"}));
  auto b = NewWith({}, "");
  Declaration d = Decl("present", {});
  EXPECT_EQ(b->DriftSeverity(&d, nullptr), DriftSeverity::High);
  EXPECT_EQ(b->DriftSeverity(nullptr, nullptr), DriftSeverity::Medium);
  ModuleDoc doc = b->Doc();
  EXPECT_EQ(doc.category, "Network (base)");
  ASSERT_EQ(doc.params.size(), 4u);
  EXPECT_EQ(doc.params[0].name, "name");
  EXPECT_EQ(doc.params[2].default_value, "false");
  EXPECT_EQ(doc.examples.size(), 3u);
  EXPECT_EQ(doc.states.size(), 2u);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::bridge
