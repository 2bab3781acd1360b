/*
 * Turns one allow declaration for a service or port into declarations for the iptables, nftables
 * or firewalld module and merges the replies. Check and Apply both go through prepare, which
 * parses and validates the parameters, settles the backend and builds the derived declarations,
 * and then run these in order. Services come from a built-in table or, when strict_catalog is
 * false, from the services file as a fallback. Nothing is remembered between calls except the
 * options, which own the detector and the backend modules.
 */
#include "internal/statemgmt/stdlib/firewall/firewall.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include "internal/statemgmt/stdlib/firewalld/firewalld.h"
#include "internal/statemgmt/stdlib/iptables/iptables.h"
#include "internal/statemgmt/stdlib/nftables/nftables.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::firewall {

// Detect returns this when no tool qualifies, and prepare wraps it, also when no detector was
// supplied.
const Error ErrNoBackend = Error::New("firewall: no firewall backend found on PATH (firewall-cmd, iptables, or nft)");

namespace {

namespace kit = statemgmt::kit;

const kit::AllowList& Allowed() {
  static const kit::AllowList a{"service", "port", "backend", "zone", "strict_catalog"};
  return a;
}

// The port is text because it may be a range such as 8000-8010. Equality compares that text, so
// duplicates are found only among ports written the same way.
struct portProto {
  std::string Port;
  std::string Proto;
  std::string text() const { return Port + "/" + Proto; }
  bool operator==(const portProto&) const = default;
};

// The order inside an entry is the order in which rules are applied and reported. One name can
// stand for several rules: samba has four ports, which become four declarations on nftables or
// firewalld and eight on iptables.
const std::map<std::string, std::vector<portProto>>& Catalog() {
  static const std::map<std::string, std::vector<portProto>> c{
      {"ssh", {{"22", "tcp"}}},
      {"http", {{"80", "tcp"}}},
      {"https", {{"443", "tcp"}}},
      {"smtp", {{"25", "tcp"}}},
      {"smtps", {{"465", "tcp"}}},
      {"submission", {{"587", "tcp"}}},
      {"imap", {{"143", "tcp"}}},
      {"imaps", {{"993", "tcp"}}},
      {"pop3", {{"110", "tcp"}}},
      {"pop3s", {{"995", "tcp"}}},
      {"ldap", {{"389", "tcp"}}},
      {"ldaps", {{"636", "tcp"}}},
      {"ntp", {{"123", "udp"}}},
      {"dns-tcp", {{"53", "tcp"}}},
      {"dns-udp", {{"53", "udp"}}},
      {"mysql", {{"3306", "tcp"}}},
      {"postgresql", {{"5432", "tcp"}}},
      {"redis", {{"6379", "tcp"}}},
      {"ftp", {{"21", "tcp"}}},
      {"dhcp", {{"67", "udp"}}},
      {"dhcpv6-client", {{"546", "udp"}}},
      {"cockpit", {{"9090", "tcp"}}},
      {"nfs", {{"2049", "tcp"}}},
      {"tftp", {{"69", "udp"}}},
      {"snmp", {{"161", "udp"}}},
      {"mdns", {{"5353", "udp"}}},
      {"ipp", {{"631", "tcp"}}},
      {"dns", {{"53", "tcp"}, {"53", "udp"}}},
      {"kerberos", {{"88", "tcp"}, {"88", "udp"}}},
      {"mountd", {{"20048", "tcp"}, {"20048", "udp"}}},
      {"samba", {{"137", "udp"}, {"138", "udp"}, {"139", "tcp"}, {"445", "tcp"}}},
  };
  return c;
}

// The pattern in parsePortSpec spells out the same four protocols, so a new one has to be added in
// both places.
const std::set<std::string>& Protocols() {
  static const std::set<std::string> p{"tcp", "udp", "sctp", "dccp"};
  return p;
}

// A port number in 1..65535, or nothing.
std::optional<int> PortNumber(std::string_view s) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use, so the pointer test is what rejects
  // "80x". Overflow shows in ec, and zero or a negative number fails the range test.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || n < 1 || n > 65535) return std::nullopt;
  return n;
}

// For "8000-8010/tcp" the groups are 8000, 8010 and tcp, giving the port 8000-8010. Equal ends
// such as 80-80 are refused, and so is an upper-case protocol, which the services file parser
// would accept.
Result<portProto> parsePortSpec(std::string_view spec) {
  static const std::regex re(R"(^(\d+)(?:-(\d+))?/(tcp|udp|sctp|dccp)$)");
  std::smatch m;
  // The match results point into the searched string, so it has to be a named variable that stays
  // alive while the groups are read.
  std::string s(spec);
  if (!std::regex_match(s, m, re)) return Errorf("expected PORT[-PORT]/{tcp,udp,sctp,dccp}, got %q", s);
  std::string lo = m[1].str(), hi = m[2].str();
  auto a = PortNumber(lo);
  if (!a) return Errorf("port out of range: %s", lo);
  if (!m[2].matched) return portProto{lo, m[3].str()};
  auto b = PortNumber(hi);
  if (!b) return Errorf("port out of range: %s", hi);
  if (*b <= *a) return Errorf("port range must be ascending: %s-%s", lo, hi);
  return portProto{lo + "-" + hi, m[3].str()};
}

// Returns nothing for an entry it cannot use, so the caller skips the line and does not fail the
// lookup. The protocol is lowered and the number written afresh: "0053/UDP" becomes 53/udp, which
// lets duplicates compare equal.
std::optional<portProto> parseServicesPortProto(const std::string& field) {
  size_t slash = field.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == field.size()) return std::nullopt;
  auto n = PortNumber(std::string_view(field).substr(0, slash));
  if (!n) return std::nullopt;
  std::string proto = kit::ToLower(std::string_view(field).substr(slash + 1));
  if (!Protocols().count(proto)) return std::nullopt;
  return portProto{std::to_string(*n), proto};
}

// Reads the whole file, since a service often has one line per protocol, and collects the distinct
// pairs. The name may be the first field or an alias from the third field on: with "domain 53/tcp
// dns", both domain and dns match. Names are compared with case.
Result<std::vector<portProto>> lookupServicesFile(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  if (!in) return Errorf("open %s: %s", path, std::string(strerror(errno)));
  std::vector<portProto> found;
  std::string line;
  constexpr size_t kMaxLine = 64 * 1024;
  while (std::getline(in, line)) {
    // The limit applies to the line before its comment is cut, and exceeding it fails the lookup
    // even if a match was already found.
    if (line.size() > kMaxLine) return Errorf("read %s: %s", path, "line too long");
    // Cutting the comment before splitting keeps its words from being taken for aliases.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    auto f = kit::Fields(line);
    if (f.size() < 2) continue;
    bool matches = f[0] == name;
    for (size_t i = 2; i < f.size() && !matches; ++i) matches = f[i] == name;
    if (!matches) continue;
    auto pp = parseServicesPortProto(std::string(f[1]));
    if (!pp) continue;
    if (std::find(found.begin(), found.end(), *pp) == found.end()) found.push_back(*pp);
  }
  // The loop also ends at a normal end of file; bad is set only for a real read error.
  if (in.bad()) return Errorf("read %s: %s", path, std::string(strerror(errno)));
  if (found.empty()) return Errorf("service %q not found in %s", name, path);
  // Sorts by number, so 88 comes before 443, which plain text order would reverse. On the same
  // port tcp comes before udp. stoi cannot throw because the ports were written by to_string from
  // checked numbers.
  std::stable_sort(found.begin(), found.end(), [](const portProto& a, const portProto& b) {
    int pa = std::stoi(a.Port), pb = std::stoi(b.Port);
    if (pa != pb) return pa < pb;
    if (a.Port != b.Port) return false;
    return a.Proto < b.Proto;
  });
  return found;
}

// An empty Backend means that it is to be detected. Ports holds at least one entry once
// parseParams has succeeded.
struct params {
  std::string Label, State, Backend, Zone = "public";
  std::vector<portProto> Ports;
};

// The catalog is asked first even when strict is false, so the services file can add names but not
// redefine a catalog one.
Result<std::vector<portProto>> resolveService(const std::string& name, bool strict, const std::string& services) {
  if (auto it = Catalog().find(name); it != Catalog().end()) return it->second;
  if (strict) {
    return Errorf("service %q is not in the catalog (catalog: %s) — use port: PORT/PROTO, or set strict_catalog: "
                  "false to fall back to /etc/services",
                  name, kit::Join(KnownServiceNames(), ", "));
  }
  auto r = lookupServicesFile(services, name);
  if (!r.ok()) return Errorf("service %q is not in the catalog and the /etc/services fallback failed: %w", name, r.error());
  return r;
}

// The null check comes first because the rest reads through d. Unknown parameter names are refused
// before any value is looked at.
Result<params> parseParams(const Declaration* d, const std::string& services) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.Label = d->name;
  p.State = d->state;
  ZELTRA_TRY(kit::ReadString(d->params, "backend", &p.Backend));
  p.Backend = std::string(kit::TrimSpace(p.Backend));
  // Read ahead of service because resolveService needs it to decide whether the fallback is
  // allowed.
  bool strict = true;
  ZELTRA_TRY(kit::ReadBool(d->params, "strict_catalog", &strict));
  std::string zone;
  ZELTRA_TRY(kit::ReadString(d->params, "zone", &zone));
  // Emptiness is tested before trimming. An empty zone keeps the default public, while a zone of
  // spaces becomes empty and is rejected by validate.
  if (!zone.empty()) p.Zone = std::string(kit::TrimSpace(zone));
  // Counts the parameters that are present, not those with a useful value: neither gives 0 and
  // both give 2. An error inside one of them is reported before the count is.
  int given = 0;
  if (d->params.count("service")) {
    ++given;
    std::string svc;
    ZELTRA_TRY(kit::ReadString(d->params, "service", &svc));
    svc = std::string(kit::TrimSpace(svc));
    if (svc.empty()) return Error::New("service: empty");
    ZELTRA_ASSIGN_OR_RETURN(p.Ports, resolveService(svc, strict, services));
  }
  if (d->params.count("port")) {
    ++given;
    std::string port;
    ZELTRA_TRY(kit::ReadString(d->params, "port", &port));
    auto pp = parsePortSpec(kit::TrimSpace(port));
    if (!pp.ok()) return Errorf("port: %w", pp.error());
    p.Ports = {*pp};
  }
  if (given != 1) return Errorf("exactly one of service / port must be set (got %d)", given);
  return p;
}

// Runs after parseParams on its result. An empty backend passes, since it asks for detection, and
// the zone is checked whatever the backend, although only the firewalld declarations carry it.
Error validate(const params& p) {
  if (!p.Backend.empty() && p.Backend != "iptables" && p.Backend != "nftables" && p.Backend != "firewalld") {
    return Errorf("backend: must be one of iptables, nftables, firewalld; got %q", p.Backend);
  }
  static const std::regex zone_re("^[A-Za-z0-9_-]+$");
  if (p.Zone.empty() || !std::regex_match(p.Zone, zone_re)) return Errorf("invalid zone %q", p.Zone);
  if (p.Ports.empty()) return Error::New("port unresolved (internal: parseParams should have failed)");
  if (p.State != "present" && p.State != "absent") return Errorf("invalid state %q", p.State);
  return {};
}

// The label is put before the unit's diff and comment. A skippable unit may fail for lack of its
// tool without failing the whole declaration.
struct subApply {
  std::string label;
  bool skippable = false;
  Declaration decl;
};

// Keeps the id, state and name, so present and absent reach the backend unchanged, and replaces
// the module and parameters, since the backend has its own set.
Declaration Derived(const Declaration& from, const std::string& backend, value::Map params) {
  Declaration d;
  d.id = from.id;
  d.state = from.state;
  d.name = from.name;
  d.module = backend;
  d.params = std::move(params);
  return d;
}

// iptables writes a port range with a colon, so 8000-8010 becomes 8000:8010. A single port has no
// dash and stays as it is.
value::Value iptablesRule(const portProto& pp) {
  std::string port = pp.Port;
  if (auto dash = port.find('-'); dash != std::string::npos) port[dash] = ':';
  return value::Value(value::List{"-p", pp.Proto, "--dport", port, "-j", "ACCEPT"});
}

// Builds the units in port order. With a single port the label is empty for nftables and
// firewalld, so their text comes through without a prefix; iptables units always carry the family
// and port, because there are at least two.
Result<std::vector<subApply>> buildSubDecls(const Declaration& d, const params& p, const std::string& backend) {
  std::vector<subApply> out;
  for (const auto& pp : p.Ports) {
    std::string portLabel = p.Ports.size() > 1 ? pp.text() : "";
    if (backend == "iptables") {
      // iptables handles one address family per tool, hence two units per port, with only the IPv6
      // one skippable. The inet family used for nftables covers both in one rule.
      for (std::string family : {"ipv4", "ipv6"}) {
        out.push_back({family + " " + pp.text(), family == "ipv6",
                       Derived(d, backend, {{"table", "filter"}, {"chain", "INPUT"}, {"family", family},
                                            {"rule", iptablesRule(pp)}})});
      }
    } else if (backend == "nftables") {
      out.push_back({portLabel, false,
                     Derived(d, backend, {{"family", "inet"}, {"table", "filter"}, {"chain", "input"},
                                          {"rule", Sprintf("%s dport %s accept", pp.Proto, pp.Port)}})});
    } else if (backend == "firewalld") {
      out.push_back({portLabel, false, Derived(d, backend, {{"zone", p.Zone}, {"port", pp.text()}})});
    } else {
      return Errorf("unsupported backend %q", backend);
    }
  }
  return out;
}

std::string labelled(const std::string& label, const std::string& text) {
  return label.empty() ? text : label + ": " + text;
}

// An empty path stands for a tool that is not there. The detector keeps no result, so a later call
// may give another answer.
class linuxDetector final : public BackendDetector {
 public:
  linuxDetector(std::string fw, std::string ipt, std::string nft, process::Runner* r)
      : firewallCmdBin(std::move(fw)), iptablesBin(std::move(ipt)), nftBin(std::move(nft)), exec_(r) {}

  Result<std::string> Detect(const context::Context& ctx) override {
    // Being installed is not enough for firewalld: its state command must succeed. It is asked
    // first because a host running it may have iptables or nft too and would otherwise be taken
    // for one of those. For the other two a path alone decides.
    if (!firewallCmdBin.empty() && !exec_.RunErr(ctx, firewallCmdBin, {"--state"})) return std::string("firewalld");
    if (!iptablesBin.empty()) return std::string("iptables");
    if (!nftBin.empty()) return std::string("nftables");
    return ErrNoBackend;
  }

 private:
  std::string firewallCmdBin, iptablesBin, nftBin;
  kit::Exec exec_;
};

class Module final : public kit::BuiltinModule {
 public:
  explicit Module(Options o) : opts_(std::move(o)) {}

  std::string Name() const override { return "firewall"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  // Does not detect a backend, but with strict_catalog false it may read the services file, so the
  // outcome can depend on the host.
  Error Validate(const Declaration* d) const override {
    auto p = parseParams(d, opts_.services_file);
    if (!p.ok()) return p.error();
    return validate(*p);
  }

  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto work = prepare(ctx, d);
    if (!work.ok()) return {std::nullopt, work.error()};
    ModuleCheckResult res;
    // Starts true and is combined with each unit's answer, so one missing rule is enough for a
    // mismatch.
    res.matches = true;
    std::vector<std::string> diffs;
    for (const auto& u : work->units) {
      auto c = work->module->Check(ctx, &u.decl);
      if (c.error) {
        // The skipped IPv6 unit leaves the match as it was, so a host without ip6tables converges
        // on its IPv4 rules alone.
        if (u.skippable && iptables::IsNoIptables(c.error)) continue;
        return {std::nullopt, c.error};
      }
      if (!c.result) continue;
      res.matches = res.matches && c.result->matches;
      if (!c.result->diff.empty()) diffs.push_back(labelled(u.label, c.result->diff));
    }
    res.diff = kit::JoinReasons(diffs);
    return {res, {}};
  }

  // Units run in order until one fails with an error that may not be skipped. Rules applied before
  // that stay in place: if the third of samba's eight iptables units fails, the first two remain
  // and the later five are not tried. The reply then holds the error together with a result for
  // the finished part.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto work = prepare(ctx, d);
    if (!work.ok()) return {std::nullopt, work.error()};
    StateResult res;
    res.success = true;
    std::vector<std::string> diffs, comments;
    Error stop;
    for (const auto& u : work->units) {
      auto a = work->module->Apply(ctx, &u.decl);
      if (!a.error) {
        if (!a.result) continue;
        res.success = res.success && a.result->success;
        res.changed = res.changed || a.result->changed;
        if (!a.result->diff.empty()) diffs.push_back(labelled(u.label, a.result->diff));
        if (!a.result->comment.empty()) comments.push_back(labelled(u.label, a.result->comment));
        continue;
      }
      // Only the IPv6 unit can get here; the same error from an IPv4 unit ends the run. The skip
      // touches neither success nor changed but is written to both texts, so the diff can be
      // non-empty on a run that changed nothing.
      if (u.skippable && iptables::IsNoIptables(a.error)) {
        comments.push_back(u.label + " NOT APPLIED — ip6tables not found on host");
        diffs.push_back(u.label + ": SKIPPED (ip6tables absent)");
        continue;
      }
      res.success = false;
      // The error is kept and the loop left, so the texts and duration gathered so far are still
      // filled in below.
      stop = a.error;
      break;
    }
    res.diff = kit::JoinReasons(diffs);
    res.comment = kit::JoinReasons(comments);
    res.duration = sw.Elapsed();
    return {res, stop};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  ModuleDoc Doc() const override {
    ModuleDoc doc;
    doc.category = "Firewall (base)";
    doc.summary =
        "One inbound allow rule for a named service or a port, dispatched to whichever of iptables, nftables or "
        "firewalld is in use; re-applying an unchanged declaration reports no change.";
    doc.states = {
        {"present", "The inbound allow rule for the declared service or port exists on the active backend."},
        {"absent", "The rule is removed."},
    };
    doc.params = {
        {"service", "string", false, "", "Catalog name resolved to its port set; exclusive with port."},
        {"port", "string", false, "", "PORT[-PORT]/{tcp,udp,sctp,dccp}; exclusive with service."},
        {"backend", "string", false, "", "Forces iptables, nftables or firewalld; auto-detected otherwise."},
        {"zone", "string", false, "public", "firewalld zone; used by the firewalld backend only."},
        {"strict_catalog", "bool", false, "true", "false falls back to the host's services file."},
    };
    doc.examples = {
        {"Allow a catalog service", "The backend is detected on the host.",
         "allow-https:\n  firewall.present:\n    - service: https\n"},
        {"Explicit port on nftables", "Pin the backend.",
         "metrics:\n  firewall.present:\n    - port: 9100/tcp\n    - backend: nftables\n"},
        {"firewalld zone", "Allow a service in a zone and remove an old port.",
         "internal-ssh:\n  firewall.present:\n    - service: ssh\n    - zone: internal\n"
         "old-port:\n  firewall.absent:\n    - port: 8080/tcp\n    - zone: internal\n"},
    };
    doc.notes = {
        "Backends: firewalld, iptables, nftables; detection tries them in that order (firewalld only when it runs).",
        "The iptables backend covers IPv4 and IPv6; on hosts without ip6tables the IPv6 half is skipped and the "
        "result says so.",
        "Exactly one of service and port.",
        "Not offered: deny rules, chain, table and family overrides, per-source filtering, chain creation; use a "
        "backend module directly for those.",
    };
    return doc;
  }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

 private:
  // The module pointer is borrowed from opts_.backends and is valid while this object lives; the
  // units are owned.
  struct Work {
    statemgmt::Module* module = nullptr;
    std::vector<subApply> units;
  };

  // Called anew by Check and by Apply, so both see the current services file and detection result.
  // Parsing has already refused a null declaration by the time d is dereferenced for the units.
  Result<Work> prepare(const context::Context& ctx, const Declaration* d) {
    auto p = parseParams(d, opts_.services_file);
    if (!p.ok()) return p.error();
    ZELTRA_TRY(validate(*p));
    std::string backend = p->Backend;
    // A declared backend skips detection, so a tool missing from the host shows up only when the
    // backend module runs.
    if (backend.empty()) {
      if (!opts_.detector) return Errorf("detect firewall backend: %w", ErrNoBackend);
      auto b = opts_.detector->Detect(ctx);
      if (!b.ok()) return Errorf("detect firewall backend: %w", b.error());
      backend = *b;
    }
    auto it = opts_.backends.find(backend);
    // Covers a name with no entry and an entry holding a null pointer, so the module pointer
    // handed on is not null.
    if (it == opts_.backends.end() || !it->second) return Errorf("no backend module wired for %q", backend);
    Work w;
    w.module = it->second.get();
    ZELTRA_ASSIGN_OR_RETURN(w.units, buildSubDecls(*d, *p, backend));
    return w;
  }

  Options opts_;
};

}  // namespace

std::vector<std::string> KnownServiceNames() {
  std::vector<std::string> names;
  for (const auto& [k, _] : Catalog()) names.push_back(k);
  return names;  // the map keeps byte order
}

std::unique_ptr<BackendDetector> NewLinuxDetector(std::string firewall_cmd, std::string iptables, std::string nft,
                                                  process::Runner* runner) {
  return std::make_unique<linuxDetector>(std::move(firewall_cmd), std::move(iptables), std::move(nft), runner);
}

std::unique_ptr<kit::BuiltinModule> NewWith(Options opts) { return std::make_unique<Module>(std::move(opts)); }

// The tools are looked up once, here, so one installed later is not noticed by this instance's
// detector. All three backend modules are created whatever was found, which lets a declaration
// name any of them.
std::unique_ptr<statemgmt::Module> New() {
  Options o;
  o.detector = NewLinuxDetector(kit::FindTool("firewall-cmd"), kit::FindTool("iptables"), kit::FindTool("nft"));
  o.backends["iptables"] = iptables::New();
  o.backends["nftables"] = nftables::New();
  o.backends["firewalld"] = firewalld::New();
  return NewWith(std::move(o));
}

}  // namespace zeltra::statemgmt::stdlib::firewall
