/*
 * Tests the firewall module mostly against fakes: a Rig wires a detector with a fixed answer and
 * three recording backends into one module. A declaration goes in through Validate, Check, Apply
 * or Test, is expanded into one backend declaration per port (and per family for iptables), and
 * the recorded keys show what the backend was asked. The fakes keep state between calls, so within
 * a test the order matters: an Apply changes what later calls on the same Rig answer. Other cases
 * run the Linux detector over a scripted runner, and the firewalld module over a shell script.
 */
#include "internal/statemgmt/stdlib/firewall/firewall.h"

#include <gtest/gtest.h>

#include "internal/statemgmt/stdlib/firewalld/firewalld.h"
#include "internal/statemgmt/stdlib/iptables/iptables.h"
#include "internal/statemgmt/testing/decl.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/fake_tools.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::firewall {
namespace {

using testsupport::TempDir;

// The id "web" is what turns up as `firewall:web|web` in the derived declarations' keys.
Declaration Decl(std::string state, value::Map params) {
  return testing::Decl("firewall", "web").State(std::move(state)).Params(params).Build();
}

// A backend that records the declarations it is given and answers from a
// set of "present" rules keyed by their parameters.
class FakeBackend final : public statemgmt::Module {
 public:
  explicit FakeBackend(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }

  // The key is recorded before the failure check, so `seen` also holds calls that end in an error.
  // The result matches when the rule's presence equals what the state asks for.
  CheckReply Check(const context::Context&, const Declaration* d) override {
    seen.push_back(Key(*d));
    if (Error e = FailFor(*d)) return {std::nullopt, e};
    bool has = present.count(Key(*d)) > 0;
    bool want = d->state == "present";
    return {ModuleCheckResult{has == want, has == want ? "" : "differs"}, {}};
  }
  // Changes `present` only when the rule's presence differs from the wanted one, so a repeated
  // Apply reports success without change.
  ApplyReply Apply(const context::Context&, const Declaration* d) override {
    seen.push_back(Key(*d));
    if (Error e = FailFor(*d)) return {std::nullopt, e};
    bool want = d->state == "present";
    if ((present.count(Key(*d)) > 0) == want) return {StateResult{true, false, "", "already converged", {}}, {}};
    if (want) present.insert(Key(*d)); else present.erase(Key(*d));
    return {StateResult{true, true, "changed", "applied", {}}, {}};
  }
  // Goes through Check, so a Test adds to `seen` too.
  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    auto c = Check(ctx, d);
    if (c.error) return c.error;
    return c.result->matches;
  }

  // Builds the text the tests compare, such as `nftables|firewall:web|web|present chain=input
  // family=inet ...`. Parameters follow the map's iteration order, and the expected strings depend
  // on that.
  static std::string Key(const Declaration& d) {
    std::string s = d.module + "|" + d.id + "|" + d.name + "|" + d.state;
    for (const auto& [k, v] : d.params) s += " " + k + "=" + textfmt::FormatValue(v);
    return s;
  }
  // Fails only a declaration whose `family` equals `fail_family`. Declarations without that
  // parameter, such as those for firewalld, pass, and while `fail_error` is unset nothing fails.
  Error FailFor(const Declaration& d) {
    auto f = d.params.find("family");
    if (f != d.params.end() && f->second.is_string() && fail_family == f->second.as_string()) return fail_error;
    return {};
  }

  std::string name_;
  // Empty at the start, so the first Check of a present rule reports a difference.
  std::set<std::string> present;
  // Keys in call order; the tests compare the order as well as the content.
  std::vector<std::string> seen;
  std::string fail_family;
  Error fail_error;
};

// Answers with the same result each time and counts the calls, which lets a test show that
// detection was skipped or repeated.
class FixedDetector final : public BackendDetector {
 public:
  explicit FixedDetector(Result<std::string> r) : r_(std::move(r)) {}
  Result<std::string> Detect(const context::Context&) override {
    ++calls;
    return r_;
  }
  Result<std::string> r_;
  int calls = 0;
};

// Holds the module together with raw pointers to its fakes. The pointers own nothing: they are
// taken before the objects move into Options, and must not be used once `m` is gone.
struct Rig {
  FakeBackend* ipt;
  FakeBackend* nft;
  FakeBackend* fwd;
  FixedDetector* det;
  std::unique_ptr<kit::BuiltinModule> m;

  // By default the detector answers iptables. Tests of the services file pass their own path as
  // the second argument.
  explicit Rig(Result<std::string> detected = std::string("iptables"), std::string services = "/nonexistent") {
    Options o;
    auto d = std::make_unique<FixedDetector>(std::move(detected));
    det = d.get();
    o.detector = std::move(d);
    auto a = std::make_unique<FakeBackend>("iptables");
    auto b = std::make_unique<FakeBackend>("nftables");
    auto c = std::make_unique<FakeBackend>("firewalld");
    ipt = a.get();
    nft = b.get();
    fwd = c.get();
    o.backends["iptables"] = std::move(a);
    o.backends["nftables"] = std::move(b);
    o.backends["firewalld"] = std::move(c);
    o.services_file = std::move(services);
    m = NewWith(std::move(o));
  }
};

TEST(Firewall, ParameterErrors) {
  struct Case {
    value::Map params;
    std::string want;
  };
  // Each case has one expected message. A range must rise strictly, so 80-80 is refused; both ends
  // are checked, so 10-70000 fails on its upper end; the protocol is case-sensitive, so 22/TCP
  // fails on its form. Zone values are trimmed first, which is why two spaces are reported as "".
  const std::vector<Case> cases = {
      {{{"service", "ssh"}, {"chain", "INPUT"}},
       "unknown param \"chain\" (allowed: service, port, backend, zone, strict_catalog, severity)"},
      {{{"service", 1}}, "service: expected string, got int"},
      {{{"service", "  "}}, "service: empty"},
      {{{"port", 22}}, "port: expected string, got int"},
      {{{"port", "80-80/tcp"}}, "port: port range must be ascending: 80-80"},
      {{{"port", "0/tcp"}}, "port: port out of range: 0"},
      {{{"port", "70000/tcp"}}, "port: port out of range: 70000"},
      {{{"port", "10-70000/udp"}}, "port: port out of range: 70000"},
      {{{"port", "22/TCP"}}, "port: expected PORT[-PORT]/{tcp,udp,sctp,dccp}, got \"22/TCP\""},
      {{{"service", "ssh"}, {"port", "22/tcp"}}, "exactly one of service / port must be set (got 2)"},
      {{}, "exactly one of service / port must be set (got 0)"},
      {{{"service", "ssh"}, {"strict_catalog", "no"}}, "strict_catalog: expected bool, got string"},
      {{{"service", "ssh"}, {"backend", "ufw"}}, "backend: must be one of iptables, nftables, firewalld; got \"ufw\""},
      {{{"service", "ssh"}, {"zone", "  "}}, "invalid zone \"\""},
      {{{"service", "ssh"}, {"zone", "a b"}}, "invalid zone \"a b\""},
      {{{"service", "SSH"}},
       "service \"SSH\" is not in the catalog (catalog: cockpit, dhcp, dhcpv6-client, dns, dns-tcp, dns-udp, ftp, "
       "http, https, imap, imaps, ipp, kerberos, ldap, ldaps, mdns, mountd, mysql, nfs, ntp, pop3, pop3s, "
       "postgresql, redis, samba, smtp, smtps, snmp, ssh, submission, tftp) — use port: PORT/PROTO, or set "
       "strict_catalog: false to fall back to /etc/services"},
  };
  // One Rig serves all the cases, so the counters checked after the loop cover every one of them.
  Rig rig;
  for (const auto& c : cases) {
    Declaration d = Decl("present", c.params);
    // Validate and Check must give the same message, and Apply returns no result at all, unlike a
    // backend failure midway, which keeps a partial result.
    EXPECT_EQ(rig.m->Validate(&d).Message(), c.want);
    EXPECT_EQ(rig.m->Check(context::Context::Background(), &d).error.Message(), c.want);
    EXPECT_FALSE(rig.m->Apply(context::Context::Background(), &d).result.has_value());
  }
  Declaration bad_state = Decl("running", {{"service", "ssh"}});
  EXPECT_EQ(rig.m->Validate(&bad_state).Message(), "invalid state \"running\"");
  // Bad input is turned down before the detector or a backend is touched.
  EXPECT_EQ(rig.det->calls, 0);
  EXPECT_TRUE(rig.ipt->seen.empty());
  EXPECT_EQ(KnownServiceNames().size(), 31u);
}

TEST(Firewall, ExpansionPerBackend) {
  struct Case {
    std::string backend;
    value::Map params;
    std::vector<std::string> want;  // keys of the derived declarations
  };
  // The middle of each expected key: the derived declaration has the id `firewall:web`, keeps the
  // name `web` and carries over the state.
  const std::string head = "|firewall:web|web|present";
  // One port gives two iptables declarations, ipv4 before ipv6, but a single one for nftables,
  // where family inet covers both, and for firewalld. The range is written 8000:8100 for iptables
  // and 8000-8100 for the others. The zone is trimmed, and is `public` when not given.
  const std::vector<Case> cases = {
      {"iptables", {{"service", "ssh"}},
       {"iptables" + head + " chain=INPUT family=ipv4 rule=[-p tcp --dport 22 -j ACCEPT] table=filter",
        "iptables" + head + " chain=INPUT family=ipv6 rule=[-p tcp --dport 22 -j ACCEPT] table=filter"}},
      {"nftables", {{"service", "ssh"}},
       {"nftables" + head + " chain=input family=inet rule=tcp dport 22 accept table=filter"}},
      {"iptables", {{"port", "8000-8100/tcp"}},
       {"iptables" + head + " chain=INPUT family=ipv4 rule=[-p tcp --dport 8000:8100 -j ACCEPT] table=filter",
        "iptables" + head + " chain=INPUT family=ipv6 rule=[-p tcp --dport 8000:8100 -j ACCEPT] table=filter"}},
      {"nftables", {{"port", "8000-8100/tcp"}},
       {"nftables" + head + " chain=input family=inet rule=tcp dport 8000-8100 accept table=filter"}},
      {"firewalld", {{"port", "8000-8100/tcp"}, {"zone", " dmz "}},
       {"firewalld" + head + " port=8000-8100/tcp zone=dmz"}},
      {"firewalld", {{"service", "dns"}},
       {"firewalld" + head + " port=53/tcp zone=public", "firewalld" + head + " port=53/udp zone=public"}},
  };
  for (const auto& c : cases) {
    // A fresh Rig per case, because the detector's answer is fixed at construction and `seen` has
    // to start empty.
    Rig rig(c.backend);
    Declaration d = Decl("present", c.params);
    auto r = rig.m->Check(context::Context::Background(), &d);
    ASSERT_FALSE(r.error) << r.error.Message();
    FakeBackend* b = c.backend == "iptables" ? rig.ipt : c.backend == "nftables" ? rig.nft : rig.fwd;
    // Compares the whole list, so a missing, extra or reordered declaration fails the case.
    EXPECT_EQ(b->seen, c.want) << c.backend;
  }
}

TEST(Firewall, SambaLabelsAndMergedResults) {
  Rig rig("nftables");
  auto ctx = context::Context::Background();
  Declaration d = Decl("present", {{"service", "samba"}});
  auto c = rig.m->Check(ctx, &d);
  ASSERT_FALSE(c.error);
  EXPECT_FALSE(c.result->matches);
  // One labelled part per port, joined with "; " in catalog order. All four differ because the
  // fake holds no rules yet.
  EXPECT_EQ(c.result->diff, "137/udp: differs; 138/udp: differs; 139/tcp: differs; 445/tcp: differs");
  auto a = rig.m->Apply(ctx, &d);
  ASSERT_FALSE(a.error);
  EXPECT_TRUE(a.result->success && a.result->changed);
  EXPECT_EQ(a.result->comment, "137/udp: applied; 138/udp: applied; 139/tcp: applied; 445/tcp: applied");
  // True only because the Apply above stored all four rules in the fake.
  EXPECT_TRUE(*rig.m->Test(ctx, &d));
  auto again = rig.m->Apply(ctx, &d);
  EXPECT_FALSE(again.result->changed);
  // Detection runs again on each operation, so a backend change on the host is noticed by the next
  // call; keeping the answer would give 1 here.
  EXPECT_EQ(rig.det->calls, 4);  // Check, Apply, Test, Apply

  Rig ipt("iptables");
  ASSERT_FALSE(ipt.m->Check(ctx, &d).error);
  // Four ports times two families. The family changes fastest: entry 0 is 137 for ipv4, entry 1 is
  // 137 for ipv6, and entry 7 is 445 for ipv6.
  ASSERT_EQ(ipt.ipt->seen.size(), 8u);
  EXPECT_NE(ipt.ipt->seen[0].find("family=ipv4"), std::string::npos);
  EXPECT_NE(ipt.ipt->seen[1].find("family=ipv6"), std::string::npos);
  EXPECT_NE(ipt.ipt->seen[1].find("--dport 137"), std::string::npos);
  EXPECT_NE(ipt.ipt->seen[7].find("--dport 445"), std::string::npos);
}

TEST(Firewall, MissingIp6tablesIsSkippedAndSaid) {
  Rig rig("iptables");
  auto ctx = context::Context::Background();
  rig.ipt->fail_family = "ipv6";
  // The real error is wrapped once more with %w, so the module has to recognise it through the
  // wrapping and not by comparing text.
  rig.ipt->fail_error = Errorf("%w (family ipv6)", [] {
    // The real module's missing-tool error, as the backend returns it.
    auto m = iptables::NewWith({"/x/iptables", "", "", ""});
    // Asks for ipv6 from a module given only the first tool path, which makes Check return the
    // missing-tool error used above.
    Declaration d = testing::Decl("iptables", "allow")
                        .State("present")
                        .Params({{"chain", "INPUT"}, {"rule", "-j ACCEPT"}, {"family", "ipv6"}})
                        .Build();
    return m->Check(context::Context::Background(), &d).error;
  }());
  // Guards the setup: if this error were of another kind, the rest would test an ordinary failure
  // and not the skip.
  ASSERT_TRUE(iptables::IsNoIptables(rig.ipt->fail_error));
  Declaration d = Decl("present", {{"service", "ssh"}});
  auto c = rig.m->Check(ctx, &d);
  ASSERT_FALSE(c.error) << c.error.Message();
  // Check leaves the skipped family out of the diff, so drift is judged by ipv4 alone.
  EXPECT_EQ(c.result->diff, "ipv4 22/tcp: differs");
  auto a = rig.m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  EXPECT_TRUE(a.result->success && a.result->changed);
  EXPECT_EQ(a.result->comment, "ipv4 22/tcp: applied; ipv6 22/tcp NOT APPLIED — ip6tables not found on host");
  EXPECT_EQ(a.result->diff, "ipv4 22/tcp: changed; ipv6 22/tcp: SKIPPED (ip6tables absent)");
  // The ipv4 rule is in place and the ipv6 half is passed over, so the host counts as converged.
  EXPECT_TRUE(*rig.m->Test(ctx, &d));

  // Any other failure stops the run, keeps what was done and is returned as is.
  rig.ipt->fail_error = Error::New("iptables: boom");
  Declaration http = Decl("present", {{"service", "dns"}});
  // Dns expands to 53/tcp and then 53/udp. The ipv4 rule for 53/tcp is applied, its ipv6 twin
  // fails and the run ends there, so the diff holds one entry and `changed` is true although
  // `success` is false.
  auto f = rig.m->Apply(ctx, &http);
  EXPECT_EQ(f.error.Message(), "iptables: boom");
  ASSERT_TRUE(f.result.has_value());
  EXPECT_FALSE(f.result->success);
  EXPECT_TRUE(f.result->changed);
  EXPECT_EQ(f.result->diff, "ipv4 53/tcp: changed");
  EXPECT_EQ(rig.m->Check(ctx, &http).error.Message(), "iptables: boom");
}

TEST(Firewall, DetectionAndPinning) {
  auto ctx = context::Context::Background();
  Rig none{Result<std::string>(ErrNoBackend)};
  Declaration d = Decl("present", {{"port", "22/tcp"}});
  auto c = none.m->Check(ctx, &d);
  EXPECT_EQ(c.error.Message(),
            "detect firewall backend: firewall: no firewall backend found on PATH (firewall-cmd, iptables, or nft)");
  // The added prefix must not hide the cause: callers can still test for ErrNoBackend with Is.
  EXPECT_TRUE(c.error.Is(ErrNoBackend));
  // The pin is trimmed before use and bypasses the detector, so the count stays at 1 even though
  // detection would have failed.
  Declaration pinned = Decl("present", {{"port", "22/tcp"}, {"backend", " nftables "}});
  ASSERT_FALSE(none.m->Check(ctx, &pinned).error);
  EXPECT_EQ(none.det->calls, 1);
  // A pin of spaces counts as not set. Detection runs, raising the count to 2, and its error comes
  // back.
  Declaration blank = Decl("present", {{"port", "22/tcp"}, {"backend", "  "}});
  EXPECT_TRUE(none.m->Check(ctx, &blank).error);
  EXPECT_EQ(none.det->calls, 2);

  // The Linux detector: firewalld only while it runs.
  struct Case {
    std::string fw, ipt, nft;
    int state_exit;
    std::string want;
  };
  // Having firewall-cmd is not enough: exit 252 moves on to iptables although the tool exists.
  // With only nft, nothing is run at all. With a stopped firewalld and no other tool, the answer
  // is the no-backend error.
  for (const auto& k : std::vector<Case>{{"/fc", "/ipt", "/nft", 0, "firewalld"},
                                         {"/fc", "/ipt", "/nft", 252, "iptables"},
                                         {"", "", "/nft", 0, "nftables"},
                                         {"/fc", "", "", 1, ErrNoBackend.Message()}}) {
    process::FakeRunner r;
    r.PushOutput(k.state_exit ? "not running\n" : "running\n", k.state_exit);
    auto det = NewLinuxDetector(k.fw, k.ipt, k.nft, &r);
    auto got = det->Detect(ctx);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), k.want);
    // Exactly one probe when firewall-cmd has a path and none otherwise; the other two tools are
    // chosen by path alone, without being run.
    EXPECT_EQ(r.CallLines(), k.fw.empty() ? std::vector<std::string>{} : std::vector<std::string>{"/fc --state"});
  }
}

TEST(Firewall, ServicesFileFallback) {
  TempDir dir;
  // Covers what a services file may hold: comments on their own line and after an entry, an
  // upper-case protocol, aliases, a repeated entry, a commented-out name, and three entries
  // without a usable port or protocol.
  std::string path = dir.WriteFile("services",
                                   "# comment\n"
                                   "domain 53/udp\n"
                                   "domain 53/tcp  # dns\n"
                                   "myapp 7000/TCP app-alias other\n"
                                   "myapp 7000/tcp\n"
                                   "#ghost 9999/tcp\n"
                                   "broken /tcp\n"
                                   "broken 99999/tcp\n"
                                   "broken 5/icmp\n");
  auto ctx = context::Context::Background();
  struct Case {
    std::string service;
    std::vector<std::string> want_ports;  // as nft rules, or the error
  };
  // Results come with tcp before udp although the file lists udp first. The two myapp lines,
  // 7000/TCP and 7000/tcp, give one rule, found through either alias. None of the lines for
  // `broken` is usable, so it is reported as not found, like `ghost`.
  for (const auto& c : std::vector<Case>{
           {"domain", {"tcp dport 53 accept", "udp dport 53 accept"}},
           {"other", {"tcp dport 7000 accept"}},
           {"app-alias", {"tcp dport 7000 accept"}},
           {"ghost", {"service \"ghost\" is not in the catalog and the /etc/services fallback failed: service "
                      "\"ghost\" not found in " + path}},
           {"broken", {"service \"broken\" is not in the catalog and the /etc/services fallback failed: service "
                       "\"broken\" not found in " + path}},
       }) {
    Rig rig("nftables", path);
    Declaration d = Decl("present", {{"service", c.service}, {"strict_catalog", false}});
    auto r = rig.m->Check(ctx, &d);
    std::vector<std::string> got;
    if (r.error) {
      got.push_back(r.error.Message());
    } else {
      // Cuts the rule out of the key: from after `rule=`, five characters, up to ` table=`, the
      // parameter that follows it. `rule=tcp dport 53 accept table=filter` gives `tcp dport 53
      // accept`.
      for (const auto& s : rig.nft->seen) got.push_back(s.substr(s.find("rule=") + 5, s.find(" table=") - s.find("rule=") - 5));
    }
    EXPECT_EQ(got, c.want_ports) << c.service;
  }
  Rig missing("nftables", dir.Join("nope"));
  Declaration d = Decl("present", {{"service", "x"}, {"strict_catalog", false}});
  // Validate itself reads the services file when the catalog is not strict, so an unreadable file
  // already fails there, with the open error in the message.
  EXPECT_EQ(missing.m->Validate(&d).Message(),
            "service \"x\" is not in the catalog and the /etc/services fallback failed: open " + dir.Join("nope") +
                ": No such file or directory");
}

// Detection and expansion end to end over the firewalld module, with a
// stand-in firewall-cmd that keeps its zone's ports in a file.
TEST(Firewall, DetectedFirewalldBackend) {
  testsupport::FakeTools tools;
  TempDir state;
  state.WriteFile("ports", "");
  // The script reads its arguments from left to right, so `--zone` has to come before the query or
  // add option. `--permanent` matches no branch and is ignored, which makes the permanent and the
  // running query read the same file. A query exits 1 when no whole line equals "zone port", the
  // tool's way of saying no.
  std::string fc = tools.AddTool("firewall-cmd", "S=" + testsupport::ShellQuote(state.path()) + R"(
echo "$*" >> "$S/log"
for a in "$@"; do
  case "$a" in
    --state) echo running; exit 0 ;;
    --reload) exit 0 ;;
    --zone=*) zone="${a#--zone=}" ;;
    --query-port=*) /bin/grep -qFx -- "$zone ${a#--query-port=}" "$S/ports" && exit 0; exit 1 ;;
    --add-port=*) echo "$zone ${a#--add-port=}" >> "$S/ports"; exit 0 ;;
  esac
done
)");
  Options o;
  // An iptables path is offered too, but the script answers `--state` with exit 0, so firewalld
  // wins. It is also the only backend registered.
  o.detector = NewLinuxDetector(fc, "/nonexistent/iptables", "");
  o.backends["firewalld"] = firewalld::NewWith(fc);
  auto m = NewWith(std::move(o));
  auto ctx = context::Context::Background();
  Declaration d = Decl("present", {{"service", "kerberos"}, {"zone", "internal"}});
  auto a = m->Apply(ctx, &d);
  ASSERT_FALSE(a.error) << a.error.Message();
  // Kerberos gives two ports, each added by its own firewalld declaration, and the firewalld
  // module's own texts appear behind the port labels.
  EXPECT_EQ(a.result->diff, "88/tcp: added port \"88/tcp\" on zone \"internal\"; 88/udp: added port \"88/udp\" on zone \"internal\"");
  EXPECT_EQ(state.ReadFile("ports"), "internal 88/tcp\ninternal 88/udp\n");
  EXPECT_TRUE(*m->Test(ctx, &d));
  // The second Apply finds both ports through the query option and adds nothing.
  EXPECT_FALSE(m->Apply(ctx, &d).result->changed);
}

TEST(Firewall, DocSeverityAndNew) {
  auto m = New();
  EXPECT_EQ(m->Name(), "firewall");
  EXPECT_EQ(m->ValidStates(), (std::vector<std::string>{"present", "absent"}));
  // Doc and DriftSeverity are called through the Rig, whose `m` is a kit::BuiltinModule, where New
  // returns the plain Module interface.
  Rig rig;
  EXPECT_EQ(rig.m->Doc().category, "Firewall (base)");
  EXPECT_EQ(rig.m->Doc().examples.size(), 3u);
  // Severity is asked for with neither a declaration nor a check result, so the answer must not
  // depend on reading them.
  EXPECT_EQ(rig.m->DriftSeverity(nullptr, nullptr), statemgmt::DriftSeverity::Medium);
}

}  // namespace
}  // namespace zeltra::statemgmt::stdlib::firewall
