/*
 * Turns a route declaration into `ip route` commands and, when persist is set, into a boot file
 * for networkd or netplan. Check and Apply follow the same path: parse and validate the
 * declaration into params, read the live route through linuxProvider, compare the boot file with a
 * fresh rendering, then report or repair what differs. No route state is kept between calls, so
 * each call looks at the kernel and the disk again. Apply handles the kernel before the file, and
 * a failed command ends it with the file untouched.
 */
#include "internal/statemgmt/stdlib/route/route.h"

#include <cmath>
#include <optional>

#include "internal/statemgmt/stdlib/common/netpersist/netaddr.h"
#include "internal/statemgmt/stdlib/common/netpersist/vlink.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::route {

namespace {

namespace np = common::netpersist;
using textfmt::Errorf;
using textfmt::Sprintf;

// Built on first use and never destroyed, so it stays usable while the program exits. Only the
// module's own keys are listed; the allow list accepts severity in addition.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a =
      new kit::AllowList{"destination", "gateway", "interface", "metric", "table", "persist"};
  return *a;
}

// The declaration after parsing. Addresses are held in canonical text, which lets later code
// compare them with the output of ip as plain strings.
struct params {
  std::string state;
  std::string destination;  // canonical
  bool v6 = false;
  std::string gateway;  // canonical; "" = none
  std::string iface;
  int64_t metric = 0;
  // Keeps a declared metric of 0 apart from no metric at all: the first is put in commands, file
  // names and messages, the second is left out.
  bool has_metric = false;
  std::string table = "main";
  std::string persist;
};

// The live route as ip reports it. An empty gateway or iface means that ip gave none, as for a
// route that goes straight to a device.
struct RouteEntry {
  std::string destination, gateway, iface, table;
  int64_t metric = 0;
  bool has_metric = false;
};

Result<np::Prefix> canonicalDestination(std::string_view text) {
  auto p = np::ParsePrefix(text);
  if (p.ok()) return p;
  auto a = np::ParseAddr(text, true);
  if (!a.ok()) return Errorf("not a CIDR or IP (%w)", a.error());
  return np::Prefix{a->text, a->v6 ? 128 : 32, a->v6};
}

// The table name goes into a file name, a networkd line and a YAML value, so spaces, slashes,
// quotes and line breaks are refused here.
bool validTable(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

Error readTable(const value::Map& m, std::string* out) {
  auto it = m.find("table");
  if (it == m.end()) return {};
  const value::Value& v = it->second;
  std::string t;
  if (v.is_string()) {
    t = std::string(kit::TrimSpace(v.as_string()));
  } else if (v.is_int()) {
    t = std::to_string(v.as_int());
  } else if (v.is_uint()) {
    t = std::to_string(v.as_uint());
  } else if (v.is_float()) {
    double f = v.as_float();
    // The bound lies just under the int64 maximum of about 9.22e18, because casting a float
    // outside that range is undefined. Infinity and NaN are refused by the first test.
    if (!std::isfinite(f) || std::trunc(f) != f || std::fabs(f) >= 9.2e18) {
      return Errorf("table: expected an integer or string, got %v", v);
    }
    t = std::to_string(static_cast<int64_t>(f));
  } else {
    return Errorf("table: expected string or int, got %s", textfmt::TypeName(v));
  }
  *out = t.empty() ? "main" : t;
  return {};
}

// Checks the form of each value on its own; rules that span several fields belong to validate. An
// empty destination therefore passes here and is refused there.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.state = d->state;
  const auto& m = d->params;
  std::string dst;
  ZELTRA_TRY(kit::ReadTrimmed(m, "destination", &dst));
  if (!dst.empty()) {
    auto c = canonicalDestination(dst);
    if (!c.ok()) return Errorf("destination: %w", c.error());
    p.destination = c->Text();
    p.v6 = c->v6;
  }
  std::string gw;
  ZELTRA_TRY(kit::ReadTrimmed(m, "gateway", &gw));
  if (!gw.empty()) {
    auto a = np::ParseAddr(gw, false);
    // The inner error supplies the "not an IP" wording and the outer one the field name, giving
    // for example: gateway: not an IP (invalid IP address "router").
    if (!a.ok()) return Errorf("gateway: %w", Errorf("not an IP (%w)", a.error()));
    p.gateway = a->text;
  }
  ZELTRA_TRY(kit::ReadTrimmed(m, "interface", &p.iface));
  // The presence of the key decides, not its value, so that `metric: 0` counts as declared.
  p.has_metric = m.count("metric") > 0;
  ZELTRA_TRY(kit::ReadInt(m, "metric", kit::IntForm::TrimmedText, &p.metric));
  ZELTRA_TRY(readTable(m, &p.table));
  ZELTRA_TRY(np::ReadPersist(m, &p.persist));
  return p;
}

// Stops at the first broken rule, so the order of the tests decides which message a declaration
// with several mistakes gets.
Error validate(const params& p) {
  if (p.state != "present" && p.state != "absent") return Errorf("invalid state %q", p.state);
  if (p.destination.empty()) return Error::New("destination: required");
  if (!p.iface.empty() && !np::ValidInterfaceName(p.iface)) {
    return Errorf("interface: %q is not a valid Linux interface name", p.iface);
  }
  // The upper limit is the largest unsigned 32-bit value: 4294967295 passes and 4294967296 does
  // not.
  if (p.has_metric && (p.metric < 0 || p.metric > 4294967295LL)) return Errorf("metric: out of range; got %d", p.metric);
  if (!validTable(p.table)) return Errorf("table: %q contains unsupported characters", p.table);
  // Only present needs a next hop. Removal finds the route by destination, metric and table.
  if (p.state == "present" && p.gateway.empty() && p.iface.empty()) {
    return Error::New("present requires at least one of gateway / interface");
  }
  if (p.persist.empty()) return {};
  ZELTRA_TRY(np::ValidatePersist(p.persist));
  // Holds for absent too, since the networkd path contains the interface and the file to remove
  // could not be found without it.
  if (p.iface.empty()) {
    return Error::New("persist requires interface (the route's output interface; a gateway-only route can't be "
                      "rendered to networkd/netplan)");
  }
  return {};
}

// The one way in for Validate, Check and Apply, so no command is built and no path is formed from
// values that failed validation.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

std::string locator(const params& p) {
  std::string s = "route " + p.destination;
  if (p.has_metric) s += " metric " + std::to_string(p.metric);
  if (p.table != "main") s += " table " + p.table;
  return s;
}

std::string summary(const std::string& gateway, const std::string& iface) {
  std::string s;
  if (!gateway.empty()) s = "via " + gateway;
  if (!iface.empty()) s += (s.empty() ? "" : " ") + ("dev " + iface);
  return s;
}

std::string liveSummary(const RouteEntry& e) {
  std::string s = summary(e.gateway, e.iface);
  return s.empty() ? "<nexthop unset>" : s;
}

// Compares only what was declared: with a gateway and no interface, a live route through that
// gateway matches on whatever device it uses. Table and a declared metric need no test here
// because GetRoute has already filtered on them. A missing route never matches.
bool routeMatches(const params& p, const std::optional<RouteEntry>& e) {
  return e && (p.gateway.empty() || p.gateway == e->gateway) && (p.iface.empty() || p.iface == e->iface);
}

std::string sanitizeSlug(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '.' || c == ':' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Built from the same parts that identify the route, so two metrics for one destination get two
// files, such as 10-0-0-0_24-main-m100 and 10-0-0-0_24-main-m200. Changing this format would leave
// files under the old names unnoticed.
std::string routeSlug(const params& p) {
  std::string s = sanitizeSlug(p.destination) + "-" + sanitizeSlug(p.table);
  if (p.has_metric) s += "-m" + std::to_string(p.metric);
  return s;
}

// Holds all use of the ip tool. Commands go through the given runner, which lets tests record them
// and supply the answers.
class linuxProvider {
 public:
  linuxProvider(std::string ip, kit::CommandRunner run) : ip_(std::move(ip)), run_(std::move(run)) {}

  // IPv6 routes are listed only when the family is given.
  Result<std::optional<RouteEntry>> GetRoute(const context::Context& ctx, const params& p) const {
    std::vector<std::string> args = family(p);
    for (const char* a : {"-j", "route", "show", "table"}) args.emplace_back(a);
    args.push_back(p.table);
    // Limits the listing to this very prefix, leaving out wider and narrower routes that overlap
    // it.
    args.emplace_back("exact");
    args.push_back(p.destination);
    if (p.has_metric) {
      args.emplace_back("metric");
      args.push_back(std::to_string(p.metric));
    }
    auto out = run(ctx, args);
    if (!out.ok()) {
      // The kernel makes a table with its first route; until then listing
      // it fails, which means the route is not there.
      if (out.error().Message().find("FIB table does not exist") != std::string::npos) {
        return std::optional<RouteEntry>();
      }
      return out.error();
    }
    auto doc = json::Decode(*out);
    // Valid JSON of another shape is turned into an error too, so both cases share the message
    // below and as_list is reached only with a list.
    if (doc.ok() && !doc->is_list()) doc = Error::New("expected a JSON array");
    if (!doc.ok()) return Errorf("parse `ip -j route show`: %w", doc.error());
    if (doc->as_list().empty()) return std::optional<RouteEntry>();
    // An empty list means no such route. If several are listed, which can happen when no metric
    // was declared, the first one stands for the live route.
    const value::Value& first = doc->as_list().front();
    auto str = [&](const char* key) {
      const value::Value* v = first.find(key);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    RouteEntry e;
    e.destination = str("dst");
    // ip prints a prefix of length zero as the word default in both families, so the declared
    // family picks the canonical form.
    if (e.destination == "default") e.destination = p.v6 ? "::/0" : "0.0.0.0/0";
    e.gateway = str("gateway");
    e.iface = str("dev");
    e.table = p.table;
    if (const value::Value* m = first.find("metric"); m && m->is_number() && m->number() != 0) {
      e.metric = static_cast<int64_t>(m->number());
      e.has_metric = true;
    }
    return std::optional<RouteEntry>(std::move(e));
  }

  // `ip route replace` adds a missing route and changes an existing one, so the caller needs no
  // separate add. Without an interface the kernel picks the device that reaches the gateway.
  Error ReplaceRoute(const context::Context& ctx, const params& p) const {
    std::vector<std::string> args = family(p);
    args.insert(args.end(), {"route", "replace", p.destination});
    if (!p.gateway.empty()) args.insert(args.end(), {"via", p.gateway});
    if (!p.iface.empty()) args.insert(args.end(), {"dev", p.iface});
    if (p.has_metric) args.insert(args.end(), {"metric", std::to_string(p.metric)});
    args.insert(args.end(), {"table", p.table});
    return run(ctx, args).error();
  }

  // Gateway and interface are not passed, so the route goes whatever its next hop is, even when
  // the declaration names another one.
  Error DelRoute(const context::Context& ctx, const params& p) const {
    std::vector<std::string> args = family(p);
    args.insert(args.end(), {"route", "del", p.destination});
    if (p.has_metric) args.insert(args.end(), {"metric", std::to_string(p.metric)});
    args.insert(args.end(), {"table", p.table});
    return run(ctx, args).error();
  }

 private:
  static std::vector<std::string> family(const params& p) {
    return p.v6 ? std::vector<std::string>{"-6"} : std::vector<std::string>{};
  }
  Result<std::string> run(const context::Context& ctx, const std::vector<std::string>& args) const {
    // A missing tool is reported on the first command and not at construction, so Validate and Doc
    // work on a machine without iproute2.
    if (ip_.empty()) return Error::New("route: the ip (iproute2) binary was not found on PATH");
    return run_(ctx, ip_, args);
  }
  std::string ip_;
  kit::CommandRunner run_;
};

// persistDrift compares this text with the file byte for byte. It must depend on params alone, and
// any change in wording or order makes existing files count as out of date.
std::string renderNetworkd(const params& p) {
  std::string s(kit::kRouteManagedHeader);
  s += "[Route]\nDestination=" + p.destination + "\n";
  if (!p.gateway.empty()) s += "Gateway=" + p.gateway + "\n";
  if (p.has_metric) s += "Metric=" + std::to_string(p.metric) + "\n";
  if (p.table != "main") s += "Table=" + p.table + "\n";
  return s;
}

// The spaces are part of the YAML: via, metric and table are indented by ten so that they line up
// with `to`, which follows eight spaces and a dash. The interface is a mapping key here, which
// validate guarantees to be set.
std::string renderNetplan(const params& p) {
  std::string s(kit::kRouteManagedHeader);
  s += "network:\n  version: 2\n  ethernets:\n    " + p.iface + ":\n      routes:\n        - to: " + p.destination +
       "\n";
  if (!p.gateway.empty()) s += "          via: " + p.gateway + "\n";
  if (p.has_metric) s += "          metric: " + std::to_string(p.metric) + "\n";
  if (p.table != "main") s += "          table: " + p.table + "\n";
  return s;
}

class Module final : public kit::BuiltinModule {
 public:
  Module(np::Dirs dirs, std::string ip, kit::CommandRunner run)
      : dirs_(std::move(dirs)), pv_(std::move(ip), run ? std::move(run) : kit::ExecRunner()) {}

  std::string Name() const override { return "route"; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Reads only. The route and the file are both examined before anything is reported, so one reply
  // can list drift in each; with no reasons the declaration matches.
  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto live = pv_.GetRoute(ctx, *p);
    if (!live.ok()) return {std::nullopt, live.error()};
    auto drift = persistDrift(*p);
    if (!drift.ok()) return {std::nullopt, drift.error()};
    std::vector<std::string> reasons;
    std::string loc = locator(*p);
    if (p->state == "absent") {
      if (*live) reasons.push_back(Sprintf("%s present (%s); want absent", loc, liveSummary(**live)));
      if (*drift) reasons.push_back(Sprintf("%s persist file present; want removed", loc));
    } else {
      if (!routeMatches(*p, *live)) {
        if (*live) {
          reasons.push_back(
              Sprintf("%s differs: %s → %s", loc, liveSummary(**live), summary(p->gateway, p->iface)));
        } else {
          reasons.push_back(Sprintf("%s not present → add", loc));
        }
      }
      if (*drift) reasons.push_back(Sprintf("%s persist (%s) out of date", loc, p->persist));
    }
    return {kit::CheckFromReasons(reasons), {}};
  }

  // Looks at the live state itself and does not rely on an earlier Check. Route and file are
  // repaired independently, so a correct route with an outdated file leads to a file write and no
  // change in the kernel. Failures after parsing return the elapsed time along with the error.
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto fail = [&](Error err) -> ApplyReply { return {kit::DurationOnly(sw), std::move(err)}; };
    auto live = pv_.GetRoute(ctx, *p);
    if (!live.ok()) return fail(live.error());
    auto drift = persistDrift(*p);
    if (!drift.ok()) return fail(drift.error());
    std::string loc = locator(*p);
    std::vector<std::string> reasons;
    if (p->state == "absent") {
      if (!*live && !*drift) return {kit::Converged(sw), {}};
      if (*live) {
        // If the deletion fails the boot file stays, and the next run finds both still to be
        // removed.
        if (Error err = pv_.DelRoute(ctx, *p)) return fail(Errorf("delete route %s: %w", loc, err));
        reasons.push_back(Sprintf("removed %s (%s)", loc, liveSummary(**live)));
      }
      if (*drift) {
        // Removes only this route's own file. The networkd stub of the interface stays, as
        // drop-ins for other routes may hang on it.
        if (Error err = np::Remove(persistPath(*p))) return fail(Errorf("remove persist %s: %w", loc, err));
        reasons.push_back(Sprintf("removed %s persist", p->persist));
      }
      return {kit::Applied(sw, kit::JoinReasons(reasons)), {}};
    }
    bool match = routeMatches(*p, *live);
    if (match && !*drift) return {kit::Converged(sw), {}};
    // Covers a missing route as well as a different one. The live value was read before the
    // command, so the message below can still show the old next hop.
    if (!match) {
      if (Error err = pv_.ReplaceRoute(ctx, *p)) return fail(Errorf("replace route %s: %w", loc, err));
      std::string want = summary(p->gateway, p->iface);
      reasons.push_back(*live ? Sprintf("replaced %s: %s → %s", loc, liveSummary(**live), want)
                              : Sprintf("added %s (%s)", loc, want));
    }
    // Still valid after the replace, because it was worked out from declaration and files and not
    // from the kernel.
    if (*drift) {
      if (Error err = writePersist(*p)) return fail(Errorf("persist route %s: %w", loc, err));
      reasons.push_back(Sprintf("wrote %s persist", p->persist));
    }
    return {kit::Applied(sw, kit::JoinReasons(reasons)), {}};
  }

  Result<bool> Test(const context::Context& ctx, const Declaration* d) override {
    return kit::TestFromCheck(Check(ctx, d));
  }

  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override {
    return kit::SeverityDeclaredHigh(d);
  }

  ModuleDoc Doc() const override;

 private:
  // auto is resolved from the directories on each call, while messages keep the declared word, as
  // in "wrote auto persist".
  std::string backend(const params& p) const { return p.persist == np::kAuto ? np::DetectBackend(dirs_) : p.persist; }

  // Only called with a validated persist value.
  std::string persistPath(const params& p) const {
    // The networkd path holds both interface and slug, as in
    // 10-zeltra-eth0.network.d/10-0-0-0_24-main-m100.conf. The netplan path is formed from the
    // slug alone, with the interface inside the file.
    return backend(p) == np::kNetplan ? np::NetplanRoutePath(dirs_, routeSlug(p))
                                      : np::NetworkDropinPath(dirs_, p.iface, routeSlug(p));
  }

  // Present: the file differs, or (networkd) the interface's stub is
  // missing. Absent: the file exists.
  Result<bool> persistDrift(const params& p) const {
    // Without persist no file is read, and Apply then neither writes nor removes one.
    if (p.persist.empty()) return false;
    std::string b = backend(p);
    ZELTRA_ASSIGN_OR_RETURN(np::FileContent f, np::Read(persistPath(p)));
    if (p.state == "absent") return f.present;
    std::string want = b == np::kNetplan ? renderNetplan(p) : renderNetworkd(p);
    if (!f.present || f.content != want) return true;
    // networkd applies a drop-in only together with the .network file it belongs to, so a correct
    // drop-in without its stub still counts as drift.
    if (b == np::kNetworkd) {
      ZELTRA_ASSIGN_OR_RETURN(np::FileContent stub, np::Read(np::NetworkPath(dirs_, p.iface)));
      if (!stub.present) return true;
    }
    return false;
  }

  Error writePersist(const params& p) const {
    std::string b = backend(p);
    if (b == np::kNetworkd) {
      std::string stub = np::NetworkPath(dirs_, p.iface);
      ZELTRA_ASSIGN_OR_RETURN(np::FileContent f, np::Read(stub));
      // Writes the stub only when it is missing, which keeps existing content. It comes before the
      // drop-in, and if it fails the drop-in is not written, so the next run sees the drift again.
      if (!f.present) ZELTRA_TRY(np::Write(stub, np::MinimalBase(p.iface)));
      return np::Write(persistPath(p), renderNetworkd(p));
    }
    return np::Write(persistPath(p), renderNetplan(p));
  }

  np::Dirs dirs_;
  linuxProvider pv_;
};

// Descriptive data only; no behaviour depends on it. Keep it in step with parseParams and
// validate. The tests expect six params, with table at index 4, and three examples.
ModuleDoc Module::Doc() const {
  ModuleDoc doc;
  doc.category = "Network (base)";
  doc.summary =
      "One entry of the kernel routing table managed at runtime through iproute2, keyed on destination and table "
      "(and metric when set), optionally rendered for systemd-networkd or netplan so that it survives a reboot. "
      "Applying an unchanged declaration again reports no change.";
  doc.states = {
      {"present", "The route exists with the declared gateway and/or interface; it is added or replaced to converge."},
      {"absent", "No route exists for the declared destination, metric and table; an existing one is removed."},
  };
  doc.params = {
      {"destination", "string", true, "",
       "A CIDR or a bare host address (which becomes a /32 or /128); 0.0.0.0/0 or ::/0 for the default route."},
      {"gateway", "string", false, "", "Next-hop address; state present needs a gateway or an interface."},
      {"interface", "string", false, "",
       "Output device; state present needs a gateway or an interface, and `persist` needs the interface."},
      {"metric", "int", false, "", "Route metric; when set, part of the route's identity."},
      {"table", "string", false, "main", "A table name from the system's table list or a number from 1 to 254."},
      {"persist", "string", false, "", "networkd, netplan or auto; needs `interface`. Unset means runtime only."},
  };
  doc.examples = {
      {"Default route", "Send everything else through the upstream router.",
       "route:\n  default:\n    state: present\n    destination: 0.0.0.0/0\n    gateway: 192.0.2.1\n"},
      {"Persisted route in its own table", "Gateway, interface, metric and table, written for networkd.",
       "route:\n  vpn:\n    state: present\n    destination: 10.20.0.0/16\n    gateway: 10.0.0.1\n    interface: eth1\n"
       "    metric: 100\n    table: 100\n    persist: networkd\n"},
      {"Remove a route", "Deletes the route if it exists.",
       "route:\n  old:\n    state: absent\n    destination: 198.51.100.0/24\n"},
  };
  doc.notes = {
      "Linux only; state present uses `ip route replace`.",
      "Without `persist` the route does not survive a reboot.",
      "The persistence backends need `interface`. Prefer networkd for several routes on one interface: networkd "
      "merges drop-ins, while netplan replaces an interface's route list across files.",
      "Policy routing rules, multipath routes and route types other than unicast are out of scope.",
  };
  return doc;
}

}  // namespace

// Takes directories, tool path and runner from the caller, so tests can use temporary directories
// and a fake ip.
std::unique_ptr<kit::BuiltinModule> NewWith(common::netpersist::Dirs dirs, std::string ip, kit::CommandRunner run) {
  return std::make_unique<Module>(std::move(dirs), std::move(ip), std::move(run));
}

// Looks up ip once, at construction; a module that already exists does not notice a tool installed
// later.
std::unique_ptr<statemgmt::Module> New() { return NewWith(common::netpersist::Dirs{}, kit::FindTool("ip")); }

}  // namespace zeltra::statemgmt::stdlib::route
