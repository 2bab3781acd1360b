// A state file declaring a firewall rule and an nftables rule, through the
// engine and the real tools inside a fresh network namespace: it converges
// in one run and the second run changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/statemgmt/parse.h"
#include "internal/statemgmt/resolve.h"
#include "internal/statemgmt/runner.h"
#include "internal/statemgmt/stdlib/firewall/firewall.h"
#include "internal/statemgmt/stdlib/nftables/nftables.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::firewall {
namespace {

using testsupport::ToolOutput;

// The `require` entry makes the nftables rule depend on the firewall rule, and so links two
// different modules. SAVE_PATH is replaced before parsing, since the temporary directory is only
// known at run time.
constexpr const char* kStateFile = R"(
firewall:
  allow-https:
    state: present
    service: https
nftables:
  allow-dns:
    state: present
    table: filter
    chain: input
    rule: udp dport 53 accept
    save: SAVE_PATH
    require:
      - firewall: allow-https
)";

TEST(FirewallStateFileNamespace, ConvergesThenUnchanged) {
  ZELTRA_NETNS_TEST();
  // The run changes real tables, so it stops here unless it is in a namespace of its own.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  testsupport::TempDir dir;
  std::string bin = dir.MakeDir("bin");
  for (const char* t : {"iptables", "ip6tables", "iptables-save", "ip6tables-save", "nft"}) {
    auto p = testsupport::FindTool(t);
    if (!p.ok()) GTEST_SKIP() << t << " is not installed";
    ASSERT_EQ(::symlink(p->c_str(), (bin + "/" + t).c_str()), 0);
  }
  std::string nft = bin + "/nft", ipt = bin + "/iptables";
  // The nftables declaration names table `filter` and chain `input`, so both are created before
  // the run.
  ASSERT_EQ(ToolOutput(nft, {"add", "table", "inet", "filter"}), "");
  ASSERT_EQ(ToolOutput(nft, {"add", "chain", "inet", "filter", "input", "{ type filter hook input priority 0 ; }"}),
            "");
  // The modules find their tools on this PATH only (no firewall-cmd).
  testsupport::ScopedEnv env;
  // Set before the registry's factories can build a module, because New looks for its tools on
  // PATH.
  env.Set("PATH", bin);
  auto registry = NewRegistry();
  ASSERT_FALSE(registry->Register("firewall", [] { return New(); }));
  ASSERT_FALSE(registry->Register("nftables", [] { return nftables::New(); }));

  std::string text = kStateFile;
  // Nine is the length of SAVE_PATH.
  text.replace(text.find("SAVE_PATH"), 9, dir.Join("ruleset.nft"));
  auto file = Parse(text);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto decls = Resolver().Resolve(file->get());
  ASSERT_TRUE(decls.ok()) << decls.error().Message();
  Runner runner = NewRunner(registry);
  auto ctx = context::Context::Background();

  auto first = runner.Run(ctx, *decls);
  ASSERT_FALSE(first.error) << first.error.Message();
  // The report counts declarations and not rules: https puts in one rule for IPv4 and one for
  // IPv6, yet is a single result.
  EXPECT_EQ(first.report->total, 2);
  EXPECT_EQ(first.report->changed, 2);
  for (const auto& r : first.report->results) {
    EXPECT_EQ(r.outcome, Outcome::Changed) << r.decl_id << ": " << r.error.Message();
    // A changed declaration must also carry a test result, and that test must find the new state
    // in place.
    ASSERT_TRUE(r.test.has_value()) << r.decl_id;
    EXPECT_TRUE(*r.test) << r.decl_id;
  }
  // The same resolved declarations run again. Both modules now have to recognise their rules as
  // the tools print them, or the count of changes would not be 0.
  auto second = runner.Run(ctx, *decls);
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_EQ(second.report->changed, 0);
  EXPECT_EQ(second.report->unchanged, 2);
  for (const auto& r : second.report->results) {
    EXPECT_EQ(r.outcome, Outcome::Unchanged) << r.decl_id << ": " << (r.check ? r.check->diff : "");
  }
  // Looks past the report at the live tables, in both families, and then at the file the nftables
  // module was told to save.
  EXPECT_NE(ToolOutput(ipt, {"-S", "INPUT"}).find("--dport 443 -j ACCEPT"), std::string::npos);
  EXPECT_NE(ToolOutput(bin + "/ip6tables", {"-S", "INPUT"}).find("--dport 443 -j ACCEPT"), std::string::npos);
  EXPECT_NE(dir.ReadFile("ruleset.nft").find("udp dport 53 accept"), std::string::npos);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::firewall
