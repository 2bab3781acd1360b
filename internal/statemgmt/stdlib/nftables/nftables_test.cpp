/*
 * Exercises the nftables module without the real tool by answering its commands from a chain held
 * in memory. The chain keeps its rules between calls, so what one Apply adds is seen by the next
 * Check, and a test can edit it directly to imitate changes made outside the module. Assertions
 * look at both ends: the text and flags of the module's replies, and the command lines the runner
 * recorded. The ruleset dump is the exception to the in-memory setup, as it is written to real
 * files in a temporary directory.
 */
#include "internal/statemgmt/stdlib/nftables/nftables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::nftables {
namespace {

using testing::List;
using testsupport::TempDir;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("nftables", "r").State(std::move(state)).Params(params).Build();
}

// A stand-in for nft holding one chain "inet filter/input" and printing it
// the way the tool does.
struct FakeNft {
  // Kept in chain order. Tests also push to it directly when they need a rule the module would not
  // add.
  std::vector<RuleHandle> rules;
  // The handle the next added rule gets. The plain listing prints it as a packet count too, so
  // moving it changes the dump's text without changing a rule.
  int64_t next = 10;
  // When false, only the listing with handles fails; the other verbs still answer as usual.
  bool table_exists = true;
  process::FakeRunner runner;

  // The handler captures this, so a FakeNft must stay at its address: a copy would keep answering
  // from the original object. It is also declared before the module in each test, so that it
  // outlives the pointer the module was given.
  FakeNft() {
    runner.SetHandler([this](const process::Command& c) -> Result<process::Outcome> { return Answer(c); });
  }

  // Puts lines around the rules that a parser has to leave out: a hook line that does carry a
  // handle, and a counter line that carries none.
  std::string Listing() const {
    std::string s = "table inet filter { # handle 1\n\tchain input { # handle 2\n"
                    "\t\ttype filter hook input priority filter; policy accept; # handle 3\n";
    for (const auto& r : rules) s += "\t\t" + r.text + " # handle " + std::to_string(r.handle) + "\n";
    return s + "\t\tcounter packets 0 bytes 0\n\t}\n}\n";
  }

  // Picks the reply by the first argument and reads the others by position. In "add rule inet
  // filter input tcp ..." the rule starts at argument 5; in "insert rule inet filter input index 0
  // udp ..." argument 6 is the index and the rule starts at 7. An unlisted verb succeeds with
  // empty output.
  process::Outcome Answer(const process::Command& c) {
    process::Outcome o;
    o.exit_code = 0;
    const auto& a = c.args;
    // Joins the arguments with single spaces, so a rule passed word by word is stored in the form
    // it is later listed in.
    auto rest = [&](size_t from) {
      std::string s;
      for (size_t i = from; i < a.size(); ++i) s += (i > from ? " " : "") + a[i];
      return s;
    };
    if (a[0] == "--handle") {
      if (!table_exists) {
        o.exit_code = 1;
        o.out = "Error: No such file or directory\nlist chain inet filter input\n";
        return o;
      }
      o.out = Listing();
    } else if (a[0] == "list") {
      // This listing is what ends up in the saved dump. The counter line varies with next, and the
      // warning goes to standard error so that a test can tell whether the two streams were mixed.
      o.out = "table inet filter {\n\tchain input {\n\t\tcounter packets " + std::to_string(next) + " bytes 99\n";
      for (const auto& r : rules) o.out += "\t\t" + r.text + "\n";
      o.out += "\t}\n}\n";
      o.err = "warning: on standard error\n";
    } else if (a[0] == "add") {
      rules.push_back({rest(5), next++});
    } else if (a[0] == "insert") {
      size_t idx = std::stoul(a[6]);
      // An index past the end is clamped, so index 5 in a chain of two rules appends instead of
      // forming an invalid iterator.
      rules.insert(rules.begin() + std::min(idx, rules.size()), {rest(7), next++});
    } else if (a[0] == "delete") {
      int64_t h = std::stoll(a[6]);
      // Deletes by handle, not by text, so removing duplicates takes one delete command per copy.
      std::erase_if(rules, [&](const RuleHandle& r) { return r.handle == h; });
    }
    return o;
  }

  // Passing the call count noted before an Apply as from limits the result to the commands of that
  // Apply.
  std::vector<std::string> Verbs(size_t from = 0) {
    std::vector<std::string> v;
    auto calls = runner.Calls();
    for (size_t i = from; i < calls.size(); ++i) v.push_back(calls[i].args[0]);
    return v;
  }
};

// The error texts are compared in full, and Validate and Check must agree on them. Apply must
// return no result at all for the same input.
TEST(Nftables, ParameterErrors) {
  struct Case {
    std::string state;
    value::Map params;
    std::string want;
  };
  const value::Map base{{"table", "filter"}, {"chain", "input"}};
  // Works on a copy of base, so a key in extra replaces the shared value and no case affects
  // another.
  auto with = [&](value::Map extra) {
    value::Map m = base;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  const std::vector<Case> cases = {
      {"present", with({{"rule", "accept"}, {"x", 1}}),
       "unknown param \"x\" (allowed: family, table, chain, rule, index, save, severity)"},
      {"present", with({{"rule", "accept"}, {"family", 1}}), "family: expected string, got int"},
      {"present", with({{"rule", List({"tcp", 22})}}), "rule: element 1: expected string, got int"},
      {"present", with({{"rule", "tcp dport 22 accept; flush ruleset"}}),
       "rule: argument \"accept;\" contains \";\" (statement separator not allowed in a single-rule spec)"},
      {"present", with({{"rule", List({"accept\nflush ruleset"})}}),
       "rule: argument \"accept\\nflush ruleset\" contains a newline"},
      {"present", with({{"rule", ""}}), "rule: empty"},
      {"present", with({{"rule", "accept"}, {"index", 1.5}}), "index: expected a whole number, got 1.5"},
      {"present", with({{"rule", "accept"}, {"index", -2}}), "index: must be >= 0, got -2"},
      {"present", with({{"rule", "accept"}, {"family", "ipv4"}}),
       "family: must be one of ip, ip6, inet, arp, bridge, netdev; got \"ipv4\""},
      {"present", {{"chain", "input"}, {"rule", "accept"}}, "table is required"},
      {"present", {{"table", "fil ter"}, {"chain", "input"}, {"rule", "accept"}}, "invalid table name \"fil ter\""},
      {"present", {{"table", "filter"}, {"rule", "accept"}}, "chain is required"},
      {"present", base, "rule is required (the rule expression, e.g. \"tcp dport 22 accept\")"},
      {"present", with({{"rule", "Add rule inet filter input accept"}}),
       "rule must not begin with \"Add\" (the module supplies the add/insert verb and the family/table/chain; rule "
       "is the match + statement only)"},
      {"present", with({{"rule", "accept"}, {"save", "x.nft"}}), "save \"x.nft\" must be an absolute path"},
      {"present", with({{"rule", "accept"}, {"save", "/a\rb"}}), "save must be a single line"},
      {"absent", with({{"rule", "accept"}, {"index", 0}}),
       "state=absent cannot carry index (it only affects adding a rule)"},
      {"gone", with({{"rule", "accept"}}), "invalid state \"gone\""},
  };
  FakeNft nft;
  auto m = NewWith("/usr/sbin/nft", &nft.runner);
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.want);
    EXPECT_EQ(m->Check(context::Context::Background(), &d).error.Message(), c.want);
    EXPECT_FALSE(m->Apply(context::Context::Background(), &d).result.has_value());
  }
  // None of the rejected declarations may reach nft, not even for a listing.
  EXPECT_TRUE(nft.runner.Calls().empty());
  // Surrounding spaces and upper case are accepted in family, and a number may arrive as padded
  // text. An Error tests true when it holds a failure, hence EXPECT_FALSE.
  Declaration ok = Decl("present", with({{"rule", "accept"}, {"family", " INET "}, {"index", " 3 "}}));
  EXPECT_FALSE(m->Validate(&ok));
}

TEST(Nftables, ParseChainRules) {
  std::string listing =
      "table inet filter { # handle 1\n"
      "\tchain input { # handle 2\n"
      "\t\ttype filter hook input priority filter; policy accept; # handle 9\n"
      "\t\ttcp dport 22 accept # handle 7\n"
      "\t\tcounter packets 0 bytes 0\n"
      "\t\tudp dport 53 accept # handle x\n"
      "\t\tip saddr 10.0.0.1 drop # handle 8\n"
      "\t}\n"
      "\ttcp dport 99 accept # handle 40\n"
      "}\n";
  // Two of the handles survive. The hook line is dropped despite its handle 9, the counter has no
  // handle, "x" is not a number, and handle 40 comes after the brace that closes the chain.
  auto rules = ParseChainRules(listing);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].text, "tcp dport 22 accept");
  EXPECT_EQ(rules[0].handle, 7);
  EXPECT_EQ(rules[1].text, "ip saddr 10.0.0.1 drop");
  // A rule line outside a chain block is not counted.
  EXPECT_TRUE(ParseChainRules("tcp dport 22 accept # handle 7\n").empty());
}

TEST(Nftables, PresentAbsentAndIndex) {
  FakeNft nft;
  auto m = NewWith("/usr/sbin/nft", &nft.runner);
  auto ctx = context::Context::Background();
  // The uneven spacing is deliberate: the rule must be compared and passed on with single spaces,
  // or the second Apply would not find it.
  Declaration d = Decl("present", {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp   dport  22 accept"}});
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "rule not present in inet filter/input → add");
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "added rule to inet filter/input");
  EXPECT_EQ(nft.runner.CallLines().back(), "/usr/sbin/nft add rule inet filter input tcp dport 22 accept");
  EXPECT_EQ(m->Apply(ctx, &d).result->comment, "already converged");

  // A service name never matches the printed number: added every run.
  Declaration named = Decl("present", {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport ssh accept"}});
  // Only Check runs for this rule, so the chain is left as it was for the steps below.
  EXPECT_FALSE(m->Check(ctx, &named).result->matches);

  Declaration top = Decl("present", {{"table", "filter"}, {"chain", "input"}, {"index", 0}, {"rule", "udp dport 53 accept"}});
  ASSERT_FALSE(m->Apply(ctx, &top).error);
  EXPECT_EQ(nft.runner.CallLines().back(), "/usr/sbin/nft insert rule inet filter input index 0 udp dport 53 accept");
  EXPECT_EQ(nft.rules.front().text, "udp dport 53 accept");

  // The chain now holds the udp rule with handle 11 and two equal tcp rules with handles 10 and
  // 50.
  nft.rules.push_back({"tcp dport 22 accept", 50});
  Declaration gone = Decl("absent", {{"table", "filter"}, {"chain", "input"}, {"rule", List({"tcp", "dport", "22", "accept"})}});
  EXPECT_EQ(m->Check(ctx, &gone).result->diff, "rule present in inet filter/input; want absent");
  size_t before = nft.runner.Calls().size();
  auto r = m->Apply(ctx, &gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "removed rule from inet filter/input");
  // One listing before the loop and one after each of the two deletions.
  EXPECT_EQ(nft.Verbs(before), (std::vector<std::string>{"--handle", "delete", "--handle", "delete", "--handle"}));
  // What remains is the udp rule, which has a different text.
  EXPECT_EQ(nft.rules.size(), 1u);

  // A missing table: absent converges, present fails to add.
  nft.table_exists = false;
  EXPECT_TRUE(m->Check(ctx, &gone).result->matches);
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "rule not present in inet filter/input → add");
}

TEST(Nftables, ListingFailureIsAnError) {
  process::FakeRunner runner;
  // The exit code is 1, the same as for a missing table, so the module has to go by the message.
  // Taking this failure for an empty chain would make absent look converged.
  runner.PushOutput("Error: Could not process rule: Operation not permitted\n", 1);
  auto m = NewWith("/usr/sbin/nft", &runner);
  Declaration gone = Decl("absent", {{"table", "filter"}, {"chain", "input"}, {"rule", "accept"}});
  auto c = m->Check(context::Context::Background(), &gone);
  EXPECT_EQ(c.error.Message(),
            "/usr/sbin/nft --handle list chain inet filter input: exit 1: Error: Could not process rule: Operation "
            "not permitted");

  // An empty path does not stop the module from being built; the error appears on first use.
  auto none = NewWith("");
  EXPECT_EQ(none->Check(context::Context::Background(), &gone).error.Message(),
            "nftables: the nft binary was not found on PATH");
}

TEST(Nftables, SaveDumpIsAtomicPrivateAndRechecked) {
  TempDir dir;
  FakeNft nft;
  auto m = NewWith("/usr/sbin/nft", &nft.runner);
  auto ctx = context::Context::Background();
  std::string path = dir.Join("ruleset.nft");
  Declaration d = Decl("present", {{"table", "filter"}, {"chain", "input"}, {"rule", "tcp dport 22 accept"}, {"save", path}});
  ASSERT_FALSE(m->Apply(ctx, &d).error);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(dir.ReadFile("ruleset.nft").find("tcp dport 22 accept"), std::string::npos);
  EXPECT_EQ(dir.ReadFile("ruleset.nft").find("warning"), std::string::npos);
  // No temporary file may be left beside the dump.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"ruleset.nft"});
  // Counters moved since: still current.
  nft.next += 5;
  EXPECT_TRUE(m->Check(ctx, &d).result->matches);
  EXPECT_EQ(m->Apply(ctx, &d).result->comment, "already converged");

  // The rule is still in place, so only the dump differs. The unusual mode shows that a rewrite
  // keeps the existing file's permissions, whereas a new file gets 0600.
  dir.WriteFile("ruleset.nft", "old\n", 0640);
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "ruleset dump " + path + " out of date");
  auto mend = m->Apply(ctx, &d);
  ASSERT_FALSE(mend.error);
  EXPECT_EQ(mend.result->diff, "wrote ruleset dump to " + path);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Repairing the dump must not add the rule a second time.
  EXPECT_EQ(nft.rules.size(), 1u);

  Declaration nodir = Decl("present", {{"table", "filter"}, {"chain", "input"}, {"rule", "udp dport 1 accept"},
                                       {"save", dir.Join("missing/dir/x")}});
  auto r = m->Apply(ctx, &nodir);
  // Searching backwards from position 0 makes this a prefix test, which leaves the system's own
  // error text open.
  EXPECT_EQ(r.error.Message().rfind("save ruleset to " + dir.Join("missing/dir/x") + ": write ", 0), 0u)
      << r.error.Message();
  // Unlike a parameter error, a failure during the work comes with a result that is marked
  // unsuccessful.
  EXPECT_FALSE(r.result->success);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::nftables
