/*
 * Turns a bridge declaration into the description that the shared virtual-link code in netpersist
 * works from. Describe parses and validates the parameters, then fills a VirtualLink with names,
 * wording and two callbacks: one runs `ip link add`, the other renders boot file text for a
 * backend. Checking, applying and deleting are inherited from VirtualLinkModule, not coded here.
 * Parsed parameters are not kept on the module; each Describe starts again from the declaration.
 */
#include "internal/statemgmt/stdlib/bridge/bridge.h"

#include "internal/statemgmt/stdlib/common/netpersist/vlink.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::bridge {

namespace {

namespace np = common::netpersist;
using textfmt::Errorf;
using textfmt::Sprintf;

// Allocated once and deliberately never freed, so no destructor runs at exit while something may
// still use it. `severity` is accepted as well, although it is not listed here.
const kit::AllowList& Allowed() {
  static const kit::AllowList* a = new kit::AllowList{"name", "members", "stp", "persist"};
  return *a;
}

struct params {
  std::string state;
  std::string name;
  std::vector<std::string> members;
  bool stp = false;
  std::string persist;
};

// The declaration check must come first because everything after it dereferences `d`. Unknown
// names are rejected before any value is read, so a misspelled key is reported instead of being
// silently ignored. An omitted `stp` stays false.
Result<params> parseParams(const Declaration* d) {
  ZELTRA_TRY(kit::CheckDeclaration(d));
  ZELTRA_TRY(Allowed().Check(d->params));
  params p;
  p.state = d->state;
  ZELTRA_TRY(kit::ReadTrimmed(d->params, "name", &p.name));
  ZELTRA_TRY(np::ReadMembers(d->params, &p.members));
  ZELTRA_TRY(kit::ReadBool(d->params, "stp", &p.stp));
  ZELTRA_TRY(np::ReadPersist(d->params, &p.persist));
  return p;
}

// Returns the first problem only, with the state checked before the name. Expects parameters
// already read by parseParams.
Error validate(const params& p) {
  if (p.state != "present" && p.state != "absent") return Errorf("invalid state %q", p.state);
  ZELTRA_TRY(np::ValidateName(p.name));
  ZELTRA_TRY(np::ValidateMembers(p.members));
  if (p.state == "absent" && !p.members.empty()) {
    return Error::New("members is only valid with state=present (absent deletes the bridge; ports are released "
                      "automatically)");
  }
  return np::ValidatePersist(p.persist);
}

Result<params> parsed(const Declaration* d) {
  ZELTRA_ASSIGN_OR_RETURN(params p, parseParams(d));
  ZELTRA_TRY(validate(p));
  return p;
}

std::string stpWord(bool stp) { return stp ? "yes" : "no"; }

// Expects a concrete backend: `auto` has to be resolved before this call, since any other string
// matches neither branch and leaves both texts unset.
np::NetdevPersist devicePersist(const np::Dirs& dirs, const params& p, const std::string& backend) {
  np::NetdevPersist f{dirs, backend, "bridge", p.name};
  if (backend == np::kNetworkd) {
    f.netdev = np::RenderNetdev(p.name, "bridge", "[Bridge]\nSTP=" + stpWord(p.stp) + "\n");
    // One entry per port. For eth0 in br0 the text ends in `[Network]` and `Bridge=br0`, and lands
    // in a drop-in named after both, so the port's own .network file need not mention the bridge.
    for (const auto& m : p.members) f.enslave.push_back({m, np::RenderEnslave("Bridge", p.name)});
  } else if (backend == np::kNetplan) {
    std::string doc = std::string(np::kHeader) + "network:\n  version: 2\n  bridges:\n    " + p.name + ":\n";
    // The key is left out when there are no ports, because a bare `interfaces:` would be a YAML
    // null rather than an empty list. The indentation is part of the syntax.
    if (!p.members.empty()) {
      doc += "      interfaces:\n";
      for (const auto& m : p.members) doc += "        - " + m + "\n";
    }
    doc += "      parameters:\n        stp: " + std::string(p.stp ? "true" : "false") + "\n";
    f.netplan = std::move(doc);
  }
  return f;
}

class Module final : public np::VirtualLinkModule {
 public:
  Module(np::Dirs dirs, std::string ip, kit::CommandRunner run)
      : VirtualLinkModule("bridge", std::move(dirs), std::move(ip), std::move(run)) {}

  ModuleDoc Doc() const override;

 private:
  Result<np::VirtualLink> Describe(const Declaration* d) const override {
    ZELTRA_ASSIGN_OR_RETURN(params p, parsed(d));
    np::VirtualLink v;
    v.kind = "bridge";
    v.label = "bridge " + p.name;
    v.state = p.state;
    v.name = p.name;
    v.members = p.members;
    v.persist = p.persist;
    v.dirs = dirs();
    v.missing_reason = Sprintf("%s not present → create", v.label);
    // Both forms are needed: failures read "attach eth1 → br0: ..." and results read "attached
    // eth1 → br0".
    v.enslave_verb = "attach";
    v.enslaved_word = "attached";
    // `p` and the label are captured by value because both locals are gone when the callback runs.
    // `this` is a plain pointer, so the module must outlive the VirtualLink.
    v.create = [this, p, label = v.label](const context::Context& ctx) -> Result<std::string> {
      std::vector<std::string> args{"link", "add", p.name, "type", "bridge"};
      // With STP off no option is passed and the kernel default applies. With it on, br0 gives
      // `link add br0 type bridge stp_state 1`.
      if (p.stp) {
        args.push_back("stp_state");
        args.push_back("1");
      }
      ZELTRA_TRY(tool().Run(ctx, args).error());
      std::string reason = Sprintf("created %s stp=%v", label, p.stp);
      // Only names the declared ports; attaching them is a separate step outside this callback. If
      // that step fails, the bridge stays and a later run attaches the ports still missing.
      if (!p.members.empty()) reason += " members=" + kit::Join(p.members, ",");
      return reason;
    };
    v.render = [this, p](const std::string& backend) { return devicePersist(dirs(), p, backend); };
    return v;
  }
};

// Keep the parameter list in step with Allowed(), which is what actually accepts or rejects a
// name.
ModuleDoc Module::Doc() const {
  ModuleDoc doc;
  doc.category = "Network (base)";
  doc.summary =
      "A Linux bridge interface managed at runtime through `ip link`, optionally enslaving member ports and "
      "persisting the bridge to the host network configuration (systemd-networkd or netplan). Applying an "
      "unchanged declaration again reports no change.";
  doc.states = {
      {"present",
       "The bridge exists, its member ports are attached to it, and with `persist` the host network configuration "
       "matches."},
      {"absent", "The bridge does not exist; its persistent configuration files are removed."},
  };
  doc.params = {
      {"name", "string", true, "", "Bridge interface name (1-15 characters: letters, digits, '.', '_', '-')."},
      {"members", "list", false, "", "Ports attached to the bridge; state present only."},
      {"stp", "bool", false, "false", "Switch the Spanning Tree Protocol on."},
      {"persist", "string", false, "",
       "Boot persistence: networkd, netplan or auto (netplan when /etc/netplan exists); omitted means runtime only."},
  };
  doc.examples = {
      {"Runtime bridge with two ports and STP", "A bridge that lasts until the next reboot.",
       "bridge:\n  br0:\n    state: present\n    name: br0\n    members: [eth1, eth2]\n    stp: true\n"},
      {"Bridge persisted through systemd-networkd", "Writes 10-zeltra-br0.netdev and a drop-in per port.",
       "bridge:\n  lan:\n    state: present\n    name: br-lan\n    members: [eth1]\n    persist: networkd\n"},
      {"Remove a bridge", "Deletes the bridge (its ports are released) and its boot files.",
       "bridge:\n  old:\n    state: absent\n    name: br-old\n    persist: networkd\n"},
  };
  doc.notes = {
      "Linux only; the bridge is created and removed through `ip link`.",
      "Persistence backends are networkd and netplan, with auto detecting which one the host uses; without "
      "`persist` the bridge does not survive a reboot.",
      "No in-place reconciliation: an existing bridge of that name is converged whatever its STP setting; declared "
      "ports not attached to it are attached, other ports are left alone. To change STP, declare it absent and then "
      "again.",
      "`members` is only valid with state present.",
      "A link of another kind with the same name is never changed or deleted.",
  };
  return doc;
}

}  // namespace

// An empty `ip` does not fail here: Validate and Doc still work, while Check and Apply report the
// missing binary.
std::unique_ptr<kit::BuiltinModule> NewWith(common::netpersist::Dirs dirs, std::string ip, kit::CommandRunner run) {
  return std::make_unique<Module>(std::move(dirs), std::move(ip), std::move(run));
}

// The lookup happens once, at construction, so an `ip` installed later is not noticed by this
// instance.
std::unique_ptr<statemgmt::Module> New() { return NewWith(common::netpersist::Dirs{}, kit::FindTool("ip")); }

}  // namespace zeltra::statemgmt::stdlib::bridge
