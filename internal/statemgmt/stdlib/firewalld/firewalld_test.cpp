#include "internal/statemgmt/stdlib/firewalld/firewalld.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/statemgmt/testing/decl.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::firewalld {
namespace {

using testsupport::FakeTools;
using testsupport::TempDir;

Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("firewalld", "x").State(std::move(state)).Params(params).Build();
}

// A firewall-cmd that keeps a permanent and a running set of
// "zone|kind|value" lines, copies the first to the second on --reload and
// answers queries as the real tool does (exit 1 for "no").
struct FakeFirewalld {
  TempDir state;
  FakeTools tools;
  std::string bin;

  FakeFirewalld() {
    state.WriteFile("zones", "public\ntrusted\n");
    state.WriteFile("perm", "");
    state.WriteFile("run", "");
    state.WriteFile("log", "");
    const std::string S = testsupport::ShellQuote(state.path());
    bin = tools.AddTool("firewall-cmd", R"(
S=)" + S + R"(
echo "$*" >> "$S/log"
perm=0; zone=public; op=
for a in "$@"; do
  case "$a" in
    --permanent) perm=1 ;;
    --zone=*) zone="${a#--zone=}" ;;
    --state) echo running; exit 0 ;;
    --reload)
      if [ -e "$S/fail-reload" ]; then echo "Error: COMMAND_FAILED"; exit 11; fi
      /bin/cp "$S/perm" "$S/run"; echo success; exit 0 ;;
    *) op="$a" ;;
  esac
done
f="$S/run"; [ "$perm" = 1 ] && f="$S/perm"
if ! /bin/grep -qFx -- "$zone" "$S/zones"; then echo "Error: INVALID_ZONE: $zone"; exit 112; fi
case "$op" in
  --list-rich-rules)
    /bin/grep "^$zone|rich-rule|" "$f" | /bin/sed "s/^[^|]*|rich-rule|//"; exit 0 ;;
  --query-*|--add-*|--remove-*)
    verb="${op%%-[a-z]*=*}"; rest="${op#--*-}"; kv="${op#--}"; kv="${kv#*-}"
    kind="${kv%%=*}"; val="${kv#*=}"; line="$zone|$kind|$val"
    case "$op" in
      --query-*) /bin/grep -qFx -- "$line" "$f" && { echo yes; exit 0; }; echo no; exit 1 ;;
      --add-*) /bin/grep -qFx -- "$line" "$f" || printf '%s\n' "$line" >> "$f"; echo success; exit 0 ;;
      --remove-*) /bin/grep -vFx -- "$line" "$f" > "$f.new"; /bin/mv "$f.new" "$f"; echo success; exit 0 ;;
    esac ;;
esac
echo "usage"; exit 2
)");
  }

  std::string Perm() const { return state.ReadFile("perm"); }
  std::string Run() const { return state.ReadFile("run"); }
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    std::string s = state.ReadFile("log"), line;
    for (char c : s) {
      if (c == '\n') { out.push_back(line); line.clear(); } else { line += c; }
    }
    return out;
  }
};

TEST(Firewalld, ParameterErrors) {
  struct Case {
    std::string state;
    value::Map params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"present", {{"service", "ssh"}, {"x", 1}}, "unknown param \"x\" (allowed: zone, service, port, rich_rule, reload, severity)"},
      {"present", {{"service", "ssh"}, {"zone", 1}}, "zone: expected string, got int"},
      {"present", {{"service", "ssh"}, {"reload", "false"}}, "reload: expected bool, got string"},
      {"present", {{"port", 8080}}, "port: expected string, got int"},
      {"present", {{"service", "ssh"}, {"port", "22/tcp"}}, "exactly one of service / port / rich_rule must be set (got 2)"},
      {"present", {{"service", "ssh"}, {"zone", "  "}}, "zone is required"},
      {"present", {{"service", "ssh"}, {"zone", "a.b"}}, "invalid zone name \"a.b\""},
      {"present", {}, "exactly one of service / port / rich_rule is required"},
      {"present", {{"rich_rule", ""}}, "rich_rule value is empty"},
      {"present", {{"rich_rule", "rule\ndrop"}}, "rich_rule value contains a newline or NUL"},
      {"present", {{"service", "ss h"}}, "invalid service name \"ss h\""},
      {"present", {{"port", "8080"}}, "invalid port \"8080\" (want PORT[-PORT]/{tcp,udp,sctp,dccp})"},
      {"present", {{"port", "8080/icmp"}}, "invalid port \"8080/icmp\" (want PORT[-PORT]/{tcp,udp,sctp,dccp})"},
      {"enabled", {{"service", "ssh"}}, "invalid state \"enabled\""},
  };
  FakeFirewalld fw;
  auto m = NewWith(fw.bin);
  for (const auto& c : cases) {
    Declaration d = Decl(c.state, c.params);
    EXPECT_EQ(m->Validate(&d).Message(), c.want);
    EXPECT_EQ(m->Check(context::Context::Background(), &d).error.Message(), c.want);
    EXPECT_FALSE(m->Apply(context::Context::Background(), &d).result.has_value());
  }
  EXPECT_TRUE(fw.Log().empty());
  Declaration ok = Decl("present", {{"port", "6000-6010/udp"}, {"zone", ""}});
  EXPECT_FALSE(m->Validate(&ok));
}

TEST(Firewalld, CanonicalRichRules) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"rule family=ipv4 source address=10.0.0.0/8 drop", "rule family=\"ipv4\" source address=\"10.0.0.0/8\" drop", true},
           {"rule  family=\"ipv4\"\tsource address=\"10.0.0.0/8\" drop", "rule family=ipv4 source address=10.0.0.0/8 drop", true},
           {"rule priority=1 family=ipv4 drop", "rule family=ipv4 priority=1 drop", true},
           {"rule family=ipv4 source address=10.0.0.0/8 drop", "rule family=IPv4 source address=10.0.0.0/8 drop", false},
           {"rule family=ipv6 source address=2001:db8::/32 drop", "rule family=ipv6 source address=2001:0db8::/32 drop", false},
           {"rule family=ipv4 log prefix=\"a b\" drop", "rule family=ipv4 log prefix=\"a b\"  drop", true},
       }) {
    EXPECT_EQ(CanonicalizeRichRule(c.a) == CanonicalizeRichRule(c.b), c.same) << c.a << " | " << c.b;
  }
  EXPECT_EQ(CanonicalizeRichRule("rule priority=1 family=ipv4 source address=10.0.0.1 accept"),
            "rule family=\"ipv4\" priority=\"1\" source address=\"10.0.0.1\" accept");
}

TEST(Firewalld, PresentAbsentAndReload) {
  FakeFirewalld fw;
  auto m = NewWith(fw.bin);
  auto ctx = context::Context::Background();
  Declaration d = Decl("present", {{"service", "ssh"}});
  EXPECT_EQ(m->Check(ctx, &d).result->diff, "service \"ssh\" on zone \"public\" not enabled → add");
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_EQ(a.result->diff, "added service \"ssh\" on zone \"public\"");
  EXPECT_EQ(fw.Perm(), "public|service|ssh\n");
  EXPECT_EQ(fw.Run(), "public|service|ssh\n");
  size_t calls = fw.Log().size();
  EXPECT_EQ(m->Apply(ctx, &d).result->comment, "already converged");
  EXPECT_EQ(fw.Log().size(), calls + 2);  // the two queries only
  EXPECT_EQ(fw.Log().back(), "--zone=public --query-service=ssh");

  // A reload that failed leaves the running firewall behind: not converged.
  ::close(::creat(fw.state.Join("fail-reload").c_str(), 0644));
  Declaration port = Decl("present", {{"port", "8080/tcp"}, {"zone", "trusted"}});
  auto f = m->Apply(ctx, &port);
  EXPECT_EQ(f.error.Message(), "reload firewalld: " + fw.bin + " --reload: exit 11: Error: COMMAND_FAILED");
  EXPECT_FALSE(f.result->success);
  EXPECT_EQ(m->Check(ctx, &port).result->diff,
            "port \"8080/tcp\" on zone \"trusted\" not enabled in the running firewall → reload");
  ::unlink(fw.state.Join("fail-reload").c_str());
  auto mend = m->Apply(ctx, &port);
  ASSERT_FALSE(mend.error) << mend.error.Message();
  EXPECT_EQ(mend.result->diff, "reloaded firewalld for port \"8080/tcp\" on zone \"trusted\"");
  EXPECT_TRUE(*m->Test(ctx, &port));

  // reload: false changes the permanent configuration only.
  Declaration quiet = Decl("absent", {{"service", "ssh"}, {"reload", false}});
  ASSERT_FALSE(m->Apply(ctx, &quiet).error);
  EXPECT_EQ(fw.Perm(), "trusted|port|8080/tcp\n");
  EXPECT_NE(fw.Run().find("public|service|ssh"), std::string::npos);
  EXPECT_TRUE(m->Check(ctx, &quiet).result->matches);
  Declaration gone = Decl("absent", {{"service", "ssh"}});
  EXPECT_EQ(m->Check(ctx, &gone).result->diff,
            "service \"ssh\" on zone \"public\" still enabled in the running firewall → reload");

  // Rich rules compare by canonical form.
  fw.state.WriteFile("perm", fw.Perm() + "public|rich-rule|rule family=\"ipv4\" source address=\"10.0.0.0/8\" drop\n");
  fw.state.WriteFile("run", fw.Perm());
  Declaration rich = Decl("present", {{"rich_rule", "rule family=ipv4  source address=10.0.0.0/8 drop"}});
  EXPECT_TRUE(m->Check(ctx, &rich).result->matches) << m->Check(ctx, &rich).result->diff;
  Declaration rich_gone = Decl("absent", {{"rich_rule", "rule family=ipv4 source address=\"10.0.0.0/8\" drop"}});
  auto r = m->Apply(ctx, &rich_gone);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(fw.Log()[fw.Log().size() - 2],
            "--permanent --zone=public --remove-rich-rule=rule family=ipv4 source address=\"10.0.0.0/8\" drop");
}

// A query that fails (unknown zone, daemon down) is an error, never "absent".
TEST(Firewalld, FailedQueryIsNotAbsence) {
  FakeFirewalld fw;
  auto m = NewWith(fw.bin);
  auto ctx = context::Context::Background();
  Declaration d = Decl("absent", {{"service", "ssh"}, {"zone", "nozone"}});
  auto c = m->Check(ctx, &d);
  EXPECT_EQ(c.error.Message(), fw.bin + " --permanent --zone=nozone --query-service=ssh: exit 112: Error: INVALID_ZONE: nozone");
  Declaration add = Decl("present", {{"port", "22/tcp"}, {"zone", "nozone"}});
  auto a = m->Apply(ctx, &add);
  EXPECT_TRUE(a.error);
  for (const auto& l : fw.Log()) EXPECT_EQ(l.find("--add-"), std::string::npos) << l;

  auto none = NewWith("");
  EXPECT_EQ(none->Check(ctx, &add).error.Message(), "firewalld: the firewall-cmd binary was not found on PATH");
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::firewalld
