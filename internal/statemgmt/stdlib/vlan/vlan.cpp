/*
 * Turns a vlan declaration into an `np::VirtualLink` description for the shared virtual-link base
 * class. Parameters are read first and then judged against the declared state, so Describe only
 * works with a set that passed both steps. The description carries the texts and two callbacks:
 * one runs `ip link add`, the other renders boot configuration for whichever backend it is handed.
 * Both callbacks hold their own copy of the parameters but reach back into the module for the tool
 * or the directories.
 */
#include "internal/statemgmt/stdlib/vlan/vlan.h"

#include "internal/statemgmt/stdlib/common/netpersist/vlink.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::vlan {

namespace {

namespace np = common::netpersist;
using textfmt::Errorf;
using textfmt::Sprintf;

// Allocated on first use and never freed, so no destructor can run at exit while the list is still
// in use.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"name", "parent", "id", "persist"};
  return *a;
}

constexpr int64_t kMinID = 1;
constexpr int64_t kMaxID = 4094;  // 802.1Q reserves 0 and 4095

// `has_id` exists because 0 is also the default of `id`: without it a missing ID would look the
// same as `id: 0`, and the two get different errors.
struct params {
  std::string state;
  std::string name;
  std::string parent;
  int64_t id = 0;
  bool has_id = false;
  std::string persist;
};

// Unknown keys are refused before any value is read, so `vid: 10` is reported as unknown. A
// missing name passes here and is left to validate.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.state = d->state;
  ZELTRA_TRY(kit::ReadTrimmed(d->params, "name", &p.name));
  ZELTRA_TRY(kit::ReadTrimmed(d->params, "parent", &p.parent));
  p.has_id = d->params.count("id") > 0;
  ZELTRA_TRY(kit::ReadInt(d->params, "id", kit::IntForm::TrimmedText, &p.id));
  ZELTRA_TRY(np::ReadPersist(d->params, &p.persist));
  return p;
}

// Parent and ID are required for present but refused for absent; name and persist are checked for
// both, since removal also covers the persisted files.
Error validate(const params& p) {
  if (p.state != "present" && p.state != "absent") return Errorf("invalid state %q", p.state);
  ZELTRA_TRY(np::ValidateName(p.name));
  if (p.state == "present") {
    if (p.parent.empty()) return Error::New("parent: required for state=present");
    if (!np::ValidInterfaceName(p.parent)) return Errorf("parent: %q is not a valid Linux interface name", p.parent);
    if (!p.has_id) return Error::New("id: required for state=present");
    // Both ends are allowed: 1 and 4094 pass, 0 and 4095 do not. The `has_id` check must come
    // first, or a missing ID would be reported as "got 0".
    if (p.id < kMinID || p.id > kMaxID) return Errorf("id: must be in [%d, %d]; got %d", kMinID, kMaxID, p.id);
  } else {
    if (!p.parent.empty()) return Error::New("parent is only valid with state=present (absent deletes by name)");
    if (p.has_id) return Error::New("id is only valid with state=present (absent deletes by name)");
  }
  return np::ValidatePersist(p.persist);
}

Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

// For networkd the device needs two pieces: the .netdev that defines it and a `VLAN=` entry
// attached to the parent. A backend matching neither branch gets only the identifying fields.
np::NetdevPersist devicePersist(const np::Dirs& dirs, const params& p, const std::string& backend) {
  np::NetdevPersist f{dirs, backend, "vlan", p.name};
  if (backend == np::kNetworkd) {
    f.netdev = np::RenderNetdev(p.name, "vlan", "[VLAN]\nId=" + std::to_string(p.id) + "\n");
    // An absent declaration has no parent, so no parent entry can be named for it here.
    if (!p.parent.empty()) f.enslave.push_back({p.parent, np::RenderEnslave("VLAN", p.name)});
  } else if (backend == np::kNetplan) {
    // The indentation is part of the YAML structure: the name sits under `vlans` at four spaces
    // and its own keys at six.
    f.netplan = std::string(np::kHeader) + "network:\n  version: 2\n  vlans:\n    " + p.name + ":\n      id: " +
                std::to_string(p.id) + "\n      link: " + p.parent + "\n";
  }
  return f;
}

// Supplies only the documentation and the description; checking, applying and validating are
// inherited from the base class.
class Module final : public np::VirtualLinkModule {
 public:
  Module(np::Dirs dirs, std::string ip, kit::CommandRunner run)
      : VirtualLinkModule("vlan", std::move(dirs), std::move(ip), std::move(run)) {}

  ModuleDoc Doc() const override;

 private:
  Result<np::VirtualLink> Describe(const Declaration* d) const override {
    ZELTRA_ASSIGN_OR_RETURN(params p, parsed(d));
    np::VirtualLink v;
    v.kind = "vlan";
    v.label = "vlan " + p.name;
    v.state = p.state;
    v.name = p.name;
    v.persist = p.persist;
    v.dirs = dirs();
    v.missing_reason = Sprintf("%s not present → create (parent=%s id=%d)", v.label, p.parent, p.id);
    // `p` and the label are captured by value because they are locals of Describe. `this` is a
    // plain pointer, so the module must outlive the returned description.
    v.create = [this, p, label = v.label](const context::Context& ctx) -> Result<std::string> {
      // For VLAN 10 on eth0 this runs `link add link eth0 name eth0.10 type vlan id 10`; the
      // second `link` introduces the parent. A failure returns before the success text is built.
      ZELTRA_TRY(tool().Run(ctx, {"link", "add", "link", p.parent, "name", p.name, "type", "vlan", "id",
                                 std::to_string(p.id)})
                     .error());
      return Sprintf("created %s (parent=%s id=%d)", label, p.parent, p.id);
    };
    v.render = [this, p](const std::string& backend) { return devicePersist(dirs(), p, backend); };
    return v;
  }
};

// The VlanModule Shape test pins four parameters with `id` third, and four notes.
ModuleDoc Module::Doc() const {
  ModuleDoc doc;
  doc.category = "Network (base)";
  doc.summary =
      "A Linux 802.1Q VLAN interface created or removed on a parent link at runtime through `ip link`, optionally "
      "persisted to the host network configuration (systemd-networkd or netplan). Applying an unchanged declaration "
      "again reports no change.";
  doc.states = {
      {"present",
       "The VLAN interface exists on `parent` with the declared `id`; with `persist` the matching network "
       "configuration is written too."},
      {"absent", "The VLAN interface, matched by `name`, does not exist; its persisted configuration is removed."},
  };
  doc.params = {
      {"name", "string", true, "", "VLAN interface name (1-15 characters: letters, digits, '.', '_', '-')."},
      {"parent", "string", false, "", "The underlying interface; required for present, rejected for absent."},
      {"id", "int", false, "",
       "VLAN ID from 1 to 4094 (802.1Q reserves 0 and 4095); required for present, rejected for absent."},
      {"persist", "string", false, "",
       "Boot persistence: networkd, netplan or auto (netplan when /etc/netplan exists); omitted means runtime only."},
  };
  doc.examples = {
      {"Runtime tagged interface", "VLAN 10 on eth0 until the next reboot.",
       "vlan:\n  office:\n    state: present\n    name: eth0.10\n    parent: eth0\n    id: 10\n"},
      {"VLAN persisted through systemd-networkd",
       "Writes a .netdev and a drop-in under the parent's .network.d directory.",
       "vlan:\n  storage:\n    state: present\n    name: vlan20\n    parent: eth1\n    id: 20\n    persist: networkd\n"},
      {"Remove a VLAN and its persisted configuration", "By name only.",
       "vlan:\n  old:\n    state: absent\n    name: eth0.30\n    persist: networkd\n"},
  };
  doc.notes = {
      "Linux only; created at runtime through `ip link`.",
      "No in-place reconciliation: an existing VLAN of the same name is converged whatever its live ID and parent; "
      "to change it, delete it and declare it again.",
      "Stacked VLANs (802.1ad), VLAN ranges, QoS maps and other persistence backends are out of scope.",
      "The drift severity is high because a missing tagged interface means a layer-2 segment is down.",
  };
  return doc;
}

}  // namespace

// An empty `ip` is accepted here: Validate still works, while Check reports that the binary was
// not found.
std::unique_ptr<kit::BuiltinModule> NewWith(common::netpersist::Dirs dirs, std::string ip, kit::CommandRunner run) {
  return std::make_unique<Module>(std::move(dirs), std::move(ip), std::move(run));
}

std::unique_ptr<statemgmt::Module> New() { return NewWith(common::netpersist::Dirs{}, kit::FindTool("ip")); }

}  // namespace zeltra::statemgmt::stdlib::vlan
