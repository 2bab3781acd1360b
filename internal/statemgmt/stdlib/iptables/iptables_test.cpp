/*
 * Runs the module against an in-memory firewall, so decisions, error texts and exact command lines
 * are checked without touching a real one. A test passes FakeHost's runner to NewWith; each
 * command the module issues then reaches Answer, which reads or edits the chains map and returns
 * the exit status and output the module has to interpret. Afterwards the test looks at the
 * module's result, the map and the runner's call log, and may change the map between calls to
 * imitate outside edits. Ruleset dumps are the exception: they are written as real files in a
 * temporary directory.
 */
#include "internal/statemgmt/stdlib/iptables/iptables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::iptables {
namespace {

using testing::List;
using testsupport::TempDir;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("iptables", "allow").State(std::move(state)).Params(params).Build();
}

// A stand-in for iptables and iptables-save that keeps the rules of each
// table/chain, so the module meets the answers the real tool would give.
struct FakeHost {
  // Keys are "table/chain". Only filter/INPUT exists at the start, so any other name, such as
  // NOPE, acts as a missing chain.
  std::map<std::string, std::vector<std::string>> chains{{"filter/INPUT", {}}};
  int check_exit_override = -1;  // when set, -C answers with this status
  // Not empty by default, so a dump that mixes in standard error shows up in the saved file.
  std::string save_stderr = "warning: legacy tables present\n";
  process::FakeRunner runner;

  FakeHost() {
    // The handler keeps a pointer to this object, so a host must stay where it was built and
    // outlive the module that uses its runner.
    runner.SetHandler([this](const process::Command& c) -> Result<process::Outcome> { return Answer(c); });
  }

  // Rule commands are expected as "-t TABLE VERB CHAIN", then a position for "-I" only, then the
  // rule's arguments. Answer relies on these fixed indexes, so a change in the order the module
  // builds them has to be matched here.
  process::Outcome Answer(const process::Command& c) {
    process::Outcome o;
    o.exit_code = 0;
    // Save commands are handled first because they do not follow the table, verb and chain layout
    // indexed below.
    if (c.path.find("-save") != std::string::npos) {
      for (const auto& [chain, rules] : chains) {
        // Cuts the table off the key, so "filter/INPUT" holding "-j DROP" is printed as "-A INPUT
        // -j DROP".
        for (const auto& r : rules) o.out += "-A " + chain.substr(chain.find('/') + 1) + " " + r + "\n";
      }
      o.out = "# Generated on some date\n*filter\n:INPUT ACCEPT [12:345]\n" + o.out + "COMMIT\n";
      // Standard error stays apart only if the caller asked for separate streams. Otherwise the
      // warning lands in front of the dump, which is how the save test notices a merged capture.
      if (c.output == process::Command::Separate) {
        o.err = save_stderr;
      } else {
        o.out = save_stderr + o.out;
      }
      return o;
    }
    const auto& a = c.args;
    // For "-t filter -A INPUT -j DROP", index 1 is filter and index 3 is INPUT, giving
    // "filter/INPUT".
    std::string key = a.at(1) + "/" + a.at(3);
    // "-I" carries its position at index 4, so its rule starts at 5; the other verbs start theirs
    // at 4.
    size_t first = a.at(2) == "-I" ? 5 : 4;
    std::string rule;
    // Rules are stored and compared as one string with single spaces, so argument order counts and
    // two spellings match only if they split into the same arguments.
    for (size_t i = first; i < a.size(); ++i) rule += (i > first ? " " : "") + a[i];
    auto it = chains.find(key);
    // A missing chain answers 1 to any verb, the same status as a missing rule. The module
    // therefore sees absence from "-C" but a failure from "-A". This comes before the override,
    // which thus affects existing chains only.
    if (it == chains.end()) {
      o.exit_code = 1;
      o.out = "iptables: No chain/target/match by that name.\n";
      return o;
    }
    auto& rules = it->second;
    auto pos = std::find(rules.begin(), rules.end(), rule);
    if (a[2] == "-C") {
      // The override wins even when the rule is there, so the query fails whatever the chain
      // holds.
      if (check_exit_override >= 0) {
        o.exit_code = check_exit_override;
        o.out = "iptables: bad rule\n";
      } else if (pos == rules.end()) {
        o.exit_code = 1;
        o.out = "iptables: Bad rule (does a matching rule exist in that chain?).\n";
      }
    } else if (a[2] == "-A") {
      rules.push_back(rule);
    } else if (a[2] == "-I") {
      // Positions count from 1: position 1 gives offset 0, the front. The minimum keeps the
      // iterator inside the vector, so position 9 in a chain of two rules goes to the end.
      size_t n = std::stoul(a[4]);
      rules.insert(rules.begin() + std::min(n - 1, rules.size()), rule);
    } else if (a[2] == "-D") {
      if (pos == rules.end()) {
        o.exit_code = 1;
      } else {
        // Only the first match goes, as with the real tool, so three copies take three "-D" calls.
        rules.erase(pos);
      }
    }
    return o;
  }

  // Counts logged commands by their verb at index 2, including those that failed. The size test
  // keeps shorter argument lists, such as a save command may have, from being read past their end.
  int Count(const std::string& verb) {
    int n = 0;
    for (const auto& c : runner.Calls()) n += c.args.size() > 2 && c.args[2] == verb;
    return n;
  }
};

// The order follows the fields of Tools: both rule tools first, then both save tools. With a fake
// runner these paths are only text to match in the call log.
Tools AllTools() { return {"/sbin/iptables", "/sbin/ip6tables", "/sbin/iptables-save", "/sbin/ip6tables-save"}; }

TEST(Iptables, ParameterErrors) {
  struct Case {
    std::string state;
    value::Map params;
    std::string want;
  };
  // Each case is built to draw one exact message. Position 0 with state absent shows that the
  // parameter's presence is refused, not its value, since the range check itself accepts 0.
  const std::vector<Case> cases = {
      {"present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"bogus", 1}},
       "unknown param \"bogus\" (allowed: chain, rule, table, family, position, save, severity)"},
      {"present", {{"chain", 5}, {"rule", "-j ACCEPT"}}, "chain: expected string, got int"},
      {"present", {{"chain", "INPUT"}, {"rule", List({"-p", "tcp", "--dport", 22})}},
       "rule: element 3: expected string, got int"},
      {"present", {{"chain", "INPUT"}, {"rule", true}}, "rule: expected a string or a list of strings, got bool"},
      {"present", {{"chain", "INPUT"}, {"rule", "   "}}, "rule: empty"},
      {"present", {{"chain", "INPUT"}, {"rule", List({"-j", " "})}}, "rule: empty argument"},
      {"present", {{"chain", "INPUT"}, {"rule", List({"-j", "A\nB"})}}, "rule: argument \"A\\nB\" contains a newline"},
      {"present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"family", 4}},
       "family: expected \"ipv4\" or \"ipv6\", got int"},
      {"present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"position", 1.5}},
       "position: expected a whole number, got 1.5"},
      {"present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"position", -1}}, "position: must be >= 0, got -1"},
      {"present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"position", "x"}},
       "position: expected an integer, got \"x\""},
      {"present", {{"chain", " "}, {"rule", "-j ACCEPT"}}, "chain is required"},
      {"present", {{"chain", "IN PUT"}, {"rule", "-j ACCEPT"}}, "invalid chain name \"IN PUT\""},
      {"present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"table", "NAT"}},
       "table: must be one of filter, nat, mangle, raw, security; got \"NAT\""},
      {"present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"family", "ipv5"}},
       "family: must be \"ipv4\" or \"ipv6\", got \"ipv5\""},
      {"present", {{"chain", "INPUT"}},
       "rule is required (the match spec + target, e.g. \"-p tcp --dport 22 -j ACCEPT\")"},
      {"present", {{"chain", "INPUT"}, {"rule", "-A INPUT -j ACCEPT"}},
       "rule must not contain \"-A\" (the module supplies the table and the action; rule is the match spec + target only)"},
      {"present", {{"chain", "INPUT"}, {"save", "/a\nb"}, {"rule", "-j ACCEPT"}}, "save must be a single line"},
      {"present", {{"chain", "INPUT"}, {"save", "rules.v4"}, {"rule", "-j ACCEPT"}},
       "save \"rules.v4\" must be an absolute path"},
      {"absent", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"position", 0}},
       "state=absent cannot carry position (it only affects adding a rule)"},
      {"running", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}}, "invalid state \"running\""},
  };
  FakeHost host;
  auto m = NewWith(AllTools(), &host.runner);
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.want);
    // Check and Apply have to refuse the same input by themselves, because a caller may not have
    // run Validate first. No result is returned, as nothing was attempted.
    auto ck = m->Check(context::Context::Background(), &d);
    EXPECT_FALSE(ck.result.has_value());
    EXPECT_EQ(ck.error.Message(), c.want);
    auto ap = m->Apply(context::Context::Background(), &d);
    EXPECT_FALSE(ap.result.has_value());
  }
  // Holds for all cases together: a bad declaration is turned down before any program is started,
  // even for a query.
  EXPECT_TRUE(host.runner.Calls().empty());
  EXPECT_EQ(m->Validate(nullptr).Message(), "nil declaration");
}

TEST(Iptables, ForbiddenArgumentsIncludeWholeTableVerbs) {
  // No runner is given, which would mean real programs, but this test calls only Validate, and
  // that works on the parameters alone.
  auto m = NewWith(AllTools());
  for (std::string arg : {"-F", "--flush", "-X", "-Z", "-E", "-L", "-S", "-FINPUT", "--flush=INPUT", "-LINPUT",
                          "--list-rules", "-P", "--new-chain"}) {
    Declaration d = Decl("present", {{"chain", "INPUT"}, {"rule", List({"-p", "tcp", arg.c_str()})}});
    // The message quotes the argument as written, so "-FINPUT" is reported whole and not shortened
    // to "-F".
    EXPECT_NE(m->Validate(&d).Message().find("rule must not contain \"" + arg + "\""), std::string::npos) << arg;
  }
  // Joined long forms of the module's own verbs are left to the tool.
  for (std::string arg : {"--table=nat", "-Lx"}) {
    Declaration d = Decl("present", {{"chain", "INPUT"}, {"rule", List({"-m", arg.c_str()})}});
    Error e = m->Validate(&d);
    // One check covers both outcomes: "--table=nat" must give an empty message and "-Lx" must not.
    EXPECT_EQ(e.Message().empty(), arg == "--table=nat") << arg << ": " << e.Message();
  }
  // Looser spellings that must pass: a family in mixed case, a position given as a numeric string,
  // and the severity parameter.
  Declaration ok = Decl("present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"family", "IPv6"},
                                    {"position", "2"}, {"severity", "high"}});
  EXPECT_FALSE(m->Validate(&ok));
}

TEST(Iptables, PresentTwiceThenAbsentRemovesEveryCopy) {
  FakeHost host;
  auto m = NewWith(AllTools(), &host.runner);
  auto ctx = context::Context::Background();
  // String with runs of blanks and the six-element list name the same rule.
  Declaration d = Decl("present", {{"chain", "INPUT"}, {"rule", "-p  tcp   --dport 22 -j ACCEPT"}});
  auto c = m->Check(ctx, &d);
  ASSERT_FALSE(c.error) << c.error.Message();
  EXPECT_FALSE(c.result->matches);
  EXPECT_EQ(c.result->diff, "rule not present in filter/INPUT → add");
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->success && a.result->changed);
  EXPECT_EQ(a.result->diff, "added rule to filter/INPUT");
  EXPECT_EQ(a.result->comment, "applied");
  // Without a save path the add is the last command run. The runs of blanks are gone because the
  // string was split into arguments, not passed on as text.
  EXPECT_EQ(host.runner.CallLines().back(), "/sbin/iptables -t filter -A INPUT -p tcp --dport 22 -j ACCEPT");

  Declaration same = Decl("present", {{"chain", "INPUT"}, {"rule", List({"-p", "tcp", "--dport", "22", "-j", "ACCEPT"})}});
  auto b = m->Apply(ctx, &same);
  ASSERT_FALSE(b.error);
  EXPECT_FALSE(b.result->changed);
  EXPECT_EQ(b.result->comment, "already converged");
  // Still 1 after two applies, so the list form was recognised as the rule already added.
  EXPECT_EQ(host.Count("-A"), 1);

  // Simulates copies added from outside, with an unrelated rule between them that has to survive.
  host.chains["filter/INPUT"] = {"-p tcp --dport 22 -j ACCEPT", "-j DROP", "-p tcp --dport 22 -j ACCEPT",
                                 "-p tcp --dport 22 -j ACCEPT"};
  Declaration gone = Decl("absent", {{"chain", "INPUT"}, {"rule", "-p tcp --dport 22 -j ACCEPT"}});
  EXPECT_EQ(m->Check(ctx, &gone).result->diff, "rule present in filter/INPUT; want absent");
  auto r = m->Apply(ctx, &gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.result->diff, "removed rule from filter/INPUT");
  // Exactly one delete for each copy; a surplus "-D" would get status 1 from the fake.
  EXPECT_EQ(host.Count("-D"), 3);
  EXPECT_EQ(host.chains["filter/INPUT"], std::vector<std::string>{"-j DROP"});
  EXPECT_TRUE(*m->Test(ctx, &gone));
}

TEST(Iptables, PositionInsertsAndMissingChainFailsAdd) {
  FakeHost host;
  host.chains["filter/INPUT"] = {"-j DROP"};
  auto m = NewWith(AllTools(), &host.runner);
  auto ctx = context::Context::Background();
  Declaration d = Decl("present", {{"chain", "INPUT"}, {"rule", "-s 10.0.0.1 -j ACCEPT"}, {"position", 1}});
  ASSERT_FALSE(m->Apply(ctx, &d).error);
  // The position sits between the chain and the rule. Order matters here: appended after "-j
  // DROP", the accept rule would never be reached.
  EXPECT_EQ(host.runner.CallLines().back(), "/sbin/iptables -t filter -I INPUT 1 -s 10.0.0.1 -j ACCEPT");
  EXPECT_EQ(host.chains["filter/INPUT"].front(), "-s 10.0.0.1 -j ACCEPT");

  Declaration nochain = Decl("present", {{"chain", "NOPE"}, {"rule", "-j ACCEPT"}});
  // The query cannot tell a missing chain from a missing rule, so Check promises an add and the
  // problem only appears in Apply.
  EXPECT_EQ(m->Check(ctx, &nochain).result->diff, "rule not present in filter/NOPE → add");
  auto a = m->Apply(ctx, &nochain);
  EXPECT_EQ(a.error.Message(),
            "add rule: /sbin/iptables -t filter -A NOPE -j ACCEPT: exit 1: iptables: No chain/target/match by that name.");
  // Once a command has been tried, a failure comes with both an error and a result, unlike a
  // refused declaration, which has no result.
  ASSERT_TRUE(a.result.has_value());
  EXPECT_FALSE(a.result->success || a.result->changed);
  Declaration nochain_absent = Decl("absent", {{"chain", "NOPE"}, {"rule", "-j ACCEPT"}});
  EXPECT_TRUE(m->Check(ctx, &nochain_absent).result->matches);
}

// Only exit status 1 of "-C" means "no such rule"; anything else is a
// failed query and must not pass for absence (nor cause duplicate adds).
TEST(Iptables, FailedQueryIsAnError) {
  for (int code : {2, 4}) {
    FakeHost host;
    host.check_exit_override = code;
    auto m = NewWith(AllTools(), &host.runner);
    auto ctx = context::Context::Background();
    Declaration absent = Decl("absent", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}});
    // Read as absence, this status would make the absent state look converged and hide that the
    // query never worked.
    auto c = m->Check(ctx, &absent);
    EXPECT_FALSE(c.result.has_value());
    EXPECT_EQ(c.error.Message(),
              "/sbin/iptables -t filter -C INPUT -j ACCEPT: exit " + std::to_string(code) + ": iptables: bad rule");
    Declaration present = Decl("present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}});
    auto a = m->Apply(ctx, &present);
    EXPECT_TRUE(a.error);
    // The present state has the opposite risk: adding after an unanswered query could put in a
    // second copy, so Apply must stop before "-A".
    EXPECT_EQ(host.Count("-A"), 0);
  }
}

TEST(Iptables, MissingToolIsRecognisable) {
  FakeHost host;
  // Only the IPv4 tools are set, and the declaration asks for ipv6, so the tool lookup depends on
  // the family.
  auto m = NewWith({"/sbin/iptables", "", "/sbin/iptables-save", ""}, &host.runner);
  Declaration d = Decl("present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"family", "ipv6"}});
  auto c = m->Check(context::Context::Background(), &d);
  EXPECT_EQ(c.error.Message(), "iptables: the iptables/ip6tables binary was not found on PATH (family ipv6)");
  EXPECT_TRUE(IsNoIptables(c.error));
  // Sharing the "iptables: " prefix is not enough to count as the missing-tool error, and neither
  // is an empty error.
  EXPECT_FALSE(IsNoIptables(Error::New("iptables: other")));
  EXPECT_FALSE(IsNoIptables(Error()));
}

TEST(Iptables, SaveWritesStdoutOnlyAndIsCheckedAfterwards) {
  TempDir dir;
  FakeHost host;
  auto m = NewWith(AllTools(), &host.runner);
  auto ctx = context::Context::Background();
  std::string path = dir.Join("rules.v4");
  Declaration d = Decl("present", {{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"save", path}});
  ASSERT_FALSE(m->Apply(ctx, &d).error);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A dump that did not exist before is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string dump = dir.ReadFile("rules.v4");
  EXPECT_NE(dump.find("-A INPUT -j ACCEPT"), std::string::npos);
  EXPECT_EQ(dump.find("warning"), std::string::npos) << "standard error leaked into the dump";
  // The directory holds nothing but the dump, so no temporary file is left behind by the write.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"rules.v4"});

  // Counters and dates differ between dumps without making them stale.
  EXPECT_TRUE(m->Check(ctx, &d).result->matches);
  size_t calls = host.runner.Calls().size();
  auto again = m->Apply(ctx, &d);
  EXPECT_EQ(again.result->comment, "already converged");
  EXPECT_EQ(host.runner.Calls().size(), calls + 2);  // -C and the dump to compare; nothing written

  // A dump lost after the rule went in (a failed save) is not "converged".
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The rule is still in the chain, so the missing file is the only difference and the diff names
  // it alone.
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "ruleset dump " + path + " missing");
  auto mend = m->Apply(ctx, &d);
  ASSERT_FALSE(mend.error) << mend.error.Message();
  EXPECT_EQ(mend.result->diff, "wrote ruleset dump to " + path);
  // Restoring the file must not add the rule again, so the count stays at the one add from the
  // start.
  EXPECT_EQ(host.Count("-A"), 1);

  // A stale dump is rewritten; an existing file keeps its mode.
  dir.WriteFile("rules.v4", "*filter\nCOMMIT\n", 0640);
  // This dump is well formed but lacks the rule, so the comparison has to look at content and not
  // just at whether the file exists.
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "ruleset dump " + path + " out of date");
  ASSERT_FALSE(m->Apply(ctx, &d).error);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(dir.ReadFile("rules.v4").find("-A INPUT -j ACCEPT"), std::string::npos);

  // No save tool: the change is made and the save failure reported.
  FakeHost bare;
  // The rule tools are there but both save tools are missing, so the failure can only come after
  // the rule has gone in.
  auto m2 = NewWith({"/sbin/iptables", "/sbin/ip6tables", "", ""}, &bare.runner);
  Declaration d2 = Decl("present", {{"chain", "INPUT"}, {"rule", "-j DROP"}, {"save", dir.Join("other")}});
  auto r = m2->Apply(ctx, &d2);
  EXPECT_EQ(r.error.Message(), "save ruleset to " + dir.Join("other") +
                                   ": iptables: the iptables/ip6tables binary was not found on PATH (no iptables-save tool)");
  EXPECT_FALSE(r.result->success);
  // The added rule is not rolled back when saving fails, so a caller must not read an unsuccessful
  // result as an unchanged firewall.
  EXPECT_EQ(bare.chains["filter/INPUT"].size(), 1u);
}

TEST(Iptables, DocAndSeverity) {
  auto m = NewWith(AllTools());
  EXPECT_EQ(m->Name(), "iptables");
  EXPECT_EQ(m->ValidStates(), (std::vector<std::string>{"present", "absent"}));
  EXPECT_EQ(m->Doc().category, "Firewall (base)");
  EXPECT_EQ(m->Doc().params.size(), 6u);
  // The parameters are empty, so this declaration would not validate, yet its severity is still
  // High. Medium is the answer when there is no declaration at all.
  Declaration d = Decl("present", {});
  EXPECT_EQ(m->DriftSeverity(&d, nullptr), statemgmt::DriftSeverity::High);
  EXPECT_EQ(m->DriftSeverity(nullptr, nullptr), statemgmt::DriftSeverity::Medium);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::iptables
