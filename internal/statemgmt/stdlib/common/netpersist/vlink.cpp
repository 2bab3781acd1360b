/*
 * Compares one declared virtual link with the live system and, on apply, changes what differs. The
 * module methods turn a declaration into a VirtualLink through Describe; CheckVirtualLink or
 * ApplyVirtualLink then asks LinkTool for the live link and weighs its kind, members and boot
 * files. Both use MemberGaps and Drift, so they judge those two by the same tests. Apply guards
 * the kind first, compares next, changes the live link after that and touches the boot files last.
 * The first error ends the run, and changes already made stay in place.
 */
#include "internal/statemgmt/stdlib/common/netpersist/vlink.h"

#include <set>

#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::netpersist {

using textfmt::Errorf;
using textfmt::Sprintf;

namespace {

// Absence is told from the message text. Any other failure must stay an error, or an existing link
// would look missing and apply would try to create it.
bool IsNotFound(const Error& err) {
  std::string msg = err.Message();
  return msg.find("does not exist") != std::string::npos || msg.find("Cannot find device") != std::string::npos;
}

// A missing field and one that is not a string both give "", so callers cannot tell the two apart.
std::string StringField(const value::Value& v, std::string_view key) {
  const value::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// Detection runs again on each call: apply resolves the backend once for the drift test and once
// more to write or remove.
std::string ResolveBackend(const VirtualLink& v) {
  return v.persist == kAuto ? DetectBackend(v.dirs) : v.persist;
}

struct Gap {
  std::string member;
  std::string reason;
};

// Declared members that are missing or enslaved elsewhere (each named once).
Result<std::vector<Gap>> MemberGaps(const context::Context& ctx, const LinkTool& tool, const VirtualLink& v) {
  std::vector<Gap> gaps;
  std::set<std::string> seen;
  // Only declared members are looked at; a live member that the declaration does not list is not
  // reported.
  for (const auto& m : v.members) {
    if (!seen.insert(m).second) continue;
    ZELTRA_ASSIGN_OR_RETURN(std::optional<LinkInfo> info, tool.GetLink(ctx, m));
    if (!info) {
      // A missing member counts as a gap too, so apply still issues the enslave command for it.
      gaps.push_back({m, Sprintf("%s member %s not present", v.label, m)});
    } else if (info->master != v.name) {
      // For example, eth0 without a master under bridge br0 reads: member eth0 master "" → "br0".
      gaps.push_back({m, Sprintf("%s member %s master %q → %q", v.label, m, info->master, v.name)});
    }
  }
  return gaps;
}

Result<bool> Drift(const VirtualLink& v, bool present) {
  // Runtime-only links have no boot files to compare, so render is not called for them.
  if (v.persist.empty()) return false;
  NetdevPersist files = v.render(ResolveBackend(v));
  return present ? files.PresentDrift() : files.AbsentDrift();
}

}  // namespace

// Without the key, out keeps what the caller put there. On a bad element it holds the names read
// before that one.
Error ReadMembers(const value::Map& params, std::vector<std::string>* out) {
  auto it = params.find("members");
  if (it == params.end()) return {};
  if (!it->second.is_list()) {
    return Errorf("members: expected a list of interface names, got %s", textfmt::TypeName(it->second));
  }
  const auto& list = it->second.as_list();
  out->clear();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) return Errorf("members[%d]: expected string, got %s", i, textfmt::TypeName(list[i]));
    // Trimmed before the empty test, so an element of only spaces is refused as well.
    std::string m(kit::TrimSpace(list[i].as_string()));
    if (m.empty()) return Errorf("members[%d]: empty", i);
    out->push_back(std::move(m));
  }
  return {};
}

// Lower-casing covers ASCII letters only: " NetPlan " becomes "netplan", the spelling
// ValidatePersist expects.
Error ReadPersist(const value::Map& params, std::string* out) {
  ZELTRA_TRY(kit::ReadTrimmed(params, "persist", out));
  for (char& c : *out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {};
}

Error ValidateName(const std::string& name) {
  if (name.empty()) return Error::New("name: required");
  if (!ValidInterfaceName(name)) {
    return Errorf("name: %q is not a valid Linux interface name (max 15 chars; letters/digits/`._-` only)", name);
  }
  return {};
}

// Stops at the first bad name, giving its position counted from zero. Duplicates pass here.
Error ValidateMembers(const std::vector<std::string>& members) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (!ValidInterfaceName(members[i])) {
      return Errorf("members[%d]: %q is not a valid Linux interface name", i, members[i]);
    }
  }
  return {};
}

Error ValidatePersist(const std::string& persist) {
  // Empty is allowed because it means runtime only.
  if (!persist.empty() && !ValidBackend(persist)) {
    return Errorf("persist: must be one of networkd, netplan, auto; got %q", persist);
  }
  return {};
}

Result<std::optional<LinkInfo>> ParseLinkShow(std::string_view json) {
  auto doc = json::Decode(json);
  if (!doc.ok()) return Errorf("parse `ip -d -j link show`: %w", doc.error());
  if (!doc->is_list()) return Errorf("parse `ip -d -j link show`: %w", Error::New("expected a JSON array"));
  // An empty array means no such link, which is an answer and not a parse error.
  if (doc->as_list().empty()) return std::optional<LinkInfo>();
  const value::Value& first = doc->as_list().front();
  LinkInfo info;
  info.name = StringField(first, "ifname");
  info.master = StringField(first, "master");
  // Without linkinfo the kind stays "", which differs from a kind such as "bond", so a plain NIC
  // trips the kind guards in check and apply.
  if (const value::Value* li = first.find("linkinfo")) {
    info.kind = StringField(*li, "info_kind");
  }
  return std::optional<LinkInfo>(std::move(info));
}

Result<std::string> LinkTool::Run(const context::Context& ctx, const std::vector<std::string>& args) const {
  // With no ip program the runner is not called, and the stored message becomes the error of each
  // operation.
  if (ip_.empty()) return Error::New(missing_);
  return run_(ctx, ip_, args);
}

Result<std::optional<LinkInfo>> LinkTool::GetLink(const context::Context& ctx, const std::string& name) const {
  auto out = Run(ctx, {"-d", "-j", "link", "show", "dev", name});
  if (!out.ok()) {
    // Absence becomes an empty optional inside a successful result; callers must test ok() first
    // and the optional second.
    if (IsNotFound(out.error())) return std::optional<LinkInfo>();
    return out.error();
  }
  return ParseLinkShow(*out);
}

Error LinkTool::DeleteLink(const context::Context& ctx, const std::string& name) const {
  return Run(ctx, {"link", "del", name}).error();
}

Error LinkTool::SetMaster(const context::Context& ctx, const std::string& member, const std::string& master) const {
  return Run(ctx, {"link", "set", member, "master", master}).error();
}

CheckReply CheckVirtualLink(const context::Context& ctx, const LinkTool& tool, const VirtualLink& v) {
  auto link = tool.GetLink(ctx, v.name);
  if (!link.ok()) return {std::nullopt, link.error()};
  std::vector<std::string> reasons;
  // A link of the wrong kind is drift here but an error in apply. Members and boot files are not
  // compared, since apply would refuse anyway.
  if (*link && (*link)->kind != v.kind) {
    const char* verb = v.state == "absent" ? "delete" : "clobber";
    reasons.push_back(
        Sprintf("%s exists but kind is %q (not %s) — refusing to %s", v.label, (*link)->kind, v.kind, verb));
    return {kit::CheckFromReasons(reasons), {}};
  }
  if (v.state == "absent") {
    // Link and boot files are judged separately, so files left behind by a link that is already
    // gone still count as drift.
    auto leftover = Drift(v, false);
    if (!leftover.ok()) return {std::nullopt, leftover.error()};
    if (*link) reasons.push_back(Sprintf("%s present; want absent", v.label));
    if (*leftover) reasons.push_back(Sprintf("%s persist file present; want removed", v.label));
    return {kit::CheckFromReasons(reasons), {}};
  }
  auto drift = Drift(v, true);
  if (!drift.ok()) return {std::nullopt, drift.error()};
  if (*link) {
    // Members are queried only under an existing link; for a missing one, missing_reason stands
    // for the whole creation, members included.
    auto gaps = MemberGaps(ctx, tool, v);
    if (!gaps.ok()) return {std::nullopt, gaps.error()};
    for (auto& g : *gaps) reasons.push_back(std::move(g.reason));
  } else {
    reasons.push_back(v.missing_reason);
  }
  // Names the backend as declared, so a detected one still shows as auto.
  if (*drift) reasons.push_back(Sprintf("%s persist (%s) out of date", v.label, v.persist));
  return {kit::CheckFromReasons(reasons), {}};
}

ApplyReply ApplyVirtualLink(const context::Context& ctx, const kit::Stopwatch& sw, const LinkTool& tool,
                            const VirtualLink& v) {
  auto fail = [&](Error err) -> ApplyReply { return {kit::DurationOnly(sw), std::move(err)}; };
  auto link = tool.GetLink(ctx, v.name);
  if (!link.ok()) return fail(link.error());
  std::vector<std::string> reasons;

  if (v.state == "absent") {
    // A link of another kind under this name is somebody else's (deleting a
    // NIC by a misnamed declaration could cut the host off).
    if (*link && (*link)->kind != v.kind) {
      return fail(Errorf("%s exists as kind %q; refusing to delete a link that is not a %s", v.label,
                         (*link)->kind, v.kind));
    }
    auto leftover = Drift(v, false);
    if (!leftover.ok()) return fail(leftover.error());
    // Both must be gone to count as converged; either one alone is enough to go on.
    if (!*link && !*leftover) return {kit::Converged(sw), {}};
    if (*link) {
      // The live link goes first, so a failed delete leaves the boot files untouched.
      if (Error err = tool.DeleteLink(ctx, v.name)) return fail(Errorf("delete %s: %w", v.label, err));
      reasons.push_back(Sprintf("removed %s", v.label));
    }
    if (*leftover) {
      if (Error err = v.render(ResolveBackend(v)).Remove()) return fail(Errorf("remove persist %s: %w", v.label, err));
      reasons.push_back(Sprintf("removed %s persist", v.persist));
    }
    return {kit::Applied(sw, kit::JoinReasons(reasons)), {}};
  }

  if (*link && (*link)->kind != v.kind) {
    return fail(Errorf("%s exists as kind %q; refusing to clobber — delete it first", v.label, (*link)->kind));
  }
  // Worked out before any change, so boot files that cannot be compared fail the run while the
  // live link is still as it was.
  auto drift = Drift(v, true);
  if (!drift.ok()) return fail(drift.error());
  std::vector<Gap> gaps;
  if (*link) {
    auto g = MemberGaps(ctx, tool, v);
    if (!g.ok()) return fail(g.error());
    gaps = std::move(*g);
    // Only an existing link can be converged; a missing one always goes on to be created.
    if (gaps.empty() && !*drift) return {kit::Converged(sw), {}};
  }
  auto enslave = [&](const std::string& member) -> Error {
    if (Error err = tool.SetMaster(ctx, member, v.name)) {
      return Errorf("%s %s → %s: %w", v.enslave_verb, member, v.name, err);
    }
    return {};
  };
  if (!*link) {
    auto created = v.create(ctx);
    if (!created.ok()) return fail(Errorf("create %s: %w", v.label, created.error()));
    reasons.push_back(std::move(*created));
    // Every declared member is enslaved without a query. If one fails, the new link remains, and
    // the next run finds it and closes the remaining gaps.
    for (const auto& m : v.members) {
      if (Error err = enslave(m)) return fail(err);
    }
  } else {
    // Members already under this link are left alone, so their traffic is not disturbed.
    for (const auto& g : gaps) {
      if (Error err = enslave(g.member)) return fail(err);
      reasons.push_back(Sprintf("%s %s → %s", v.enslaved_word, g.member, v.name));
    }
  }
  if (*drift) {
    if (Error err = v.render(ResolveBackend(v)).Write()) return fail(Errorf("persist %s: %w", v.label, err));
    reasons.push_back(Sprintf("wrote %s persist", v.persist));
  }
  return {kit::Applied(sw, kit::JoinReasons(reasons)), {}};
}

// The message reads the member kind_, not the parameter, which has been moved from by then. This
// relies on kind_ being declared before tool_ in the class. A null runner is replaced by
// kit::ExecRunner.
VirtualLinkModule::VirtualLinkModule(std::string kind, Dirs dirs, std::string ip, kit::CommandRunner run)
    : kind_(std::move(kind)),
      dirs_(std::move(dirs)),
      tool_(std::move(ip), run ? std::move(run) : kit::ExecRunner(),
            kind_ + ": the ip (iproute2) binary was not found on PATH") {}

CheckReply VirtualLinkModule::Check(const context::Context& ctx, const Declaration* d) {
  auto v = Describe(d);
  if (!v.ok()) return {std::nullopt, v.error()};
  return CheckVirtualLink(ctx, tool_, *v);
}

ApplyReply VirtualLinkModule::Apply(const context::Context& ctx, const Declaration* d) {
  // Started before Describe so that parsing counts towards the duration. A declaration that fails
  // there gives an error without a result, unlike later failures, which carry the duration.
  kit::Stopwatch sw;
  auto v = Describe(d);
  if (!v.ok()) return {std::nullopt, v.error()};
  return ApplyVirtualLink(ctx, sw, tool_, *v);
}

Result<bool> VirtualLinkModule::Test(const context::Context& ctx, const Declaration* d) {
  return kit::TestFromCheck(Check(ctx, d));
}

// Severity follows from the declaration alone; the check result is ignored.
statemgmt::DriftSeverity VirtualLinkModule::DriftSeverity(const Declaration* d, const ModuleCheckResult*) const {
  return kit::SeverityDeclaredHigh(d);
}

}  // namespace zeltra::statemgmt::stdlib::common::netpersist
