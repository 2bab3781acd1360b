// The iptables module against the real tools, inside a fresh network
// namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/statemgmt/stdlib/iptables/iptables.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::iptables {
namespace {

using testsupport::Occurrences;
using testsupport::ToolOutput;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("iptables", "x").State(std::move(state)).Params(params).Build();
}

TEST(IptablesNamespace, RealRulesBothFamilies) {
  ZELTRA_NETNS_TEST();
  // Everything after this edits the INPUT chain for real, so the test stops here, before any tool
  // has run, if it would still act on the host's own rules.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  Tools t;
  // Each pair ties a program name to the Tools field it fills, written through the pointer. One
  // missing program skips the whole test, because both families and both save tools are used
  // below.
  for (auto [name, slot] : {std::pair{"iptables", &t.iptables}, {"ip6tables", &t.ip6tables},
                            {"iptables-save", &t.iptables_save}, {"ip6tables-save", &t.ip6tables_save}}) {
    auto p = testsupport::FindTool(name);
    if (!p.ok()) GTEST_SKIP() << name << " is not installed";
    *slot = *p;
  }
  // A working "-S" prints the chain policies, such as "-P INPUT ACCEPT", even when there are no
  // rules, so their absence means listing itself failed.
  if (ToolOutput(t.iptables, {"-S"}).find("-P INPUT") == std::string::npos) GTEST_SKIP() << "iptables cannot list here";
  testsupport::TempDir dir;
  auto m = NewWith(t);
  auto ctx = context::Context::Background();

  for (std::string family : {"ipv4", "ipv6"}) {
    SCOPED_TRACE(family);
    // The listings below call the tool directly, so the module's own report is compared with what
    // the kernel holds.
    const std::string& bin = family == "ipv4" ? t.iptables : t.ip6tables;
    std::string save = dir.Join("rules." + family);
    Declaration d = Decl("present", {{"chain", "INPUT"}, {"family", family},
                                     {"rule", "-p tcp --dport 2222 -j ACCEPT"}, {"save", save}});
    auto first = m->Apply(ctx, &d);
    ASSERT_FALSE(first.error) << first.error.Message();
    EXPECT_TRUE(first.result->changed);
    // The second run has to find both the rule and the saved dump up to date, or it would report a
    // change.
    auto second = m->Apply(ctx, &d);
    ASSERT_FALSE(second.error) << second.error.Message();
    EXPECT_FALSE(second.result->changed);
    EXPECT_EQ(Occurrences(ToolOutput(bin, {"-S", "INPUT"}), "--dport 2222"), 1);
    struct stat st {};
    ASSERT_EQ(::stat(save.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(dir.ReadFile("rules." + family).find("--dport 2222"), std::string::npos);

    // Insert at a position, ahead of the rule already there.
    Declaration ins = Decl("present", {{"chain", "INPUT"}, {"family", family}, {"position", 1},
                                       {"rule", "-p udp --dport 53 -j ACCEPT"}});
    ASSERT_FALSE(m->Apply(ctx, &ins).error);
    std::string listed = ToolOutput(bin, {"-S", "INPUT"});
    // If the udp rule were missing, find would return npos, the largest size_t, and the comparison
    // would fail.
    EXPECT_LT(listed.find("--dport 53"), listed.find("--dport 2222")) << listed;

    // Three identical copies are all removed.
    for (int i = 0; i < 2; ++i) ToolOutput(bin, {"-A", "INPUT", "-p", "tcp", "--dport", "2222", "-j", "ACCEPT"});
    // One copy came from the module and two from the loop, which makes 3.
    EXPECT_EQ(Occurrences(ToolOutput(bin, {"-S", "INPUT"}), "--dport 2222"), 3);
    Declaration gone = Decl("absent", {{"chain", "INPUT"}, {"family", family},
                                       {"rule", "-p tcp --dport 2222 -j ACCEPT"}});
    auto r = m->Apply(ctx, &gone);
    ASSERT_FALSE(r.error) << r.error.Message();
    // The diff stays a single line although three copies go.
    EXPECT_EQ(r.result->diff, "removed rule from filter/INPUT");
    EXPECT_EQ(Occurrences(ToolOutput(bin, {"-S", "INPUT"}), "--dport 2222"), 0);
    EXPECT_TRUE(*m->Test(ctx, &gone));

    // A chain that does not exist: absent is converged; present fails to add.
    Declaration nochain = Decl("absent", {{"chain", "NOPE"}, {"family", family}, {"rule", "-j ACCEPT"}});
    auto nc = m->Check(ctx, &nochain);
    ASSERT_FALSE(nc.error) << nc.error.Message();
    EXPECT_TRUE(nc.result->matches);
    // A malformed rule is a failed query, not an absent rule.
    Declaration bad = Decl("absent", {{"chain", "INPUT"}, {"family", family}, {"rule", "--no-such-option"}});
    // The state is absent on purpose: a failed query read as "no such rule" would pass here as
    // converged.
    EXPECT_TRUE(m->Check(ctx, &bad).error);
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::iptables
