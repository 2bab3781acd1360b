// The firewall module over the real iptables and nft tools, inside a
// fresh network namespace, looked up on a PATH the test controls.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/statemgmt/stdlib/firewall/firewall.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::firewall {
namespace {

using testsupport::ToolOutput;

// Module "firewall" and id "x" are fixed here, so the declarations in the test differ only in
// state and parameters.
Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("firewall", "x").State(std::move(state)).Params(params).Build();
}

// A PATH directory holding links to the named host tools only.
std::string PathWith(const testsupport::TempDir& dir, const std::string& sub, std::vector<std::string> tools) {
  std::string bin = dir.MakeDir(sub);
  // A tool the host lacks is left out without failing, so the directory may hold fewer links than
  // were asked for; callers that depend on a tool must look for it themselves.
  for (const auto& t : tools) {
    auto p = testsupport::FindTool(t);
    if (p.ok()) EXPECT_EQ(::symlink(p->c_str(), (bin + "/" + t).c_str()), 0);
  }
  return bin;
}

TEST(FirewallNamespace, BothBackendsWithServiceExpansion) {
  ZELTRA_NETNS_TEST();
  // The test adds and deletes real INPUT rules, so it must stop here if it still runs in the
  // host's network namespace.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  for (const char* t : {"iptables", "ip6tables", "nft"}) {
    if (!testsupport::FindTool(t).ok()) GTEST_SKIP() << t << " is not installed";
  }
  // These paths are resolved before PATH is replaced. The checks below use them even where the
  // module cannot find the tool, as with `ip6t` in the v4only block.
  auto ipt = *testsupport::FindTool("iptables");
  auto ip6t = *testsupport::FindTool("ip6tables");
  auto nft = *testsupport::FindTool("nft");
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  auto ctx = context::Context::Background();

  // iptables, both families, detected (no firewall-cmd on this PATH).
  env.Set("PATH", PathWith(dir, "all", {"iptables", "ip6tables", "iptables-save", "ip6tables-save", "nft"}));
  {
    // Built after PATH is set, as in each block, so that the tool lookup can only see the links
    // made for this block.
    auto m = New();
    Declaration samba = Decl("present", {{"service", "samba"}});
    auto a = m->Apply(ctx, &samba);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_TRUE(a.result->changed);
    // The second Apply has to recognise in the live tables the rules the first one added;
    // otherwise each run would report a change.
    auto again = m->Apply(ctx, &samba);
    ASSERT_FALSE(again.error) << again.error.Message();
    EXPECT_FALSE(again.result->changed) << again.result->diff;
    // Samba stands for four ports, and each must appear in both families, eight rules in all. The
    // expected text is in the form iptables prints, with `-m udp` or `-m tcp` added after the
    // protocol.
    for (const auto& bin : {ipt, ip6t}) {
      std::string rules = ToolOutput(bin, {"-S", "INPUT"});
      for (const char* want : {"-p udp -m udp --dport 137 -j ACCEPT", "-p udp -m udp --dport 138 -j ACCEPT",
                               "-p tcp -m tcp --dport 139 -j ACCEPT", "-p tcp -m tcp --dport 445 -j ACCEPT"}) {
        EXPECT_NE(rules.find(want), std::string::npos) << bin << ": " << rules;
      }
    }
    // The declaration writes the range with a hyphen, while iptables takes a colon: 8000-8100
    // becomes 8000:8100.
    Declaration range = Decl("present", {{"port", "8000-8100/tcp"}});
    ASSERT_FALSE(m->Apply(ctx, &range).error);
    EXPECT_NE(ToolOutput(ipt, {"-S", "INPUT"}).find("--dport 8000:8100"), std::string::npos);
    Declaration gone = Decl("absent", {{"service", "samba"}});
    // Removal is checked on the IPv6 side with the last samba port, then Test confirms that absent
    // now holds for the whole service.
    ASSERT_FALSE(m->Apply(ctx, &gone).error);
    EXPECT_EQ(ToolOutput(ip6t, {"-S", "INPUT"}).find("--dport 445"), std::string::npos);
    EXPECT_TRUE(*m->Test(ctx, &gone));
  }

  // No ip6tables on PATH: the IPv6 half is skipped and said so.
  env.Set("PATH", PathWith(dir, "v4only", {"iptables", "iptables-save"}));
  {
    auto m = New();
    Declaration ssh = Decl("present", {{"service", "ssh"}});
    auto a = m->Apply(ctx, &ssh);
    ASSERT_FALSE(a.error) << a.error.Message();
    // A skipped family still counts as success; the comment and the diff are what tell the user
    // that IPv6 was left out.
    EXPECT_TRUE(a.result->success);
    EXPECT_TRUE(a.result->changed);
    EXPECT_EQ(a.result->comment, "ipv4 22/tcp: applied; ipv6 22/tcp NOT APPLIED — ip6tables not found on host");
    EXPECT_EQ(a.result->diff, "ipv4 22/tcp: added rule to filter/INPUT; ipv6 22/tcp: SKIPPED (ip6tables absent)");
    EXPECT_TRUE(*m->Test(ctx, &ssh));
    // Read through the path found earlier, this confirms that no IPv6 rule was added behind the
    // skip message.
    EXPECT_EQ(ToolOutput(ip6t, {"-S", "INPUT"}).find("--dport 22"), std::string::npos);
  }

  // nftables, pinned, in the table and chain the module expects.
  ASSERT_EQ(ToolOutput(nft, {"add", "table", "inet", "filter"}), "");
  // The chain is created up front for the rules to land in. nft prints nothing on success, so
  // empty output is the expected answer.
  ASSERT_EQ(ToolOutput(nft, {"add", "chain", "inet", "filter", "input", "{ type filter hook input priority 0 ; }"}),
            "");
  env.Set("PATH", PathWith(dir, "nft", {"nft"}));
  {
    auto m = New();
    Declaration dns = Decl("present", {{"service", "dns"}, {"backend", "nftables"}});
    auto a = m->Apply(ctx, &dns);
    ASSERT_FALSE(a.error) << a.error.Message();
    EXPECT_EQ(a.result->diff, "53/tcp: added rule to inet filter/input; 53/udp: added rule to inet filter/input");
    auto again = m->Apply(ctx, &dns);
    ASSERT_FALSE(again.error) << again.error.Message();
    EXPECT_FALSE(again.result->changed);
    // nftables is detected when it is the only tool.
    Declaration range = Decl("present", {{"port", "8000-8100/tcp"}});
    // No backend is pinned here, so this call goes through detection, unlike the dns declaration
    // above. nft keeps the hyphen in the range.
    ASSERT_FALSE(m->Apply(ctx, &range).error);
    std::string chain = ToolOutput(nft, {"list", "chain", "inet", "filter", "input"});
    EXPECT_NE(chain.find("tcp dport 8000-8100 accept"), std::string::npos) << chain;
    EXPECT_FALSE(m->Apply(ctx, &range).result->changed);
  }
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::firewall
