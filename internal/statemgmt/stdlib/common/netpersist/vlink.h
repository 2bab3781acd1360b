// The life of one virtual link (bond, bridge or VLAN) shared by its three
// modules: query the link and its members through `ip`, decide what
// differs, create, enslave, delete, and keep the boot files in step. The
// modules differ only in their parameters, the create command and a few
// words, which they hand in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "internal/statemgmt/stdlib/common/netpersist/netpersist.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {

// A live link as `ip -d -j link show` tells it.
struct LinkInfo {
  std::string name;
  std::string kind;    // "" for a link without kind information (a NIC)
  std::string master;  // "" when not enslaved
};

// Runs the link commands with the `ip` program found when the module was
// made; every operation fails with `missing` when there was none.
class LinkTool {
 public:
  LinkTool(std::string ip, kit::CommandRunner run, std::string missing)
      : ip_(std::move(ip)), run_(std::move(run)), missing_(std::move(missing)) {}

  // No value when the link does not exist.
  Result<std::optional<LinkInfo>> GetLink(const context::Context& ctx, const std::string& name) const;
  Error DeleteLink(const context::Context& ctx, const std::string& name) const;
  Error SetMaster(const context::Context& ctx, const std::string& member, const std::string& master) const;
  Result<std::string> Run(const context::Context& ctx, const std::vector<std::string>& args) const;

 private:
  std::string ip_;
  kit::CommandRunner run_;
  std::string missing_;
};

// Decodes the JSON of `ip -d -j link show`: no value for an empty array.
Result<std::optional<LinkInfo>> ParseLinkShow(std::string_view json);

// Parameter readers shared by the link modules (`name`/`parent` are read
// with kit::ReadTrimmed). `members`: a list of strings, each trimmed and
// non-empty ("members: expected a list of interface names, got %T",
// "members[%d]: expected string, got %T", "members[%d]: empty"). `persist`:
// a string, trimmed and lower-cased.
Error ReadMembers(const value::Map& params, std::vector<std::string>* out);
Error ReadPersist(const value::Map& params, std::string* out);

// The validation messages shared by the link modules.
Error ValidateName(const std::string& name);
Error ValidateMembers(const std::vector<std::string>& members);
Error ValidatePersist(const std::string& persist);

// What a module hands in for one declaration (already validated).
struct VirtualLink {
  std::string kind;     // "bond"
  std::string label;    // "bond bond0"
  std::string state;    // "present" or "absent"
  std::string name;
  std::vector<std::string> members;
  std::string persist;  // as declared, lower case; "" for runtime only
  Dirs dirs;

  // Reason for a missing link in Check ("bond bond0 not present → create").
  std::string missing_reason;
  // Creates the link; gives the reason of the creation.
  std::function<Result<std::string>(const context::Context&)> create;
  // Verbs of enslaving: "enslave"/"enslaved" or "attach"/"attached".
  std::string enslave_verb;
  std::string enslaved_word;
  // The boot files for a resolved backend.
  std::function<NetdevPersist(const std::string& backend)> render;
};

CheckReply CheckVirtualLink(const context::Context& ctx, const LinkTool& tool, const VirtualLink& v);
ApplyReply ApplyVirtualLink(const context::Context& ctx, const kit::Stopwatch& sw, const LinkTool& tool,
                            const VirtualLink& v);

// The module frame of a link kind: states, check, apply, test and drift
// severity all follow from the link a declaration describes. A kind supplies
// only Describe (parse, validate, fill in the VirtualLink) and its Doc.
class VirtualLinkModule : public kit::BuiltinModule {
 public:
  // `kind` names the module and starts the message for a missing `ip`.
  VirtualLinkModule(std::string kind, Dirs dirs, std::string ip, kit::CommandRunner run);

  std::string Name() const override { return kind_; }
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Error Validate(const Declaration* d) const override { return Describe(d).error(); }
  CheckReply Check(const context::Context& ctx, const Declaration* d) override;
  ApplyReply Apply(const context::Context& ctx, const Declaration* d) override;
  Result<bool> Test(const context::Context& ctx, const Declaration* d) override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration* d, const ModuleCheckResult*) const override;

 protected:
  // The link of a declaration, or the parse/validation error.
  virtual Result<VirtualLink> Describe(const Declaration* d) const = 0;

  const Dirs& dirs() const { return dirs_; }
  const LinkTool& tool() const { return tool_; }

 private:
  std::string kind_;
  Dirs dirs_;
  LinkTool tool_;
};

}  // namespace zeltra::statemgmt::stdlib::common::netpersist
