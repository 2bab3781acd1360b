// The nftables module against the real nft, inside a fresh network
// namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/statemgmt/stdlib/nftables/nftables.h"
#include "internal/statemgmt/testing/decl.h"
#include "tests/support/netns.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::nftables {
namespace {

using testsupport::Occurrences;
using testsupport::ToolOutput;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("nftables", "r").State(std::move(state)).Params(params).Build();
}

TEST(NftablesNamespace, RealChain) {
  ZELTRA_NETNS_TEST();
  // Every later step changes the active nft ruleset, so the test stops here if the process is
  // still in the host's network namespace.
  ASSERT_FALSE(testsupport::InHostNetworkNamespace());
  auto nft = testsupport::FindTool("nft");
  if (!nft.ok()) GTEST_SKIP() << "nft is not installed";
  ASSERT_EQ(ToolOutput(*nft, {"add", "table", "inet", "filter"}), "");
  ASSERT_EQ(ToolOutput(*nft, {"add", "chain", "inet", "filter", "input", "{ type filter hook input priority 0 ; }"}),
            "");
  testsupport::TempDir dir;
  auto m = NewWith(*nft);
  auto ctx = context::Context::Background();
  std::string save = dir.Join("ruleset.nft");
  // No family is given, yet the rule has to land in the inet table made above, so this also pins
  // the default family.
  Declaration d = Decl("present", {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport 22 accept"},
                                   {"save", save}});
  auto first = m->Apply(ctx, &d);
  ASSERT_FALSE(first.error) << first.error.Message();
  EXPECT_TRUE(first.result->changed);
  // The rule is spelled the way nft prints it, which lets the second run recognise it in the
  // listing and report no change.
  auto second = m->Apply(ctx, &d);
  ASSERT_FALSE(second.error) << second.error.Message();
  EXPECT_FALSE(second.result->changed) << second.result->diff;
  EXPECT_EQ(Occurrences(ToolOutput(*nft, {"list", "chain", "inet", "filter", "input"}), "tcp dport 22 accept"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(save.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(dir.ReadFile("ruleset.nft").find("tcp dport 22 accept"), std::string::npos);

  Declaration top = Decl("present", {{"table", "filter"}, {"chain", "input"}, {"index", 0}, {"rule", "udp dport 53 accept"}});
  ASSERT_FALSE(m->Apply(ctx, &top).error);
  std::string listed = ToolOutput(*nft, {"list", "chain", "inet", "filter", "input"});
  // Had the udp rule not been listed, find would return npos, the largest value, and the
  // comparison would fail as well.
  EXPECT_LT(listed.find("udp dport 53"), listed.find("tcp dport 22")) << listed;

  // These copies go in through nft itself, because the module would see the rule as present and
  // add nothing. With the one from the first Apply that makes three, and a single absent Apply has
  // to remove them all.
  for (int i = 0; i < 2; ++i) {
    ToolOutput(*nft, {"add", "rule", "inet", "filter", "input", "tcp", "dport", "22", "accept"});
  }
  EXPECT_EQ(Occurrences(ToolOutput(*nft, {"list", "chain", "inet", "filter", "input"}), "tcp dport 22 accept"), 3);
  Declaration gone = Decl("absent", {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport 22 accept"}});
  auto r = m->Apply(ctx, &gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(Occurrences(ToolOutput(*nft, {"list", "chain", "inet", "filter", "input"}), "tcp dport 22 accept"), 0);
  EXPECT_TRUE(*m->Test(ctx, &gone));

  // A table that does not exist cannot hold the rule, so absent counts as met and is not reported
  // as an error.
  Declaration nochain = Decl("absent", {{"table", "nope"}, {"chain", "input"}, {"rule", "accept"}});
  auto nc = m->Check(ctx, &nochain);
  ASSERT_FALSE(nc.error) << nc.error.Message();
  EXPECT_TRUE(nc.result->matches);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::nftables
