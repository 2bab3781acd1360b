/*
 * Brings one existing network interface to its declared addresses, MTU and up/down state, and can
 * keep a boot file in step with them. A declaration is parsed and validated into params, the live
 * state is read from the JSON output of `ip`, and diff lists what differs. Check stops there,
 * while Apply goes on to run one `ip` command per change and writes the boot file last. Declared
 * and live addresses both pass through canonicalCIDR, so they can be compared as plain strings. No
 * interface state is kept between calls: Check and Apply each read it again.
 */
#include "internal/statemgmt/stdlib/network/network.h"

#include <algorithm>
#include <set>

#include "internal/statemgmt/stdlib/common/netpersist/netaddr.h"
#include "internal/statemgmt/stdlib/common/netpersist/vlink.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::network {

const Error ErrInterfaceNotFound = Error::New("network: interface not found");

namespace {

namespace np = common::netpersist;
using textfmt::Errorf;
using textfmt::Sprintf;

// Allocated once and never deleted, so it stays valid while other statics are destroyed at exit. A
// name added here must also be read in parseParams, or a declaration could set it without effect.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"interface", "addresses", "mtu", "up", "persist"};
  return *a;
}

// The has_ flags tell an undeclared value from one declared as its default. A declared empty
// address list asks for removal, while a missing one leaves the addresses alone; up=false likewise
// differs from no up at all. Test the flag before using the value. An empty persist means runtime
// only.
struct params {
  std::string state;
  std::string iface;
  std::vector<std::string> addresses;
  bool has_addresses = false;
  int64_t mtu = 0;
  bool has_mtu = false;
  bool up = false;
  bool has_up = false;
  std::string persist;
};

Result<std::string> canonicalCIDR(std::string_view text) {
  auto p = np::ParsePrefix(text);
  if (!p.ok()) return Errorf("not a CIDR (%w)", p.error());
  return p->Text();
}

Error readAddresses(const value::Value& v, std::vector<std::string>* out) {
  if (!v.is_list()) return Errorf("expected a list of CIDR strings, got %s", textfmt::TypeName(v));
  const auto& list = v.as_list();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) return Errorf("element %d: expected string, got %s", i, textfmt::TypeName(list[i]));
    std::string text(kit::TrimSpace(list[i].as_string()));
    auto c = canonicalCIDR(text);
    if (!c.ok()) return Errorf("element %d (%q): %w", i, text, c.error());
    out->push_back(std::move(*c));
  }
  return {};
}

Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.state = d->state;
  const auto& m = d->params;
  ZELTRA_TRY(kit::ReadTrimmed(m, "interface", &p.iface));
  // The flag is set even for an empty list, which is how a request for no addresses gets past
  // validate and into addressDelta.
  if (auto it = m.find("addresses"); it != m.end()) {
    if (Error err = readAddresses(it->second, &p.addresses)) return Errorf("addresses: %w", err);
    p.has_addresses = true;
  }
  // Presence is taken from the map because the value alone cannot show it: an undeclared mtu stays
  // 0 and an undeclared up stays false.
  p.has_mtu = m.count("mtu") > 0;
  ZELTRA_TRY(kit::ReadInt(m, "mtu", kit::IntForm::TrimmedText, &p.mtu));
  p.has_up = m.count("up") > 0;
  ZELTRA_TRY(kit::ReadBool(m, "up", &p.up));
  ZELTRA_TRY(np::ReadPersist(m, &p.persist));
  return p;
}

// Reports the first broken rule only, so the order of the tests decides which message a
// declaration with several mistakes gets. It needs no access to the system, which lets Validate
// run where `ip` is not installed.
Error validate(const params& p) {
  if (p.state != "present") {
    return Errorf("state must be %q (got %q) — interface removal is not supported in v1.0", "present", p.state);
  }
  if (p.iface.empty()) return Error::New("interface: required");
  if (!np::ValidInterfaceName(p.iface)) {
    return Errorf("interface: %q is not a valid Linux interface name (max 15 chars; letters/digits/`._-` only)",
                  p.iface);
  }
  // Tests the flags, not the values: `addresses: []` or `up: false` alone is a complete
  // declaration.
  if (!p.has_addresses && !p.has_mtu && !p.has_up) {
    return Error::New("at least one of addresses / mtu / up must be set — a bare `interface:` declaration is a no-op");
  }
  // Both limits are allowed: 68 and 65535 pass, 67 and 65536 do not. Without the flag, the default
  // of 0 would be refused in every declaration that leaves mtu out.
  if (p.has_mtu && (p.mtu < 68 || p.mtu > 65535)) return Errorf("mtu: must be in [%d, %d]; got %d", 68, 65535, p.mtu);
  if (p.persist.empty()) return {};
  ZELTRA_TRY(np::ValidatePersist(p.persist));
  // With only up declared, the renderers would produce a file that matches the interface and
  // configures nothing.
  if (!p.has_addresses && !p.has_mtu) {
    return Error::New("persist requires addresses or mtu (up is runtime-only and is not rendered to the persistent "
                      "file)");
  }
  return {};
}

Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// What `ip` reported. A field missing from the JSON, or of another type, keeps its default here
// and is then compared as that value.
struct InterfaceState {
  std::string name;
  bool up = false;
  int64_t mtu = 0;
  std::vector<std::string> addresses;
};

class linuxProvider {
 public:
  linuxProvider(std::string ip, kit::CommandRunner run) : ip_(std::move(ip)), run_(std::move(run)) {}

  Result<InterfaceState> GetInterface(const context::Context& ctx, const std::string& iface) const {
    auto out = run(ctx, {"-j", "addr", "show", "dev", iface});
    // `ip` tells of a missing interface only through its message text, so two known wordings are
    // turned into ErrInterfaceNotFound. It is wrapped with %w, so callers can still test for it
    // with Is. Other failures pass through as they are.
    if (!out.ok()) {
      std::string msg = out.error().Message();
      if (msg.find("does not exist") != std::string::npos || msg.find("Cannot find device") != std::string::npos) {
        return Errorf("%w: %s", ErrInterfaceNotFound, iface);
      }
      return out.error();
    }
    auto doc = json::Decode(*out);
    // Valid JSON of the wrong shape is turned into an error here, so the next line can wrap it and
    // a decoding failure in the same way. The as_list calls below depend on this test.
    if (doc.ok() && !doc->is_list()) doc = Error::New("expected a JSON array");
    if (!doc.ok()) return Errorf("parse `ip -j addr show dev %s`: %w", iface, doc.error());
    if (doc->as_list().empty()) return Errorf("%w: %s", ErrInterfaceNotFound, iface);
    const value::Value& first = doc->as_list().front();
    InterfaceState st;
    if (const auto* n = first.find("ifname"); n && n->is_string()) st.name = n->as_string();
    if (const auto* f = first.find("flags"); f && f->is_list()) {
      for (const auto& flag : f->as_list()) {
        // The whole flag must match: "LOWER_UP" reports the carrier, not the administrative state
        // that `ip link set up` controls.
        if (flag.is_string() && flag.as_string() == "UP") st.up = true;
      }
    }
    if (const auto* mtu = first.find("mtu"); mtu && mtu->is_number()) st.mtu = static_cast<int64_t>(mtu->number());
    if (const auto* ai = first.find("addr_info"); ai && ai->is_list()) {
      for (const auto& a : ai->as_list()) {
        const auto* local = a.find("local");
        const auto* len = a.find("prefixlen");
        // Entries without a usable address and prefix length are passed over rather than failing
        // the whole read.
        if (!local || !local->is_string() || local->as_string().empty() || !len || !len->is_number()) continue;
        auto c = canonicalCIDR(local->as_string() + "/" + std::to_string(static_cast<int64_t>(len->number())));
        if (c.ok()) st.addresses.push_back(std::move(*c));
      }
    }
    return st;
  }

  Error AddAddress(const context::Context& ctx, const std::string& iface, const std::string& cidr) const {
    return run(ctx, {"addr", "add", cidr, "dev", iface}).error();
  }
  Error DelAddress(const context::Context& ctx, const std::string& iface, const std::string& cidr) const {
    return run(ctx, {"addr", "del", cidr, "dev", iface}).error();
  }
  Error SetLinkUp(const context::Context& ctx, const std::string& iface, bool up) const {
    return run(ctx, {"link", "set", "dev", iface, up ? "up" : "down"}).error();
  }
  Error SetMTU(const context::Context& ctx, const std::string& iface, int64_t mtu) const {
    return run(ctx, {"link", "set", "dev", iface, "mtu", std::to_string(mtu)}).error();
  }

 private:
  Result<std::string> run(const context::Context& ctx, const std::vector<std::string>& args) const {
    // The missing tool is reported when a command is needed, not when the module is built, so
    // Validate and Doc still work without it.
    if (ip_.empty()) return Error::New("network: the ip (iproute2) binary was not found on PATH");
    return run_(ctx, ip_, args);
  }
  std::string ip_;
  kit::CommandRunner run_;
};

struct Delta {
  std::vector<std::string> add, remove;
};

Delta addressDelta(const params& p, const InterfaceState& st) {
  std::set<std::string> want(p.addresses.begin(), p.addresses.end());
  std::set<std::string> have(st.addresses.begin(), st.addresses.end());
  Delta d;
  for (const auto& a : want) {
    if (!have.count(a)) d.add.push_back(a);
  }
  for (const auto& a : have) {
    // Link-local addresses are exempt from removal only. One that is declared but missing is still
    // added by the loop above.
    if (!want.count(a) && !np::IsLinkLocal(a)) d.remove.push_back(a);
  }
  return d;  // std::set keeps byte order
}

const char* upStr(bool up) { return up ? "up" : "down"; }

// Decides drift for Check and Apply alike, and its text becomes the reported diff. Undeclared
// settings are left out even when the live value is unusual. A condition changed here must change
// in Apply's steps too, or Check would report drift that Apply does not mend.
std::vector<std::string> diff(const params& p, const InterfaceState& st) {
  std::vector<std::string> reasons;
  if (p.has_mtu && st.mtu != p.mtu) reasons.push_back(Sprintf("mtu %d → %d", st.mtu, p.mtu));
  if (p.has_addresses) {
    Delta d = addressDelta(p, st);
    if (!d.add.empty()) reasons.push_back("addr +" + kit::Join(d.add, ","));
    if (!d.remove.empty()) reasons.push_back("addr -" + kit::Join(d.remove, ","));
  }
  if (p.has_up && st.up != p.up) reasons.push_back(Sprintf("link %s → %s", upStr(st.up), upStr(p.up)));
  return reasons;
}

// Sorting a copy makes the boot file independent of the order in the declaration; otherwise
// reordering the list would count as file drift.
std::vector<std::string> sortedAddresses(const params& p) {
  std::vector<std::string> v = p.addresses;
  std::sort(v.begin(), v.end());
  return v;
}

// The output must be the same for the same params, since persistDrift compares it with the file as
// a whole. A declared empty list still gives a bare [Network] section, while an undeclared one
// gives none.
std::string renderNetworkd(const params& p) {
  std::string s(kit::kNetworkManagedHeader);
  s += "[Match]\nName=" + p.iface + "\n";
  if (p.has_addresses) {
    s += "\n[Network]\n";
    for (const auto& a : sortedAddresses(p)) s += "Address=" + a + "\n";
  }
  if (p.has_mtu) s += "\n[Link]\nMTUBytes=" + std::to_string(p.mtu) + "\n";
  return s;
}

// YAML takes its structure from the indentation, so the widths matter: the interface sits at four
// spaces, its keys at six and the list items at eight.
std::string renderNetplan(const params& p) {
  std::string s(kit::kNetworkManagedHeader);
  s += "network:\n  version: 2\n  ethernets:\n    " + p.iface + ":\n";
  if (p.has_addresses) {
    s += "      addresses:\n";
    for (const auto& a : sortedAddresses(p)) s += "        - " + a + "\n";
  }
  if (p.has_mtu) s += "      mtu: " + std::to_string(p.mtu) + "\n";
  return s;
}

struct PersistState {
  bool drift = false;
  std::string backend, content, path;
};

class Module final : public kit::BuiltinModule {
 public:
  Module(np::Dirs dirs, std::string ip, kit::CommandRunner run)
      : dirs_(std::move(dirs)), pv_(std::move(ip), run ? std::move(run) : kit::ExecRunner()) {}

  std::string Name() const override { return "network"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  Error Validate(const Declaration* d) const override { return parsed(d).error(); }

  // Makes no changes. A failure at any step returns an error with no result, so a caller cannot
  // take an unreadable state for a converged one.
  CheckReply Check(const context::Context& ctx, const Declaration* d) override {
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    auto st = pv_.GetInterface(ctx, p->iface);
    if (!st.ok()) return {std::nullopt, st.error()};
    std::vector<std::string> reasons = diff(*p, *st);
    if (!p->persist.empty()) {
      auto ps = persistDrift(*p);
      if (!ps.ok()) return {std::nullopt, ps.error()};
      if (ps->drift) reasons.push_back(Sprintf("persist(%s) file out of date", ps->backend));
    }
    return {kit::CheckFromReasons(reasons), {}};
  }

  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override {
    kit::Stopwatch sw;
    auto p = parsed(d);
    if (!p.ok()) return {std::nullopt, p.error()};
    // From here on a failure also carries a result with the elapsed time, unlike the invalid
    // declaration above, which returns none.
    auto fail = [&](Error err) -> ApplyReply { return {kit::DurationOnly(sw), std::move(err)}; };
    auto st = pv_.GetInterface(ctx, p->iface);
    if (!st.ok()) return fail(st.error());
    std::vector<std::string> reasons = diff(*p, *st);
    PersistState ps;
    // Rendering and reading the boot file come before the first `ip` command, so an unsupported
    // backend or an unreadable file fails with the interface untouched. Without persist, ps keeps
    // drift=false and the write below is skipped.
    if (!p->persist.empty()) {
      auto r = persistDrift(*p);
      if (!r.ok()) return fail(r.error());
      ps = std::move(*r);
    }
    if (reasons.empty() && !ps.drift) return {kit::Converged(sw), {}};

    // Each step repeats its test from diff, because drift in one setting must not run commands for
    // the others. The first failure ends Apply and earlier steps are not undone; the next run
    // reads the live state and does only what is left.
    if (p->has_mtu && st->mtu != p->mtu) {
      if (Error err = pv_.SetMTU(ctx, p->iface, p->mtu)) return fail(Errorf("set mtu: %w", err));
    }
    if (p->has_addresses) {
      // Added before any is removed, so a renumbering never leaves the
      // interface without an address.
      Delta delta = addressDelta(*p, *st);
      for (const auto& a : delta.add) {
        if (Error err = pv_.AddAddress(ctx, p->iface, a)) return fail(Errorf("add %s: %w", a, err));
      }
      for (const auto& a : delta.remove) {
        if (Error err = pv_.DelAddress(ctx, p->iface, a)) return fail(Errorf("remove %s: %w", a, err));
      }
    }
    if (p->has_up && st->up != p->up) {
      if (Error err = pv_.SetLinkUp(ctx, p->iface, p->up)) return fail(Errorf("set link up=%v: %w", p->up, err));
    }
    // Written last, so a failed `ip` command does not leave a new boot file describing settings
    // that were refused.
    if (ps.drift) {
      if (Error err = np::Write(ps.path, ps.content)) return fail(Errorf("write persist(%s): %w", ps.backend, err));
      reasons.push_back(Sprintf("persist(%s) written", ps.backend));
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
  Result<PersistState> persistDrift(const params& p) const {
    PersistState ps;
    // Resolves auto here and stores the outcome, so messages name the backend really used, such as
    // persist(netplan).
    ps.backend = p.persist == np::kAuto ? np::DetectBackend(dirs_) : p.persist;
    if (ps.backend == np::kNetworkd) {
      ps.content = renderNetworkd(p);
      ps.path = np::NetworkPath(dirs_, p.iface);
    } else if (ps.backend == np::kNetplan) {
      ps.content = renderNetplan(p);
      ps.path = np::NetplanPath(dirs_, p.iface);
    } else {
      return Errorf("unsupported persist backend %q", ps.backend);
    }
    ZELTRA_ASSIGN_OR_RETURN(np::FileContent f, np::Read(ps.path));
    // A missing file counts as drift, and so does a single differing byte: hand edits are replaced
    // at the next Apply.
    ps.drift = !f.present || f.content != ps.content;
    return ps;
  }

  np::Dirs dirs_;
  linuxProvider pv_;
};

ModuleDoc Module::Doc() const {
  ModuleDoc doc;
  doc.category = "Network (base)";
  doc.summary =
      "The runtime configuration of one network interface (IP addresses, MTU, administrative up/down) through the "
      "`ip` tool, optionally with a boot file for systemd-networkd or netplan. Applying an unchanged declaration "
      "again reports no change.";
  doc.states = {
      {"present",
       "The interface carries the declared addresses, MTU and administrative state, and the boot file is written "
       "when `persist` is set. Interfaces are never created or removed."},
  };
  // Keep these entries in step with Allowed and with the limits in validate, which the texts
  // repeat.
  doc.params = {
      {"interface", "string", true, "",
       "Interface name (at most 15 letters, digits or '._-'); the interface must already exist."},
      {"addresses", "list", false, "",
       "The full set of CIDR addresses; extras are removed, but kernel link-local addresses never. An empty list "
       "means no addresses."},
      {"mtu", "int", false, "", "MTU in bytes, 68 to 65535."},
      {"up", "bool", false, "", "Administrative state; runtime only, never written to the boot file."},
      {"persist", "string", false, "",
       "networkd, netplan or auto (netplan when /etc/netplan exists, networkd otherwise); needs addresses or mtu. "
       "Unset means runtime only."},
  };
  doc.examples = {
      {"Addresses and MTU", "Two addresses and jumbo frames on eth1.",
       "network:\n  eth1:\n    state: present\n    interface: eth1\n    addresses: [192.0.2.10/24, "
       "2001:db8::10/64]\n    mtu: 9000\n"},
      {"Persisted with the detected backend", "The same, written for the next boot.",
       "network:\n  eth1:\n    state: present\n    interface: eth1\n    addresses: [192.0.2.10/24]\n    mtu: 9000\n"
       "    persist: auto\n"},
      {"Bring a link up", "Administrative state only.",
       "network:\n  eth2-up:\n    state: present\n    interface: eth2\n    up: true\n"},
  };
  doc.notes = {
      "At least one of addresses, mtu and up is required.",
      "Only the systemd-networkd and netplan renderers exist.",
      "The boot file serves the next boot only; nothing is reloaded or activated.",
      "`up` is runtime only.",
      "Link-local addresses (169.254.0.0/16, fe80::/10) are never removed.",
      "Interfaces are neither created nor removed (the bond, bridge and vlan modules make virtual ones); Linux "
      "only.",
      "Routes, DNS, DHCP and wireless settings are out of scope.",
  };
  return doc;
}

}  // namespace

std::unique_ptr<kit::BuiltinModule> NewWith(common::netpersist::Dirs dirs, std::string ip, kit::CommandRunner run) {
  return std::make_unique<Module>(std::move(dirs), std::move(ip), std::move(run));
}

// The search for `ip` happens once, here; the module keeps the path it got for its whole life.
std::unique_ptr<statemgmt::Module> New() { return NewWith(common::netpersist::Dirs{}, kit::FindTool("ip")); }

}  // namespace zeltra::statemgmt::stdlib::network
