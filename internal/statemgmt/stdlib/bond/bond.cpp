/*
 * Describes a Linux bonding interface to the shared virtual-link module, which it extends. A
 * declaration is decoded, then validated, and Describe turns the result into a VirtualLink: plain
 * data plus two callbacks, one that creates the bond with the ip tool and one that renders its
 * boot files for a given backend. Mode names and numbers are reduced to one canonical name during
 * decoding, so later steps see a single spelling. Members are handed over as data; the create
 * command does not attach them.
 */
#include "internal/statemgmt/stdlib/bond/bond.h"

#include <map>
#include <set>

#include "internal/statemgmt/stdlib/common/netpersist/vlink.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::bond {

namespace {

namespace np = common::netpersist;
using textfmt::Errorf;
using textfmt::Sprintf;

const kit::AllowList& Allowed() {
  // Allocated once and never freed, so the returned reference stays valid until the process ends.
  static const kit::AllowList* a = new kit::AllowList{"name", "mode", "members", "miimon", "persist"};
  return *a;
}

// Mode numbers and names, both mapped to the canonical name.
const std::map<std::string, std::string, std::less<>>& Modes() {
  static const auto* m = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>;
    // The position in the array is the mode number, so the order matters. "802.3ad" sits at index
    // 4, which makes both "4" and "802.3ad" lead to "802.3ad".
    const char* names[] = {"balance-rr", "active-backup", "balance-xor", "broadcast",
                           "802.3ad",    "balance-tlb",   "balance-alb"};
    for (int i = 0; i < 7; ++i) {
      (*t)[std::to_string(i)] = names[i];
      (*t)[names[i]] = names[i];
    }
    return t;
  }();
  return *m;
}

struct params {
  std::string state;
  std::string name;
  // Used when the declaration gives no mode; Doc repeats this default as text.
  std::string mode = "balance-rr";
  std::vector<std::string> members;
  int64_t miimon = 0;
  // Tells an explicit 0, which turns monitoring off, from an interval that was not given and must
  // be left out of commands and files.
  bool has_miimon = false;
  std::string persist;
};

// Checks types and the mode while reading; rules about ranges and about which params fit the state
// are left to validate().
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.state = d->state;
  const auto& m = d->params;
  ZELTRA_TRY(kit::ReadTrimmed(m, "name", &p.name));
  // Looked up only when present, so a missing mode keeps the default, whereas an unknown one fails
  // with the list of accepted names.
  if (m.count("mode")) {
    std::string mode;
    ZELTRA_TRY(kit::ReadTrimmed(m, "mode", &mode));
    auto it = Modes().find(mode);
    if (it == Modes().end()) {
      return Errorf("mode: %q is not a valid bond mode (allowed: %s, or 0-6)", mode, kit::Join(KnownModes(), ", "));
    }
    // Stores the name even if a number was declared, since this text goes into the ip command, the
    // boot files and the messages.
    p.mode = it->second;
  }
  ZELTRA_TRY(np::ReadMembers(m, &p.members));
  p.has_miimon = m.count("miimon") > 0;
  ZELTRA_TRY(kit::ReadInt(m, "miimon", kit::IntForm::Whole, &p.miimon));
  ZELTRA_TRY(np::ReadPersist(m, &p.persist));
  return p;
}

// Reports the first broken rule. It expects the output of parseParams, so the mode needs no second
// check here.
Error validate(const params& p) {
  if (p.state != "present" && p.state != "absent") return Errorf("invalid state %q", p.state);
  ZELTRA_TRY(np::ValidateName(p.name));
  ZELTRA_TRY(np::ValidateMembers(p.members));
  // 0 is accepted, and a negative value can only come from the declaration, because the field
  // starts at 0.
  if (p.has_miimon && p.miimon < 0) return Errorf("miimon: must be >= 0; got %d", p.miimon);
  if (p.state == "absent" && !p.members.empty()) {
    return Error::New(
        "members is only valid with state=present (absent deletes the bond; members are released automatically)");
  }
  return np::ValidatePersist(p.persist);
}

// The way in for Describe: params that come out of here have passed both decoding and validation.
Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// Builds the boot configuration for one backend. networkd gets a netdev text plus one entry per
// member, while netplan gets a single document that names the members itself. For another backend
// the content fields are left as they were initialised.
np::NetdevPersist devicePersist(const np::Dirs& dirs, const params& p, const std::string& backend) {
  np::NetdevPersist f{dirs, backend, "bond", p.name};
  if (backend == np::kNetworkd) {
    std::string section = "[Bond]\nMode=" + p.mode + "\n";
    // The unit is written out because systemd reads a bare number as seconds: a miimon of 100
    // becomes "MIIMonitorSec=100ms".
    if (p.has_miimon) section += "MIIMonitorSec=" + std::to_string(p.miimon) + "ms\n";
    f.netdev = np::RenderNetdev(p.name, "bond", section);
    for (const auto& m : p.members) f.enslave.push_back({m, np::RenderEnslave("Bond", p.name)});
  } else if (backend == np::kNetplan) {
    // The blanks are YAML structure: the bond name sits under bonds, and its interfaces and
    // parameters sit one level below the name. Keep the indentation in step when adding keys.
    std::string doc = std::string(np::kHeader) + "network:\n  version: 2\n  bonds:\n    " + p.name + ":\n";
    // Without members the key is left out, as a bare "interfaces:" would be a null value instead
    // of a list.
    if (!p.members.empty()) {
      doc += "      interfaces:\n";
      for (const auto& m : p.members) doc += "        - " + m + "\n";
    }
    doc += "      parameters:\n        mode: " + p.mode + "\n";
    // No unit here, since netplan takes a plain number as milliseconds.
    if (p.has_miimon) doc += "        mii-monitor-interval: " + std::to_string(p.miimon) + "\n";
    f.netplan = std::move(doc);
  }
  return f;
}

// Supplies only what is particular to bonds, the description and the documentation; the
// directories and the ip tool are held by the base class and reached through dirs() and tool().
class Module final : public np::VirtualLinkModule {
 public:
  Module(np::Dirs dirs, std::string ip, kit::CommandRunner run)
      : VirtualLinkModule("bond", std::move(dirs), std::move(ip), std::move(run)) {}

  ModuleDoc Doc() const override;

 private:
  // Has no effect on the host itself. An invalid declaration ends here with its error, before a
  // link description exists.
  Result<np::VirtualLink> Describe(const Declaration* d) const override {
    ZELTRA_ASSIGN_OR_RETURN(params p, parsed(d));
    np::VirtualLink v;
    v.kind = "bond";
    v.label = "bond " + p.name;
    v.state = p.state;
    v.name = p.name;
    v.members = p.members;
    v.persist = p.persist;
    v.dirs = dirs();
    v.missing_reason = Sprintf("%s not present → create", v.label);
    v.enslave_verb = "enslave";
    v.enslaved_word = "enslaved";
    // Params and label are copied into the callback because it can run after this function's
    // locals are gone. The module is captured by pointer and has to outlive the callback.
    v.create = [this, p, label = v.label](const context::Context& ctx) -> Result<std::string> {
      // For bond0 in active-backup mode with a miimon of 100 the arguments read: link add bond0
      // type bond mode active-backup miimon 100.
      std::vector<std::string> args{"link", "add", p.name, "type", "bond", "mode", p.mode};
      if (p.has_miimon) {
        args.push_back("miimon");
        args.push_back(std::to_string(p.miimon));
      }
      // A failing command returns its error from here, so the text saying the bond was created is
      // built only after success.
      ZELTRA_TRY(tool().Run(ctx, args).error());
      // Gives, for example, "created bond bond0 mode=active-backup members=eth0,eth1"; the members
      // part is dropped when none are declared.
      std::string reason = Sprintf("created %s mode=%s", label, p.mode);
      if (!p.members.empty()) reason += " members=" + kit::Join(p.members, ",");
      return reason;
    };
    v.render = [this, p](const std::string& backend) { return devicePersist(dirs(), p, backend); };
    return v;
  }
};

ModuleDoc Module::Doc() const {
  ModuleDoc doc;
  doc.category = "Network (base)";
  doc.summary =
      "A Linux bonding (link-aggregation) interface created at runtime through `ip link` with the declared mode, "
      "members and link-monitor interval, with optional boot persistence to systemd-networkd or netplan. Once a bond "
      "of that name exists with its members enslaved, applying again reports no change.";
  doc.states = {
      {"present",
       "A bond of this name exists, created with mode, members and interval when missing, with its declared members "
       "enslaved; boot files are written when `persist` is set."},
      {"absent",
       "No bond of this name exists; an existing one is deleted, releasing its members, and its boot files are "
       "removed."},
  };
  doc.params = {
      {"name", "string", true, "", "Bond interface name (1-15 characters: letters, digits, '.', '_', '-')."},
      {"mode", "string", false, "balance-rr",
       "Bonding mode: balance-rr (0), active-backup (1), balance-xor (2), broadcast (3), 802.3ad (4), balance-tlb "
       "(5) or balance-alb (6)."},
      {"members", "list", false, "", "Interfaces enslaved to the bond; state present only."},
      {"miimon", "int", false, "",
       "Link-monitor interval in milliseconds; 0 disables monitoring, unset keeps the kernel's default."},
      {"persist", "string", false, "",
       "Boot persistence: networkd, netplan or auto (netplan when /etc/netplan exists); unset means runtime only."},
  };
  doc.examples = {
      {"Active-backup bond", "Two members with link monitoring every 100 ms.",
       "bond:\n  uplink:\n    state: present\n    name: bond0\n    mode: active-backup\n    members: [eth0, eth1]\n"
       "    miimon: 100\n"},
      {"802.3ad bond persisted through systemd-networkd", "LACP aggregation that survives a reboot.",
       "bond:\n  lacp:\n    state: present\n    name: bond1\n    mode: \"4\"\n    members: [eth2, eth3]\n"
       "    persist: networkd\n"},
      {"Remove a bond", "Deletes the bond (its members are released) and its boot files.",
       "bond:\n  old:\n    state: absent\n    name: bond9\n    persist: networkd\n"},
  };
  doc.notes = {
      "Linux only.",
      "No in-place reconciliation of mode or interval: a live bond is changed by declaring it absent and then again, "
      "which interrupts traffic. Declared members not enslaved to it are enslaved; other members are left alone.",
      "`members` is only valid with state present.",
      "Only networkd, netplan and auto are persistence backends; other network managers are out of scope.",
      "An interface of another kind with the same name is left untouched.",
  };
  return doc;
}

}  // namespace

// The table holds each name twice, once under its number and once under itself; the set reduces
// the 14 entries to 7 names in sorted order, starting with "802.3ad".
std::vector<std::string> KnownModes() {
  std::set<std::string> names;
  for (const auto& [_, name] : Modes()) names.insert(name);
  return {names.begin(), names.end()};
}

std::unique_ptr<kit::BuiltinModule> NewWith(common::netpersist::Dirs dirs, std::string ip, kit::CommandRunner run) {
  return std::make_unique<Module>(std::move(dirs), std::move(ip), std::move(run));
}

// The ip tool is looked up once, when the module is built.
std::unique_ptr<statemgmt::Module> New() { return NewWith(common::netpersist::Dirs{}, kit::FindTool("ip")); }

}  // namespace zeltra::statemgmt::stdlib::bond
